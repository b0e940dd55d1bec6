/*
 * Runs whole chats between simulated devices and checks both what the sessions hold and what their
 * recorders were told. Each test builds a simulator and its devices, links them with meshUp, lets
 * one device host a chat, and finds the matching session on the others by its full identifier.
 * Nothing moves between devices unless the simulator runs, so sends and leaves are followed by
 * runUntil with a condition and a time limit, or by runFor when the point is that nothing more
 * happens. The scenarios cover message ids and receipts, early messages, groups, absent members
 * and resource requests.
 */
#include "ZLChatSimSupport.h"

using namespace ZLChatTest;

namespace {

// Adds nothing to its base; it gives the tests a suite name of their own and the seed() that each
// one passes to its simulator.
class ZLChatSessionSim : public THSimSeedTest
{
};

// Returns null until the device has adopted a session with the same full identifier, so callers
// poll it inside runUntil and test the pointer before using it.
std::shared_ptr<ZLChatSession> sessionOn(ChatDevice& device, const ZLChatSession& like)
{
    return device.registry.find(like.fullChatIdentifier());
}

} // namespace

TEST_P(ZLChatSessionSim, OneToOneChainedIdsAndReceipts)
{
    // Declared before the devices, which are built on a reference to it, so that it is destroyed
    // after them.
    THSimulator sim(seed());
    ChatDevice a(sim, "F1", 0);
    ChatDevice b(sim, "F2", 1);
    meshUp(sim, { &a, &b });

    auto hosted = a.registry.hosted({ b.hashname() });
    // The null check has to come first in the condition, because b has no session until the host's
    // join reaches it.
    ASSERT_TRUE(sim.runUntil([&] { return sessionOn(b, *hosted) && !sessionOn(b, *hosted)->locked(); }, 10'000));
    auto joined = sessionOn(b, *hosted);
    // The two sides unlock at different moments, so the host is waited for separately before it
    // sends.
    ASSERT_TRUE(sim.runUntil([&] { return !hosted->locked(); }, 10'000));

    auto first = hosted->sendMessage("hello");
    auto second = hosted->sendMessage("again");
    ASSERT_TRUE(first && second);
    // The first message uses up the join id itself, and the number after the comma counts down:
    // 1000, then 999.
    EXPECT_EQ(*first, hosted->joinID());
    EXPECT_TRUE(first->ends_with(",1000"));
    EXPECT_TRUE(second->ends_with(",999"));
    // The ids form a hash chain that is handed out backwards: hashing the 8 leading characters of
    // the second id gives those of the first. Whoever holds an earlier id can therefore check a
    // later one, but not work it out in advance.
    EXPECT_EQ(ZLDatabaseController::murmurHash(second->substr(0, 8)), first->substr(0, 8));
    ASSERT_TRUE(sim.runUntil([&] { return joined->messages().size() == 2; }, 10'000));
    EXPECT_EQ(joined->messages()[0]->text, "hello");
    // Each message names the one before it, so the second must carry the first one's id as its
    // afterID.
    EXPECT_EQ(*joined->messages()[1]->afterID, *first);

    auto& sender = a.registry.recorder(*hosted);
    // Receipts are counted on the sender's recorder. Waiting for exactly 1 also means that a
    // receipt reported twice within one step would not satisfy the condition.
    ASSERT_TRUE(sim.runUntil([&] { return sender.countState(*second, b.hashname(), "received") == 1; }, 10'000));
    EXPECT_EQ(hosted->deliveryStates(*first).at(b.hashname()), ZLChatSession::kDelivered);
    // Arrival alone must not count as reading; the read receipt may come only after gotFocus on
    // b's side.
    EXPECT_EQ(sender.countState(*first, b.hashname(), "read"), 0u);
    joined->gotFocus();
    ASSERT_TRUE(sim.runUntil([&] { return sender.countState(*second, b.hashname(), "read") == 1; }, 10'000));
    EXPECT_EQ(joined->unreadMessageCount(), 0u);
    EXPECT_TRUE(a.events.errorTexts().empty()) << a.events.errorTexts();
    EXPECT_TRUE(b.events.errorTexts().empty()) << b.events.errorTexts();
}

// A joiner may write before the host's roster has vouched for the host;
// that message waits for the host instead of being dropped for it.
TEST_P(ZLChatSessionSim, MessageWrittenBeforeTheRosterArrivesReachesTheHost)
{
    THSimulator sim(seed());
    ChatDevice a(sim, "F1", 0);
    ChatDevice b(sim, "F2", 1);
    meshUp(sim, { &a, &b });

    auto hosted = a.registry.hosted({ b.hashname() });
    // Waits only for the session to exist, not for it to unlock, so that the message below is
    // written as early as b can write one.
    ASSERT_TRUE(sim.runUntil([&] { return sessionOn(b, *hosted) != nullptr; }, 10'000));
    auto joined = sessionOn(b, *hosted);
    auto early = joined->sendMessage("early");
    ASSERT_TRUE(early);
    ASSERT_TRUE(sim.runUntil([&] { return !hosted->messages().empty(); }, 30'000));
    EXPECT_EQ(hosted->messages()[0]->text, "early");
    EXPECT_TRUE(b.events.errorTexts().empty()) << b.events.errorTexts();
}

TEST_P(ZLChatSessionSim, GroupOfThreeStrangersJoinEachOther)
{
    THSimulator sim(seed());
    ChatDevice h(sim, "F1", 0);
    ChatDevice a(sim, "F2", 1);
    ChatDevice b(sim, "F3", 2);
    meshUp(sim, { &h, &a, &b });

    auto hosted = h.registry.hosted({ a.hashname(), b.hashname() });
    // Looks the sessions up anew on each poll, since they may not exist yet. It asks for an open
    // channel and a verified participant in both directions between a and b, because links to the
    // host alone would not show that the two strangers found each other.
    auto everyoneJoined = [&] {
        auto sa = sessionOn(a, *hosted);
        auto sb = sessionOn(b, *hosted);
        if (!sa || !sb) {
            return false;
        }
        auto pb = sa->participantWithDeviceHashname(b.hashname());
        auto pa = sb->participantWithDeviceHashname(a.hashname());
        return pb && pa && pb->hasOpenChannel() && pa->hasOpenChannel() && pb->verified && pa->verified;
    };
    ASSERT_TRUE(sim.runUntil(everyoneJoined, 20'000));
    // Gives roster updates still under way time to arrive before the hashes of all three sides are
    // compared.
    sim.runFor(3000);
    auto sa = sessionOn(a, *hosted);
    auto sb = sessionOn(b, *hosted);
    EXPECT_EQ(sa->rosterHash(), hosted->rosterHash());
    EXPECT_EQ(sb->rosterHash(), hosted->rosterHash());

    // Two members send 5 kB at once: each arrives whole everywhere.
    std::string bigA(5000, 'a'), bigB(5000, 'b');
    auto idA = sa->sendMessage(bigA);
    auto idB = sb->sendMessage(bigB);
    ASSERT_TRUE(idA && idB);
    // A sender's own message is in its list too, so each of the three devices must reach 2. The
    // texts are then fetched by id, because the order of two simultaneous messages may differ
    // between devices.
    ASSERT_TRUE(sim.runUntil(
        [&] { return hosted->messages().size() == 2 && sa->messages().size() == 2 && sb->messages().size() == 2; },
        20'000));
    EXPECT_EQ(hosted->messageWithID(*idA)->text, bigA);
    EXPECT_EQ(hosted->messageWithID(*idB)->text, bigB);
    EXPECT_EQ(sb->messageWithID(*idA)->text, bigA);
    EXPECT_EQ(sa->messageWithID(*idB)->text, bigB);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            // Works on a local copy, where operator[] gives a default value for a device without
            // an entry; that simply compares as not delivered and the poll goes on.
            auto states = sa->deliveryStates(*idA);
            return states[h.hashname()] == "delivered" && states[b.hashname()] == "delivered";
        },
        10'000));

    for (auto* device : { &h, &a, &b }) {
        EXPECT_TRUE(device->events.errorTexts().empty()) << device->events.errorTexts();
    }

    // A member leaves (crossed joins left it a channel of each direction to
    // the other member): the others go on.
    sb->leave();
    // The participant stays in the list after leaving and only loses its channel, which is why the
    // lookup can be dereferenced here.
    ASSERT_TRUE(sim.runUntil([&] { return !sa->participantWithDeviceHashname(b.hashname())->channel; }, 20'000));
    // Only the host's departure locks the chat; losing another member must leave it usable.
    EXPECT_FALSE(sa->locked());
    auto& recA = a.registry.recorder(*sa);
    EXPECT_NE(std::find(recA.statuses.begin(), recA.statuses.end(), b.hashname() + " left"), recA.statuses.end());
    auto after = hosted->sendMessage("still here");
    ASSERT_TRUE(sim.runUntil([&] { return sa->messageWithID(*after) != nullptr; }, 10'000));

    // The host leaves: the rest is locked.
    hosted->leave();
    ASSERT_TRUE(sim.runUntil([&] { return sa->locked(); }, 20'000));
    EXPECT_NE(std::find(recA.alerts.begin(), recA.alerts.end(), "initiating participant has left the chat"),
        recA.alerts.end());
}

TEST_P(ZLChatSessionSim, MessagesForAnOfflineMemberArriveOnceWhenItReturns)
{
    THSimulator sim(seed());
    ChatDevice a(sim, "F1", 0);
    ChatDevice b(sim, "F2", 1);
    meshUp(sim, { &a, &b });
    auto hosted = a.registry.hosted({ b.hashname() });
    ASSERT_TRUE(sim.runUntil([&] { return sessionOn(b, *hosted) && !hosted->locked(); }, 10'000));
    auto joined = sessionOn(b, *hosted);

    // b's side of the chat goes away (its channels end) while a writes.
    joined->leave();
    // The host must have noticed the end of the channel before it writes, otherwise the messages
    // could still go out on the old one and would not be in the waiting state.
    ASSERT_TRUE(sim.runUntil([&] { return !hosted->participantWithDeviceHashname(b.hashname())->channel; }, 20'000));
    auto m1 = hosted->sendMessage("one");
    auto m2 = hosted->sendMessage("two");
    EXPECT_EQ(hosted->deliveryStates(*m1).at(b.hashname()), ZLChatSession::kWaiting);
    // A long run without a resume shows that the kept messages do not reach b by themselves.
    sim.runFor(20'000);
    EXPECT_EQ(joined->messages().size(), 0u);

    // The host resumes: its channel comes back and the kept messages go.
    hosted->resume();
    ASSERT_TRUE(sim.runUntil([&] { return joined->messages().size() == 2; }, 20'000));
    ASSERT_TRUE(sim.runUntil([&] { return hosted->deliveryStates(*m2).at(b.hashname()) == "delivered"; }, 10'000));
    // The count of 2 was already reached above; running on gives a repeated delivery the chance to
    // show up as a third message.
    sim.runFor(20'000);
    EXPECT_EQ(joined->messages().size(), 2u);
    // Once delivery is confirmed, the store must have dropped its entries, or a later resume would
    // send them again.
    EXPECT_EQ(a.registry.store.kept[hosted->fullChatIdentifier()].size(), 0u);
    // The channel's end after leaving is no packet to decode.
    EXPECT_TRUE(a.events.errorTexts().empty()) << a.events.errorTexts();
    EXPECT_TRUE(b.events.errorTexts().empty()) << b.events.errorTexts();
}

TEST_P(ZLChatSessionSim, ResourcesOnlyForMembersAndOnlyWrittenAttachments)
{
    THSimulator sim(seed());
    ChatDevice a(sim, "F1", 0);
    ChatDevice b(sim, "F2", 1);
    ChatDevice stranger(sim, "F3", 2);
    TempDirForChat folder;
    // Has to be set before attachments are sent, since without a folder the registry offers the
    // session no place to write them.
    a.registry.folder = folder.path;
    meshUp(sim, { &a, &b, &stranger });
    auto hosted = a.registry.hosted({ b.hashname() });
    ASSERT_TRUE(sim.runUntil([&] { return sessionOn(b, *hosted) && !hosted->locked(); }, 10'000));

    THBytes png { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3 };
    THBytes png2 = png;
    png2.push_back(9);
    // Both attachments have the same name but differ by one byte at the end (11 and 12 bytes), so
    // they must be stored under two names and neither may replace the other.
    hosted->sendMessage("pics", { { "a.png", png }, { "a.png", png2 } });
    ASSERT_EQ(hosted->attachments().size(), 2u);
    EXPECT_NE(hosted->attachments()[0], hosted->attachments()[1]);
    auto html = hosted->messages().back()->attributedTextHTML;
    // The message's HTML must not expose local file locations.
    EXPECT_EQ(html.find("file:"), std::string::npos);

    auto base = "/chat/" + hosted->chatIdentifier();
    // One request and whether it should get an answer. A refusal is an empty optional, so ok says
    // nothing about the reason for it.
    struct Case
    {
        std::string path;
        std::string requester;
        bool ok;
    };
    std::vector<Case> cases {
        { base + "/roster", b.hashname(), true },
        { base + "/roster", stranger.hashname(), false },
        { base + "/id/" + hosted->joinID(), b.hashname(), true },
        { base + "/id/0123abcd,1", b.hashname(), false },
        { base + "/attachments/" + hosted->attachments()[0], b.hashname(), true },
        { base + "/attachments/" + hosted->attachments()[1], b.hashname(), true },
        { base + "/attachments/" + hosted->attachments()[0], stranger.hashname(), false },
        { base + "/attachments/..%2F..%2Fapp.db", b.hashname(), false },
        { base + "/attachments/other.png", b.hashname(), false },
        { base, b.hashname(), false },
    };
    // The rows pair the same paths with a member and a stranger, and also try a different id, an
    // unlisted file name, the bare chat path and a name whose %2F decodes to a slash, which would
    // lead out of the folder.
    for (const auto& c : cases) {
        auto answer = a.registry.thtpRequest(hosted->chatIdentifier(), c.path, c.requester);
        EXPECT_EQ(answer.has_value(), c.ok) << c.path;
    }
    auto first = a.registry.thtpRequest(
        hosted->chatIdentifier(), base + "/attachments/" + hosted->attachments()[0], b.hashname());
    auto second = a.registry.thtpRequest(
        hosted->chatIdentifier(), base + "/attachments/" + hosted->attachments()[1], b.hashname());
    ASSERT_TRUE(first && second && first->bodySource && second->bodySource);
    // Asks for 100 bytes, more than either attachment has, so the comparison covers the whole
    // content and its length.
    EXPECT_EQ(*first->bodySource->read(0, 100), png);
    EXPECT_EQ(*second->bodySource->read(0, 100), png2);
}

// Runs every test above once for each value of simSeeds(), with simSeedName supplying the name of
// each run.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatSessionSim, ::testing::ValuesIn(simSeeds()), simSeedName);
