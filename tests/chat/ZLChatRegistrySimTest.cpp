// The chat registry on the simulator, with whole applications: each device a
// ZLController with its own data folder (a real messages.db), friends
// directory and chat registry, reaching the others through one seed. Chat
// channels arrive the way they do in the application (through the friends
// directory to ZLChatController::incomingChat).

#include "ZLChatSimSupport.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatMessagesStore.h"
#include "chat/ZLParkedJoins.h"
#include "friends/ZLFriendsSimSupport.h"

using namespace ZLFriendsTest;
using ZLChatTest::Recorder;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.13.21");
const std::uint32_t kAddressB = thSimIPv4("10.0.13.22");
const std::uint32_t kAddressC = thSimIPv4("10.0.13.23");

class ZLChatRegistrySim : public THSimSeedTest
{
};

ZLChatController& chats(SimDevice& device)
{
    return *device.controller->chatController();
}

// What one device's tabs showed, across its restarts (attach after every
// start; declared before the device so that it outlives the registry).
struct Watch
{
    void attach(SimDevice& device) { chats(device).addObserver(&shown); }
    std::size_t timesShown(const std::string& messageID) const
    {
        return static_cast<std::size_t>(std::count_if(shown.messages.begin(), shown.messages.end(),
            [&](const Recorder::Shown& message) { return message.id == messageID; }));
    }
    const Recorder::Shown* find(const std::string& messageID) const
    {
        for (const auto& message : shown.messages) {
            if (message.id == messageID) {
                return &message;
            }
        }
        return nullptr;
    }
    Recorder shown;
};

// The other end of a chat channel a test opens by hand.
class Probe : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket&) override { return true; }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError& error) override
    {
        failure = error.localizedDescription;
    }
    std::string failure;
};

struct RawJoin
{
    std::shared_ptr<THReliableChannel> channel;
    std::shared_ptr<Probe> probe;
};

// Opens a chat channel from one device to another whose first packet
// carries `headers` (a join when they are right).
RawJoin rawJoin(SimDevice& from, SimDevice& to, const nlohmann::json& headers)
{
    auto identity = from.identityOf(to);
    // A stranger's device, known by hashname: offered our application key.
    identity->setSuggestedCipherSet(std::string("2a"));
    RawJoin join { std::make_shared<THReliableChannel>(identity), std::make_shared<Probe>() };
    join.channel->setDelegate(join.probe);
    ZLPacket packet;
    packet.setType(ZLChatSession::kChannelType);
    for (const auto& [key, value] : headers.items()) {
        packet.headers()[key] = value;
    }
    packet.json() = nlohmann::json::object();
    from.node->defaultSwitch().openChannel(join.channel, packet.thPacket());
    return join;
}

std::string randomChatIdentifier(THSimulator& sim)
{
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 8; ++i) {
        id += hex[sim.random().below(16)];
    }
    return id;
}

bool onlineFriends(THSimulator& sim, SimDevice& a, SimDevice& b)
{
    return sim.runUntil(
        [&] {
            auto bAtA = a.friendOf(b);
            auto aAtB = b.friendOf(a);
            return bAtA && aAtB && bAtA->status() != ZLPresence::Offline && aAtB->status() != ZLPresence::Offline;
        },
        60'000);
}

bool joinedTo(const std::shared_ptr<ZLChatSession>& session, const std::string& device)
{
    if (!session || session->locked()) {
        return false;
    }
    auto participant = session->participantWithDeviceHashname(device);
    return participant && participant->verified && participant->hasOpenChannel();
}

void cutOff(THSimulator& sim, std::uint32_t device, std::vector<std::uint32_t> others, bool cut)
{
    THSimLinkConditions conditions;
    if (cut) {
        conditions.loss = 1.0;
    }
    others.push_back(kSeedAddress);
    for (auto other : others) {
        sim.network().setLinkConditionsBetween(device, other, conditions);
    }
}

} // namespace

