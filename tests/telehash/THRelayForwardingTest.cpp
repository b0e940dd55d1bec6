// The introducer's limits on what it forwards: forwarders per requester, per
// target and in total, a repeated request replacing its predecessor, and the
// rate budget that every relayed packet is charged to.

#include "relay/THRelayForwarding.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THTestContext.h"
#include "THUnreliableChannel.h"
#include "relay/THPeerRelay.h"
#include "relay/THRateBudget.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string hashnameFor(int n)
{
    std::string text = std::to_string(n);
    return std::string(64 - text.size(), 'a') + text;
}

// A forwarder between two identities with both channels open; the vector
// stands in for the identities' channel tables, which keep channels alive.
struct ForwarderFixture
{
    std::shared_ptr<THPeerRelay> make(const std::string& requester, const std::string& target)
    {
        auto forwarder = std::make_shared<THPeerRelay>(*context, requester, target);
        auto peer = std::make_shared<THUnreliableChannel>(context->identities().identityFromHashname(requester));
        auto connect = std::make_shared<THUnreliableChannel>(context->identities().identityFromHashname(target));
        for (const auto& channel : { peer, connect }) {
            channel->setDelegate(forwarder);
            channel->setState(THChannelState::Open);
            channels.push_back(channel);
        }
        forwarder->setChannels(peer, connect);
        return forwarder;
    }

    THTestContext context;
    std::vector<std::shared_ptr<THChannel>> channels;
};

TEST(THRelayForwarding, LimitsForwardersPerRequesterPerTargetAndInTotal)
{
    ForwarderFixture fixture;
    THRelayForwarding forwarding;
    const std::string requester = hashnameFor(1);
    for (std::size_t i = 0; i < THRelayForwarding::kMaxPerRequester; ++i) {
        ASSERT_TRUE(forwarding.admit(requester, hashnameFor(100 + int(i))));
        forwarding.add(fixture.make(requester, hashnameFor(100 + int(i))));
    }
    EXPECT_FALSE(forwarding.admit(requester, hashnameFor(999))) << "one requester past its limit";
    EXPECT_TRUE(forwarding.admit(hashnameFor(2), hashnameFor(999))) << "another requester is not held back";

    // Asking again for a pair already relayed replaces the old forwarder
    // instead of counting against the limit.
    auto old = forwarding.forwarders().front();
    ASSERT_TRUE(forwarding.admit(requester, old->target()));
    EXPECT_FALSE(old->isActive());
    EXPECT_EQ(forwarding.count(), THRelayForwarding::kMaxPerRequester - 1);

    // Many requesters towards one target.
    ForwarderFixture crowd;
    THRelayForwarding toOne;
    const std::string target = hashnameFor(7);
    for (std::size_t i = 0; i < THRelayForwarding::kMaxPerTarget; ++i) {
        ASSERT_TRUE(toOne.admit(hashnameFor(1000 + int(i)), target));
        toOne.add(crowd.make(hashnameFor(1000 + int(i)), target));
    }
    EXPECT_FALSE(toOne.admit(hashnameFor(5000), target));
    EXPECT_TRUE(toOne.admit(hashnameFor(5000), hashnameFor(8)));

    // Ended forwarders free their places.
    crowd.channels.clear();
    EXPECT_EQ(toOne.count(), 0U);
    EXPECT_TRUE(toOne.admit(hashnameFor(5000), target));
}

TEST(THRateBudget, SpendsBurstThenRefillsAtItsRate)
{
    struct Case
    {
        const char* name;
        std::uint64_t packetsPerSecond;
        std::uint64_t bytesPerSecond;
        std::uint64_t packetBytes;
        std::uint64_t expectedBurst; // packets taken at once
        std::uint64_t expectedPerSecondAfter;
    };
    const Case cases[] {
        { "packets bound", 100, 1000000, 10, 200, 100 },
        { "bytes bound", 1000, 10000, 1000, 20, 10 },
    };
    for (const auto& c : cases) {
        THRateBudget budget(c.packetsPerSecond, c.bytesPerSecond);
        std::uint64_t taken = 0;
        while (budget.spend(0, c.packetBytes) && taken < 100000) {
            ++taken;
        }
        EXPECT_EQ(taken, c.expectedBurst) << c.name;
        taken = 0;
        for (std::int64_t ms = 1; ms <= 1000; ++ms) {
            while (budget.spend(ms, c.packetBytes)) {
                ++taken;
            }
        }
        EXPECT_EQ(taken, c.expectedPerSecondAfter) << c.name;
    }
    // A clock that steps back never mints tokens.
    THRateBudget budget(10, 100000);
    while (budget.spend(5000, 1)) { }
    EXPECT_FALSE(budget.spend(1000, 1));
    EXPECT_FALSE(budget.spend(5000, 1));
}

} // namespace
