#include "ZLChatSimSupport.h"

#include <set>

using namespace ZLChatTest;

// Chats that change while they run: a member the host adds mid-chat, and a
// member whose messages outlast one id chain.

namespace {

class ZLChatMembershipSim : public THSimSeedTest
{
};

std::shared_ptr<ZLChatSession> sessionOn(ChatDevice& device, const ZLChatSession& like)
{
    return device.registry.find(like.fullChatIdentifier());
}

bool joinedTo(const std::shared_ptr<ZLChatSession>& session, const std::string& device)
{
    if (!session) {
        return false;
    }
    auto participant = session->participantWithDeviceHashname(device);
    return participant && participant->verified && participant->hasOpenChannel();
}

// The messages a session holds from one device, in arrival order.
std::vector<std::string> idsFrom(const ZLChatSession& session, const std::string& device)
{
    std::vector<std::string> ids;
    for (const auto& message : session.messages()) {
        if (message->participant && message->participant->deviceHashname == device) {
            ids.push_back(message->messageID);
        }
    }
    return ids;
}

} // namespace

// The host invites c into a running chat of h and a. c's join reaches a
// with the new roster's digest, which a does not know yet: a holds it,
// fetches the roster from the host exactly once, then lets c in, and the
// chat goes on among the three.
TEST_P(ZLChatMembershipSim, MemberAddedMidChatIsJoinedAfterOneRosterFetch)
{
    THSimulator sim(seed());
    ChatDevice h(sim, "F1", 0);
    ChatDevice a(sim, "F2", 1);
    ChatDevice c(sim, "F3", 2);
    meshUp(sim, { &h, &a, &c });

    auto hosted = h.registry.hosted({ a.hashname() });
    ASSERT_TRUE(
        sim.runUntil([&] { return joinedTo(sessionOn(a, *hosted), h.hashname()) && !hosted->locked(); }, 10'000));
    auto sa = sessionOn(a, *hosted);
    auto early = hosted->sendMessage("before c");
    ASSERT_TRUE(sim.runUntil([&] { return sa->messageWithID(*early) != nullptr; }, 10'000));
    sim.runFor(2000);
    const auto oldDigest = sa->rosterHash();
    const auto fetchesBefore = h.registry.requestsFrom(a.hashname(), "/roster");

    ASSERT_TRUE(hosted->addParticipant(c.hashname(), true));
    hosted->establishSession();
    EXPECT_NE(hosted->rosterHash(), oldDigest);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto sc = sessionOn(c, *hosted);
            return joinedTo(sc, a.hashname()) && joinedTo(sa, c.hashname()) && joinedTo(sc, h.hashname());
        },
        20'000));
    auto sc = sessionOn(c, *hosted);
    EXPECT_EQ(sa->rosterHash(), hosted->rosterHash());
    EXPECT_EQ(sc->rosterHash(), hosted->rosterHash());
    EXPECT_EQ(sa->heldJoinCount(), 0u);

    auto fromA = sa->sendMessage("welcome, c");
    auto fromC = sc->sendMessage("hello all");
    ASSERT_TRUE(fromA && fromC);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            return sc->messageWithID(*fromA) && hosted->messageWithID(*fromC) && sa->messageWithID(*fromC)
                && hosted->messageWithID(*fromA);
        },
        20'000));
    sim.runFor(5000);
    EXPECT_EQ(h.registry.requestsFrom(a.hashname(), "/roster"), fetchesBefore + 1);
    EXPECT_FALSE(sc->locked());
    EXPECT_EQ(sc->messageWithID(*fromA)->text, "welcome, c");
    EXPECT_EQ(sa->messageWithID(*fromC)->participant->deviceHashname, c.hashname());
    for (auto* device : { &h, &a, &c }) {
        EXPECT_TRUE(device->events.errorTexts().empty()) << device->events.errorTexts();
    }
}

// A member writes more than one chain's worth of messages. Its chain draws
// a new secret before the counter would reach 0 (the id that would reveal
// the secret), and everyone receives every message, in order, once.
TEST_P(ZLChatMembershipSim, MoreMessagesThanOneChainArriveInOrderOnce)
{
    THSimulator sim(seed());
    ChatDevice h(sim, "F1", 0);
    ChatDevice a(sim, "F2", 1);
    ChatDevice b(sim, "F3", 2);
    meshUp(sim, { &h, &a, &b });
    auto hosted = h.registry.hosted({ a.hashname(), b.hashname() });
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto sa = sessionOn(a, *hosted);
            auto sb = sessionOn(b, *hosted);
            return joinedTo(sa, b.hashname()) && joinedTo(sb, a.hashname()) && joinedTo(sa, h.hashname())
                && joinedTo(sb, h.hashname());
        },
        20'000));
    sim.runFor(3000);
    auto sa = sessionOn(a, *hosted);
    auto sb = sessionOn(b, *hosted);

    const std::size_t total = ZLChatIdChain::kStart + 100;
    std::vector<std::string> sent;
    while (sent.size() < total) {
        // In rounds, as a user types: each round reaches everyone first.
        for (int i = 0; i < 50 && sent.size() < total; ++i) {
            auto id = sa->sendMessage("message " + std::to_string(sent.size()));
            ASSERT_TRUE(id);
            sent.push_back(*id);
        }
        ASSERT_TRUE(sim.runUntil(
            [&] {
                return idsFrom(*hosted, a.hashname()).size() == sent.size()
                    && idsFrom(*sb, a.hashname()).size() == sent.size();
            },
            60'000))
            << sent.size();
    }

    // The chain: counters run down and never reach 0; after 1 a new secret
    // starts again at 1000; each id links to the one before it.
    std::set<std::string> unique(sent.begin(), sent.end());
    EXPECT_EQ(unique.size(), sent.size());
    std::size_t renewals = 0;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto comma = sent[i].find(',');
        auto counter = std::stoll(sent[i].substr(comma + 1));
        EXPECT_GE(counter, 1) << sent[i];
        EXPECT_LE(counter, ZLChatIdChain::kStart) << sent[i];
        if (i == 0) {
            continue;
        }
        auto previous = std::stoll(sent[i - 1].substr(sent[i - 1].find(',') + 1));
        if (previous == 1) {
            ++renewals;
            EXPECT_EQ(counter, ZLChatIdChain::kStart) << sent[i];
            EXPECT_NE(sent[i].substr(0, comma), sent[i - 1].substr(0, comma));
        } else {
            EXPECT_EQ(counter, previous - 1) << sent[i];
            EXPECT_EQ(ZLDatabaseController::murmurHash(sent[i].substr(0, comma)), sent[i - 1].substr(0, comma));
        }
    }
    EXPECT_EQ(renewals, 1u);

    // Every receiver holds them in the order sent, each once, and showed
    // each once.
    sim.runFor(5000);
    for (auto* receiver : { &h, &b }) {
        auto session = sessionOn(*receiver, *hosted);
        EXPECT_EQ(idsFrom(*session, a.hashname()), sent);
        std::map<std::string, int> shown;
        for (const auto& message : receiver->registry.recorder(*session).messages) {
            ++shown[message.id];
        }
        for (const auto& id : sent) {
            ASSERT_EQ(shown[id], 1) << id;
        }
        EXPECT_EQ(session->messageWithID(sent.back())->text, "message " + std::to_string(total - 1));
        EXPECT_EQ(*session->messageWithID(sent.back())->afterID, sent[total - 2]);
    }
    // And a got every receipt: nothing is kept for resending.
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto states = sa->deliveryStates(sent.back());
            return states[h.hashname()] == ZLChatSession::kDelivered
                && states[b.hashname()] == ZLChatSession::kDelivered;
        },
        20'000));
    sim.runFor(5000);
    EXPECT_TRUE(a.registry.store.kept[hosted->fullChatIdentifier()].empty());
    for (auto* device : { &h, &a, &b }) {
        EXPECT_TRUE(device->events.errorTexts().empty()) << device->events.errorTexts();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatMembershipSim, ::testing::ValuesIn(simSeeds()), simSeedName);