// A chat hosted by a with its friend b; b goes away while a writes, and
// comes back: every message reaches b once, the ones it missed when b is
// a's friend again (after the resumption delay), also when either side
// restarted in between (its sessions, kept messages and seen ids come back
// from messages.db).
TEST_P(ZLChatRegistrySim, MessagesWhileAwayArriveOnceWhenTheFriendReturns)
{
    enum class Away
    {
        // b's links are cut until a sees it offline.
        LinksCut,
        // b's application stops and starts again.
        ReceiverRestarts,
        // b's links are cut, and a restarts before they are back.
        SenderRestarts,
    };
    struct Case
    {
        const char* name;
        Away away;
    };
    const std::vector<Case> cases {
        { "links cut", Away::LinksCut },
        { "receiver restarts", Away::ReceiverRestarts },
        { "sender restarts", Away::SenderRestarts },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THSimulator sim(seed());
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        Watch atA, atB;
        SimDevice a(sim, "a", kAddressA, "T", "A");
        SimDevice b(sim, "b", kAddressB, "E", "B");
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        atA.attach(a);
        atB.attach(b);
        ASSERT_TRUE(bothOnline(sim, a, b));
        ASSERT_TRUE(makeFriends(sim, a, b));
        ASSERT_TRUE(onlineFriends(sim, a, b));

        auto chat = chats(a).chatWithFriend(a.friendOf(b));
        ASSERT_TRUE(chat);
        const std::string full = chat->fullChatIdentifier();
        ASSERT_TRUE(
            sim.runUntil([&] { return joinedTo(chats(b).sessionWithFullIdentifier(full), a.deviceHashname); }, 20'000));
        auto before = chat->sendMessage("before");
        ASSERT_TRUE(sim.runUntil([&] { return atB.timesShown(*before) == 1; }, 10'000));

        if (c.away == Away::ReceiverRestarts) {
            b.stop();
        } else {
            cutOff(sim, kAddressB, { kAddressA }, true);
        }
        auto m1 = chat->sendMessage("while away 1");
        auto m2 = chat->sendMessage("while away 2");
        ASSERT_TRUE(m1 && m2);
        if (c.away != Away::ReceiverRestarts) {
            ASSERT_TRUE(sim.runUntil([&] { return a.friendOf(b)->status() == ZLPresence::Offline; }, 180'000));
        } else {
            sim.runFor(30'000);
        }
        EXPECT_EQ(atB.timesShown(*m1), 0u);
        EXPECT_EQ(chat->deliveryStates(*m2).at(b.deviceHashname), ZLChatSession::kWaiting);

        if (c.away == Away::SenderRestarts) {
            chat.reset();
            a.stop();
            ASSERT_TRUE(a.start());
            atA.attach(a);
            chat = chats(a).sessionWithFullIdentifier(full);
            ASSERT_TRUE(chat) << "the hosted chat was not restored";
            EXPECT_EQ(chat->deliveryStates(*m1).at(b.deviceHashname), ZLChatSession::kWaiting);
            sim.runFor(10'000);
        }
        if (c.away == Away::ReceiverRestarts) {
            ASSERT_TRUE(b.start());
            atB.attach(b);
        } else {
            cutOff(sim, kAddressB, { kAddressA }, false);
        }
        ASSERT_TRUE(sim.runUntil([&] { return atB.timesShown(*m1) == 1 && atB.timesShown(*m2) == 1; }, 10 * 60'000));
        ASSERT_TRUE(sim.runUntil(
            [&] { return chat->deliveryStates(*m2).at(b.deviceHashname) == ZLChatSession::kDelivered; }, 20'000));
        sim.runFor(60'000);
        for (const auto& id : { *before, *m1, *m2 }) {
            EXPECT_EQ(atB.timesShown(id), 1u) << id;
        }
        EXPECT_EQ(atB.find(*m1)->text, "while away 1");
        EXPECT_EQ(atB.find(*m2)->from, a.deviceHashname);
        // Nothing is left to resend, on disk either.
        ZLChatMessagesStore store(a.db().messagesDatabase(), [] { return std::int64_t(0); });
        EXPECT_TRUE(store.undelivered(full).empty());

        // The chat goes on both ways.
        auto atReceiver = chats(b).sessionWithFullIdentifier(full);
        ASSERT_TRUE(atReceiver);
        ASSERT_TRUE(sim.runUntil([&] { return !atReceiver->locked(); }, 20'000));
        auto reply = atReceiver->sendMessage("back");
        ASSERT_TRUE(reply);
        ASSERT_TRUE(sim.runUntil([&] { return atA.timesShown(*reply) == 1; }, 20'000));
        chat.reset();
        atReceiver.reset();
    }
}

// Both users start a chat with each other at the same moment: the one
// hosted by the lower device hashname is the chat on both sides, the
// other (not established, empty) is dropped, and the chat works.
TEST_P(ZLChatRegistrySim, BothStartingAtOnceKeepTheLowerHostsChat)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    ASSERT_TRUE(onlineFriends(sim, a, b));

    auto fromA = chats(a).chatWithFriend(a.friendOf(b));
    auto fromB = chats(b).chatWithFriend(b.friendOf(a));
    ASSERT_TRUE(fromA && fromB);
    const auto& lower = ZLChatSession::preferredHost(a.deviceHashname, b.deviceHashname);
    EXPECT_EQ(lower, std::min(a.deviceHashname, b.deviceHashname));
    const std::string winner = lower == a.deviceHashname ? fromA->fullChatIdentifier() : fromB->fullChatIdentifier();
    fromA.reset();
    fromB.reset();
    ASSERT_TRUE(sim.runUntil(
        [&] {
            return joinedTo(chats(a).sessionWithFullIdentifier(winner), b.deviceHashname)
                && joinedTo(chats(b).sessionWithFullIdentifier(winner), a.deviceHashname);
        },
        20'000));
    sim.runFor(10'000);
    for (auto* device : { &a, &b }) {
        auto sessions = chats(*device).sessions();
        ASSERT_EQ(sessions.size(), 1u) << device->name;
        EXPECT_EQ(sessions[0]->fullChatIdentifier(), winner);
        EXPECT_FALSE(sessions[0]->locked());
    }
    auto hello = chats(a).sessionWithFullIdentifier(winner)->sendMessage("hello");
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto atB = chats(b).sessionWithFullIdentifier(winner);
            return atB && atB->messageWithID(*hello);
        },
        10'000));
    // The dropped chat is not kept for a restart either.
    ZLChatMessagesStore storeA(a.db().messagesDatabase(), [] { return std::int64_t(0); });
    ZLChatMessagesStore storeB(b.db().messagesDatabase(), [] { return std::int64_t(0); });
    EXPECT_EQ(storeA.sessions().size(), 1u);
    EXPECT_EQ(storeB.sessions().size(), 1u);
}

// A device whose person the user declined is refused with "blocked": no
// tab, no session, nothing shown.
TEST_P(ZLChatRegistrySim, DeclinedPersonsDeviceIsRefused)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    Watch atB;
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    atB.attach(b);
    ASSERT_TRUE(bothOnline(sim, a, b));
    auto found = a.lookup(b);
    ASSERT_TRUE(found);
    found->requestFriendship();
    ASSERT_TRUE(sim.runUntil(
        [&] { return b.friendOf(a) && b.friendOf(a)->state() == ZLFriend::State::RequestedByFriend; }, 20'000));
    b.friendOf(a)->declineFriendshipRequest();
    ASSERT_EQ(b.friendOf(a)->state(), ZLFriend::State::Declined);

    auto chat = chats(a).chatWithFriends({ found });
    ASSERT_TRUE(chat);
    auto probe = rawJoin(a, b, { { "to", chat->fullChatIdentifier() }, { "from", chat->joinID() } });
    ASSERT_TRUE(sim.runUntil([&] { return !probe.probe->failure.empty(); }, 20'000));
    EXPECT_EQ(probe.probe->failure, "blocked");
    sim.runFor(15'000);
    EXPECT_TRUE(chats(b).sessions().empty());
    EXPECT_EQ(atB.shown.starting, 0);
    EXPECT_TRUE(atB.shown.messages.empty());
    EXPECT_FALSE(chat->participantWithDeviceHashname(b.deviceHashname)->hasOpenChannel());
    ZLChatMessagesStore store(b.db().messagesDatabase(), [] { return std::int64_t(0); });
    EXPECT_TRUE(store.sessions().empty());
    chat.reset();
    found.reset();
}

// A member's join that outruns the host's invitation is held unanswered,
// then judged when the host's join has made the chat: c and a, strangers
// to each other, end up talking. (c was away when the chat started; a
// reaches it first when it is back.)
TEST_P(ZLChatRegistrySim, JoinBeforeTheHostsIsHeldThenJudged)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    Watch atC;
    SimDevice h(sim, "h", kAddressA, "T", "A");
    SimDevice a(sim, "a", kAddressB, "E", "B");
    SimDevice c(sim, "c", kAddressC, "F2", "S2");
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(c.start());
    atC.attach(c);
    ASSERT_TRUE(bothOnline(sim, h, a));
    ASSERT_TRUE(bothOnline(sim, h, c));
    ASSERT_TRUE(makeFriends(sim, h, a));
    ASSERT_TRUE(makeFriends(sim, h, c));
    ASSERT_TRUE(onlineFriends(sim, h, a));
    ASSERT_TRUE(onlineFriends(sim, h, c));

    cutOff(sim, kAddressC, { kAddressA, kAddressB }, true);
    auto chat = chats(h).chatWithFriends({ h.friendOf(a), h.friendOf(c) });
    ASSERT_TRUE(chat);
    const std::string full = chat->fullChatIdentifier();
    ASSERT_TRUE(
        sim.runUntil([&] { return joinedTo(chats(a).sessionWithFullIdentifier(full), h.deviceHashname); }, 20'000));
    sim.runFor(ZLChatSession::kEstablishmentMillis * 2);
    EXPECT_TRUE(chats(c).sessions().empty());
    cutOff(sim, kAddressC, { kAddressA, kAddressB }, false);

    // a tries c again (as on c's return) until its join is held there.
    auto atA = chats(a).sessionWithFullIdentifier(full);
    for (int attempt = 0; attempt < 20 && chats(c).parkedJoinCount() == 0; ++attempt) {
        atA->resume();
        sim.runUntil([&] { return chats(c).parkedJoinCount() > 0; }, 3000);
    }
    ASSERT_EQ(chats(c).parkedJoinCount(), 1u);
    sim.runFor(1000);
    EXPECT_TRUE(chats(c).sessions().empty()) << "a member's join made a chat";
    EXPECT_EQ(chats(c).parkedJoinCount(), 1u);

    // The host's join arrives within the hold: the chat is made and a's
    // held join judged by its roster.
    chat->resume();
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto atC = chats(c).sessionWithFullIdentifier(full);
            return joinedTo(atC, a.deviceHashname) && joinedTo(atC, h.deviceHashname)
                && joinedTo(atA, c.deviceHashname);
        },
        ZLParkedJoins::kHoldMillis - 2000));
    EXPECT_EQ(chats(c).parkedJoinCount(), 0u);
    EXPECT_EQ(chats(c).sessions().size(), 1u);
    auto said = atA->sendMessage("hi c");
    ASSERT_TRUE(sim.runUntil([&] { return atC.timesShown(*said) == 1; }, 20'000));
    EXPECT_EQ(atC.find(*said)->from, a.deviceHashname);
    chat.reset();
    atA.reset();
}

// A host with two friends who are strangers to each other: the roster makes
// them reach each other through the seed, both at the same moment, as soon
// as each learns of the other. Every message reaches everyone once, from
// the start of the chat or when the second friend is invited into it.
TEST_P(ZLChatRegistrySim, StrangersInOneChatReachEachOtherThroughTheSeed)
{
    struct Case
    {
        const char* name;
        bool invitedLater;
    };
    const std::vector<Case> cases {
        { "both in the chat from the start", false },
        { "second one invited later", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THSimulator sim(seed());
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        Watch atH, atA, atC;
        SimDevice h(sim, "h", kAddressA, "T", "A");
        SimDevice a(sim, "a", kAddressB, "E", "B");
        SimDevice s(sim, "c", kAddressC, "F2", "S2");
        ASSERT_TRUE(h.start());
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(s.start());
        atH.attach(h);
        atA.attach(a);
        atC.attach(s);
        ASSERT_TRUE(bothOnline(sim, h, a));
        ASSERT_TRUE(bothOnline(sim, h, s));
        ASSERT_TRUE(makeFriends(sim, h, a));
        ASSERT_TRUE(makeFriends(sim, h, s));
        ASSERT_TRUE(onlineFriends(sim, h, a));
        ASSERT_TRUE(onlineFriends(sim, h, s));

        std::shared_ptr<ZLChatSession> chat;
        if (c.invitedLater) {
            chat = chats(h).chatWithFriends({ h.friendOf(a) });
            ASSERT_TRUE(chat);
            ASSERT_TRUE(sim.runUntil(
                [&] {
                    return joinedTo(chats(a).sessionWithFullIdentifier(chat->fullChatIdentifier()), h.deviceHashname);
                },
                20'000));
            ASSERT_TRUE(chats(h).invite(*chat, *h.friendOf(s)));
        } else {
            chat = chats(h).chatWithFriends({ h.friendOf(a), h.friendOf(s) });
            ASSERT_TRUE(chat);
        }
        const std::string full = chat->fullChatIdentifier();
        std::shared_ptr<ZLChatSession> atFirst, atSecond;
        ASSERT_TRUE(sim.runUntil(
            [&] {
                atFirst = chats(a).sessionWithFullIdentifier(full);
                atSecond = chats(s).sessionWithFullIdentifier(full);
                return joinedTo(atFirst, s.deviceHashname) && joinedTo(atSecond, a.deviceHashname)
                    && joinedTo(atFirst, h.deviceHashname) && joinedTo(atSecond, h.deviceHashname);
            },
            30'000))
            << "the two strangers never reached each other";

        auto fromHost = chat->sendMessage("from the host");
        auto fromFirst = atFirst->sendMessage("from a");
        auto fromSecond = atSecond->sendMessage("from c");
        ASSERT_TRUE(fromHost && fromFirst && fromSecond);
        ASSERT_TRUE(sim.runUntil(
            [&] {
                return atA.timesShown(*fromHost) && atC.timesShown(*fromHost) && atH.timesShown(*fromFirst)
                    && atC.timesShown(*fromFirst) && atH.timesShown(*fromSecond) && atA.timesShown(*fromSecond);
            },
            20'000));
        sim.runFor(10'000);
        EXPECT_EQ(atA.timesShown(*fromHost), 1u);
        EXPECT_EQ(atC.timesShown(*fromHost), 1u);
        EXPECT_EQ(atH.timesShown(*fromFirst), 1u);
        EXPECT_EQ(atC.timesShown(*fromFirst), 1u);
        EXPECT_EQ(atH.timesShown(*fromSecond), 1u);
        EXPECT_EQ(atA.timesShown(*fromSecond), 1u);
        EXPECT_EQ(atC.find(*fromFirst)->from, a.deviceHashname);
        EXPECT_EQ(atA.find(*fromSecond)->from, s.deviceHashname);
        chat.reset();
        atFirst.reset();
        atSecond.reset();
    }
}

// Joins the registry must not turn into chats: one held for a chat whose
// host never speaks is dropped after the hold, leaving nothing; a session
// a host's join opened but that never established is dropped too.
TEST_P(ZLChatRegistrySim, JoinsThatNeverMakeAChatLeaveNothing)
{
    enum class Kind
    {
        // From a member for a chat whose host never sends its join.
        HeldUntilExpiry,
        // From the host, without a usable join id.
        HostJoinWithoutFrom,
        HostJoinWithBadFrom,
    };
    struct Case
    {
        const char* name;
        Kind kind;
    };
    const std::vector<Case> cases {
        { "held until expiry", Kind::HeldUntilExpiry },
        { "host join without from", Kind::HostJoinWithoutFrom },
        { "host join with a bad from", Kind::HostJoinWithBadFrom },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THSimulator sim(seed());
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        Watch atB;
        SimDevice a(sim, "a", kAddressA, "T", "A");
        SimDevice b(sim, "b", kAddressB, "E", "B");
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        atB.attach(b);
        ASSERT_TRUE(bothOnline(sim, a, b));

        const std::string host = c.kind == Kind::HeldUntilExpiry ? hashnameOfFixture("F3") : a.deviceHashname;
        const std::string full = randomChatIdentifier(sim) + "@" + host;
        nlohmann::json headers { { "to", full } };
        if (c.kind == Kind::HostJoinWithBadFrom) {
            headers["from"] = "../../app.db";
        } else if (c.kind != Kind::HostJoinWithoutFrom) {
            headers["from"] = "0123abcd,1000";
        }
        auto join = rawJoin(a, b, headers);
        ASSERT_TRUE(sim.runUntil(
            [&] { return chats(b).parkedJoinCount() > 0 || chats(b).sessionWithFullIdentifier(full); }, 20'000));
        const auto arrived = sim.nowMillis();
        if (c.kind == Kind::HeldUntilExpiry) {
            EXPECT_EQ(chats(b).parkedJoinCount(), 1u);
            // Unanswered while held.
            sim.runFor(ZLParkedJoins::kHoldMillis - 1000);
            EXPECT_EQ(chats(b).parkedJoinCount(), 1u);
            EXPECT_EQ(join.channel->state(), THChannelState::Open);
            ASSERT_TRUE(sim.runUntil([&] { return chats(b).parkedJoinCount() == 0; }, 5000));
            EXPECT_LE(sim.nowMillis() - arrived, ZLParkedJoins::kHoldMillis + 1000);
        } else {
            ASSERT_TRUE(sim.runUntil(
                [&] { return !chats(b).sessionWithFullIdentifier(full); }, ZLChatSession::kEstablishmentMillis + 2000));
        }
        sim.runFor(15'000);
        EXPECT_TRUE(chats(b).sessions().empty());
        EXPECT_TRUE(atB.shown.messages.empty());
        EXPECT_NE(join.channel->state(), THChannelState::Open);
        ZLChatMessagesStore store(b.db().messagesDatabase(), [] { return std::int64_t(0); });
        EXPECT_TRUE(store.sessions().empty());
    }
}

// One device starting chat after chat here: past the per-device limit the
// joins are turned away and nothing is created; the chats admitted stay.
TEST_P(ZLChatRegistrySim, NewChatsPerDeviceAreRateLimited)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));

    const std::size_t limit = ZLChatRateLimiter::Limits {}.perDevice;
    std::vector<RawJoin> joins;
    std::vector<std::string> chatsStarted;
    for (std::size_t i = 0; i < limit + 2; ++i) {
        chatsStarted.push_back(randomChatIdentifier(sim) + "@" + a.deviceHashname);
        joins.push_back(rawJoin(a, b, { { "to", chatsStarted.back() }, { "from", "0123abcd,1000" } }));
        sim.runFor(500);
    }
    sim.runFor(5000);
    EXPECT_EQ(chats(b).sessions().size(), limit);
    for (std::size_t i = 0; i < joins.size(); ++i) {
        bool admitted = i < limit;
        EXPECT_EQ(chats(b).sessionWithFullIdentifier(chatsStarted[i]) != nullptr, admitted) << i;
        if (!admitted) {
            EXPECT_NE(joins[i].channel->state(), THChannelState::Open) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatRegistrySim, ::testing::ValuesIn(simSeeds()), simSeedName);
