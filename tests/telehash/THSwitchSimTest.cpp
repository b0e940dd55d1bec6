// Switch and line scenarios in the simulator: handshakes, failed attempts,
// liveness, re-keys, hostile input and churn, each over several seeds.

#include "THSwitchSimNode.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "sim/THSimSeeds.h"
#include "sim/THSimUdpProbe.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Filters tell the two sides apart by these sender addresses. The probe has its own, so its
// datagrams come from neither A nor B.
const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressProbe = thSimIPv4("10.0.0.9");

// Outcome of one openLine call. A null identity can mean failure or no call yet, so look at
// `calls` first; it also reveals a completion that ran twice.
struct Completion
{
    int calls = 0;
    std::shared_ptr<THIdentity> identity;
    std::int64_t atMillis = -1;
};

// The callback keeps references to both arguments, so they must outlive the attempt. The time
// stored is simulated, counted from the simulator's start.
THSwitch::LineCompletion recordInto(THSimulator& sim, Completion& completion)
{
    return [&sim, &completion](const std::shared_ptr<THIdentity>& identity) {
        ++completion.calls;
        completion.identity = identity;
        completion.atMillis = sim.elapsedMillis();
    };
}

// Gives null for a line of another cipher set. Callers use the result directly, which works
// because both nodes here hold 2a keys.
std::shared_ptr<THCipherSetLineInfo2a> info2a(const std::shared_ptr<THLine>& line)
{
    return std::dynamic_pointer_cast<THCipherSetLineInfo2a>(line->cipherSetInfo());
}

// A and B with a set-up line, A having opened it.
struct Pair
{
    explicit Pair(THSimulator& sim)
        : a(sim, "A", "a", kAddressA)
        , b(sim, "B", "b", kAddressB)
    {
    }

    // A failed ASSERT leaves just this function, not the test that called it. Callers therefore
    // check HasFatalFailure before they use the identities or the line.
    void connect(THSimulator& sim)
    {
        bAtA = a.learn(b);
        Completion done;
        a.sw().openLine(bAtA, recordInto(sim, done));
        ASSERT_TRUE(sim.runUntil([&] { return done.calls > 0; }, 5000));
        ASSERT_EQ(done.identity, bAtA);
        // B was never given A's description. Its identity object for A is looked up by hashname
        // after the handshake.
        aAtB = b.peer(a);
        // Let the link and both path negotiations settle.
        sim.runFor(4000);
        ASSERT_TRUE(bAtA->currentLine() && bAtA->currentLine()->isOpen());
        ASSERT_TRUE(aAtB->currentLine() && aAtB->currentLine()->isOpen());
    }

    THSwitchSimNode a;
    THSwitchSimNode b;
    std::shared_ptr<THIdentity> bAtA;
    std::shared_ptr<THIdentity> aAtB;
};

class THSwitchSim : public THSimSeedTest
{
};

TEST_P(THSwitchSim, DirectHandshakeCrossesKeysAndSplitsChannelIds)
{
    THSimulator sim(seed());
    Pair p(sim);
    // Done step by step instead of through connect(), so that the completion can be counted over
    // the whole settling time.
    auto bAtA = p.a.learn(p.b);
    Completion done;
    p.a.sw().openLine(bAtA, recordInto(sim, done));
    ASSERT_TRUE(sim.runUntil([&] { return done.calls > 0; }, 5000));
    sim.runFor(4000);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.identity, bAtA);
    auto aAtB = p.b.peer(p.a);
    auto lineA = bAtA->currentLine();
    auto lineB = aAtB->currentLine();
    ASSERT_TRUE(lineA && lineB);
    EXPECT_TRUE(lineA->isOpen() && lineB->isOpen());
    // What one side calls its incoming line id is the other's outgoing one, and the keys below
    // cross in the same way. A mix-up would leave a side unable to match or decrypt what it
    // receives.
    EXPECT_EQ(lineA->inLineId(), lineB->outLineId());
    EXPECT_EQ(lineA->outLineId(), lineB->inLineId());
    EXPECT_NE(lineA->inLineId(), lineB->inLineId());
    EXPECT_EQ(info2a(lineA)->encryptorKey(), info2a(lineB)->decryptorKey());
    EXPECT_EQ(info2a(lineA)->decryptorKey(), info2a(lineB)->encryptorKey());
    EXPECT_EQ(p.a.sw().openLines().size(), 1u);
    EXPECT_EQ(p.b.sw().openLines().size(), 1u);
    EXPECT_EQ(p.a.sw().lineToHashname(bAtA->hashname()), lineA);
    EXPECT_TRUE(p.a.sw().pendingJobs().empty());
    EXPECT_TRUE(bAtA->channelForType("link"));
    EXPECT_TRUE(aAtB->channelForType("link"));
    // The responder hears the initiator's link at once and answers it once,
    // so the initiator is online within a round trip too.
    EXPECT_EQ(p.b.sw().status(), THSwitchStatus::Online);
    EXPECT_EQ(p.a.sw().status(), THSwitchStatus::Online);
    EXPECT_EQ(p.a.recorder->opened.size(), 1u);
    EXPECT_EQ(p.b.recorder->opened.size(), 1u);

    // The side with the higher hashname hands out odd ids, the other even.
    const bool aHigher = bAtA->hashname() < p.a.local->hashname();
    std::vector<std::shared_ptr<THReliableChannel>> fromA;
    std::vector<std::shared_ptr<THReliableChannel>> fromB;
    for (int i = 0; i < 3; ++i) {
        // Opened in turns, so the step of 2 checked below shows that one side's channels do not
        // use up ids of the other.
        fromA.push_back(p.a.openReliable(bAtA, "probe", "from a " + std::to_string(i)));
        fromB.push_back(p.b.openReliable(aAtB, "probe", "from b " + std::to_string(i)));
    }
    // Runs on through a ping interval to show that later link traffic does not report Online a
    // second time.
    sim.runFor(THLine::kPingIntervalMillis);
    EXPECT_EQ(p.a.sw().status(), THSwitchStatus::Online);
    EXPECT_EQ(
        p.a.recorder->statuses, (std::vector<THSwitchStatus> { THSwitchStatus::Started, THSwitchStatus::Online }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fromA[i]->channelId() % 2, aHigher ? 1u : 0u);
        EXPECT_EQ(fromB[i]->channelId() % 2, aHigher ? 0u : 1u);
        if (i > 0) {
            EXPECT_EQ(fromA[i]->channelId(), fromA[i - 1]->channelId() + 2);
            EXPECT_EQ(fromB[i]->channelId(), fromB[i - 1]->channelId() + 2);
        }
    }
    auto atB = p.b.recorder->ofType("probe");
    auto atA = p.a.recorder->ofType("probe");
    ASSERT_EQ(atB.size(), 3u);
    ASSERT_EQ(atA.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(atB[i].kind, THChannelKind::Reliable);
        // Entry i at the receiver is the i-th arrival, so this also checks that the channels
        // arrive in the order they were opened.
        EXPECT_EQ(atB[i].channel->channelId(), fromA[i]->channelId());
        EXPECT_EQ(bodyText(atB[i].recorder->packets.at(0)), "from a " + std::to_string(i));
        EXPECT_EQ(atA[i].channel->channelId(), fromB[i]->channelId());
        EXPECT_EQ(bodyText(atA[i].recorder->packets.at(0)), "from b " + std::to_string(i));
    }
}

// How long after its line is finished a node reports itself online: at
// once for a seed's line (the seed's open is its answer), within one round
// trip for any other peer (which answers a new link once).
TEST_P(THSwitchSim, NodeGoesOnlineWithinOneRoundTripOfItsLine)
{
    for (bool toSeed : { true, false }) {
        SCOPED_TRACE(toSeed ? "to a seed" : "to a peer");
        THSimulator sim(seed());
        Pair p(sim);
        auto bAtA = p.a.learn(p.b);
        // Set before the line is opened, because the completion of the line is what takes the node
        // online for a seed.
        bAtA->setIsSeed(toSeed);
        Completion done;
        p.a.sw().openLine(bAtA, recordInto(sim, done));
        ASSERT_TRUE(sim.runUntil([&] { return done.calls > 0; }, 5000));
        ASSERT_TRUE(done.identity);
        // runUntil returns as soon as the completion has run, so this is the moment the line was
        // finished; an Online status reached in the same step gives 0 below.
        const std::int64_t finished = sim.elapsedMillis();
        ASSERT_TRUE(sim.runUntil([&] { return p.a.sw().status() == THSwitchStatus::Online; }, 5000));
        const std::int64_t online = sim.elapsedMillis() - finished;
        std::printf("online %lld ms after the line to the %s was finished\n", static_cast<long long>(online),
            toSeed ? "seed" : "peer");
        // The simulated link takes 10 ms each way.
        if (toSeed) {
            EXPECT_EQ(online, 0);
        } else {
            // One round trip is 20 ms; the other 5 ms are slack, so the limit is 25.
            EXPECT_LE(online, 2 * 10 + 5);
        }
        EXPECT_EQ(
            p.a.recorder->statuses, (std::vector<THSwitchStatus> { THSwitchStatus::Started, THSwitchStatus::Online }));
    }
}

TEST_P(THSwitchSim, SimultaneousOpenKeepsOneWorkingLinkFor120Seconds)
{
    THSimulator sim(seed());
    Pair p(sim);
    auto bAtA = p.a.learn(p.b);
    auto aAtB = p.b.learn(p.a);
    Completion doneA;
    Completion doneB;
    // Both calls come before the simulation moves on, so neither side has seen the other's open
    // when it sends its own.
    p.a.sw().openLine(bAtA, recordInto(sim, doneA));
    p.b.sw().openLine(aAtB, recordInto(sim, doneB));
    sim.runFor(5000);
    // Each side could finish through its own open or through the peer's, but its completion may
    // run just once.
    ASSERT_EQ(doneA.calls, 1);
    ASSERT_EQ(doneB.calls, 1);
    EXPECT_EQ(doneA.identity, bAtA);
    EXPECT_EQ(doneB.identity, aAtB);
    auto lineA = bAtA->currentLine();
    auto lineB = aAtB->currentLine();
    ASSERT_TRUE(lineA && lineB);
    // Two crossing opens could leave the sides on different lines. Matching ids in both directions
    // show that they settled on the same one.
    EXPECT_EQ(lineA->inLineId(), lineB->outLineId());
    EXPECT_EQ(lineA->outLineId(), lineB->inLineId());

    sim.runFor(120000);
    // Compares line objects, not just their state: a line that was dropped and rebuilt during the
    // two minutes would fail here.
    EXPECT_EQ(bAtA->currentLine(), lineA);
    EXPECT_EQ(aAtB->currentLine(), lineB);
    EXPECT_TRUE(lineA->isOpen() && lineB->isOpen());
    EXPECT_TRUE(bAtA->channelForType("link"));
    EXPECT_TRUE(aAtB->channelForType("link"));
    for (auto* node : { &p.a, &p.b }) {
        EXPECT_EQ(node->log().count("resetting identity"), 0u) << node->name;
        EXPECT_EQ(node->log().count("link channel errored"), 0u) << node->name;
        EXPECT_EQ(node->log().count("Unknown channel packet type"), 0u) << node->name;
    }
    // And the line still carries application traffic.
    p.a.openReliable(bAtA, "probe", "late");
    sim.runFor(2000);
    auto atB = p.b.recorder->ofType("probe");
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(bodyText(atB[0].recorder->packets.at(0)), "late");
}

// A dropped open: the attempt fails once at 2 s; a later attempt works once
// the peer answers. Rows: when the retry starts, and whether the application
// gives the peer's description again first (the 3 s check resets an identity
// whose attempt failed and that has no newer one).
struct RetryRow
{
    const char* name;
    // Simulated milliseconds after the start. The value decides whether the retry comes before or
    // after the link check at 3 s.
    std::int64_t retryAtMillis;
    bool relearn;
    // Whether the link check of the first attempt finds no newer one and logs that the link was
    // not established.
    bool expectReset;
};

class THSwitchRetrySim : public ::testing::TestWithParam<std::tuple<RetryRow, std::uint64_t>>
{
};

TEST_P(THSwitchRetrySim, DroppedOpenFailsOnceAtTwoSecondsAndTheNextAttemptWorks)
{
    const RetryRow row = std::get<0>(GetParam());
    THSimulator sim(std::get<1>(GetParam()));
    Pair p(sim);
    bool dropOpens = true;
    // Drops opens sent by A and lets everything else through. B thus hears nothing of the attempt
    // and has no reason to answer. The flag is captured by reference, so clearing it later ends
    // the blockade.
    sim.network().addFilter([&](const THIPv4Endpoint& from, const THIPv4Endpoint&, THBytes& bytes) {
        return dropOpens && from.address == kAddressA && isOpenDatagram(bytes) ? THSimFilterVerdict::Drop
                                                                               : THSimFilterVerdict::Keep;
    });
    auto bAtA = p.a.learn(p.b);
    Completion first;
    Completion second;
    auto waiting = std::make_shared<THRecordingChannelDelegate>();
    p.a.sw().openLine(bAtA, recordInto(sim, first));
    // Joins the attempt already running. Both completions and the waiting channel share its
    // outcome, so each must be told of the failure, while the failure itself is logged once.
    p.a.sw().openLine(bAtA, recordInto(sim, second));
    auto channel = p.a.openReliable(bAtA, "probe", "never", waiting);

    // Stops 1 ms before the retry. For the row with 2500 that is 2499 ms: past the failure at 2000
    // but ahead of the check at 3000.
    sim.runUntil(sim.nowMillis() + row.retryAtMillis - 1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.identity, nullptr);
    EXPECT_EQ(first.atMillis, 2000);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(second.identity, nullptr);
    EXPECT_EQ(p.a.log().count("Unable to finalize the line to"), 1u);
    // A channel waiting for the line fails with it and reports one error, instead of staying in
    // Opening.
    EXPECT_EQ(channel->state(), THChannelState::Errored);
    EXPECT_EQ(waiting->errors.size(), 1u);
    EXPECT_EQ(bAtA->currentLine(), nullptr);
    EXPECT_TRUE(p.a.sw().pendingJobs().empty());

    dropOpens = false;
    // The reset took away what was known about the peer, so its keys and address are given again
    // before the second attempt.
    if (row.relearn) {
        bAtA = p.a.learn(p.b);
    }
    Completion retry;
    p.a.sw().openLine(bAtA, recordInto(sim, retry));
    // Long enough to run through the first attempt's link check when the retry started earlier.
    // That check must leave the newer attempt alone.
    sim.runFor(10000);
    EXPECT_EQ(retry.calls, 1);
    EXPECT_EQ(retry.identity, bAtA);
    EXPECT_TRUE(bAtA->currentLine() && bAtA->currentLine()->isOpen());
    // The completions of the failed attempt must not run again when the later one succeeds.
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(p.a.log().count("link channel not established"), row.expectReset ? 1u : 0u);
    // Only the line in use pings: the abandoned one was stopped.
    EXPECT_EQ(p.a.sw().openLines().size(), 1u);
}

// One row on each side of the link check at 3 s: 2500 falls between the failure and the check,
// 5000 after the reset.
const RetryRow kRetryRows[] = {
    { "retry_during_first_attempts_link_check", 2500, false, false },
    { "retry_after_reset_with_description", 5000, true, true },
};

INSTANTIATE_TEST_SUITE_P(Rows, THSwitchRetrySim,
    ::testing::Combine(::testing::ValuesIn(kRetryRows), ::testing::ValuesIn(simSeeds())), [](const auto& info) {
        // Test names have to be unique and made of letters, digits and underscores, so row name
        // and seed are joined as in "..._seed_7".
        return std::string(std::get<0>(info.param).name) + "_seed_" + std::to_string(std::get<1>(info.param));
    });

TEST_P(THSwitchSim, ChannelsOpenedMidHandshakeBothDeliverWithDistinctIds)
{
    THSimulator sim(seed());
    Pair p(sim);
    auto bAtA = p.a.learn(p.b);
    // No line yet: both wait for the one attempt the first starts.
    auto one = p.a.openReliable(bAtA, "probe", "one");
    auto two = p.a.openReliable(bAtA, "probe", "two");
    // Id 0 means none assigned yet. Ids are given out once the line is up, since the parity and
    // binding belong to the line with the peer.
    EXPECT_EQ(one->channelId(), 0u);
    EXPECT_EQ(one->state(), THChannelState::Opening);
    sim.runFor(5000);
    EXPECT_NE(one->channelId(), 0u);
    EXPECT_NE(two->channelId(), 0u);
    EXPECT_NE(one->channelId(), two->channelId());
    EXPECT_EQ(one->state(), THChannelState::Open);
    EXPECT_EQ(two->state(), THChannelState::Open);
    auto atB = p.b.recorder->ofType("probe");
    ASSERT_EQ(atB.size(), 2u);
    // Keyed by channel id, so the check does not depend on which of the two channels reached B
    // first.
    std::map<std::uint64_t, std::string> seen;
    for (const auto& entry : atB) {
        seen[entry.channel->channelId()] = bodyText(entry.recorder->packets.at(0));
    }
    // A missing id yields an empty string from the map, so an absent channel fails the comparison.
    EXPECT_EQ(seen[one->channelId()], "one");
    EXPECT_EQ(seen[two->channelId()], "two");
    // The second channel asked for a line while the first attempt was running and was attached to
    // it, which leaves exactly one such message.
    EXPECT_EQ(p.a.log().count("Tried to open another line"), 1u);
}

TEST_P(THSwitchSim, SilentPeerIsResetAfterFiftySeconds)
{
    THSimulator sim(seed());
    Pair p(sim);
    p.connect(sim);
    // A failure inside connect() does not end this test by itself, and currentLine() below would
    // be null.
    if (HasFatalFailure()) {
        return;
    }
    // Taken before the silence starts, so the wait is measured from the last packet that A really
    // received.
    const std::int64_t lastHeard = p.bAtA->currentLine()->lastInMonotonicMillis();
    // Cuts one direction: A keeps sending and B still receives, but no answer gets back.
    sim.network().addFilter([](const THIPv4Endpoint& from, const THIPv4Endpoint&, THBytes&) {
        return from.address == kAddressB ? THSimFilterVerdict::Drop : THSimFilterVerdict::Keep;
    });
    ASSERT_TRUE(sim.runUntil([&] { return p.bAtA->currentLine() == nullptr; }, 120000));
    const std::int64_t silentFor = sim.nowMillis() - lastHeard;
    EXPECT_GE(silentFor, 50000);
    // The silence limit may be noticed up to one ping interval late, so the reset has to fall
    // between 50 s and 50 s plus that interval.
    EXPECT_LE(silentFor, 50000 + THLine::kPingIntervalMillis);
    EXPECT_EQ(p.a.log().count("line inactive for"), 1u);
    EXPECT_TRUE(p.a.sw().openLines().empty());
}

TEST_P(THSwitchSim, PeerSendingDataUnderLossIsNotResetForLostPings)
{
    THSimulator sim(seed());
    Pair p(sim);
    p.connect(sim);
    if (HasFatalFailure()) {
        return;
    }
    auto lineA = p.bAtA->currentLine();
    // B's small packets (link pings, acknowledgements, path answers) never
    // reach A; its data does, with 20 % loss besides.
    THSimLinkConditions lossy;
    lossy.loss = 0.2;
    sim.network().setLinkConditionsBetween(kAddressA, kAddressB, lossy);
    sim.network().addFilter([](const THIPv4Endpoint& from, const THIPv4Endpoint&, THBytes& bytes) {
        // The limit of 250 bytes lies below the 300-byte bodies used here, so data packets pass
        // and the small ones are stopped.
        return from.address == kAddressB && bytes.size() < 250 ? THSimFilterVerdict::Drop : THSimFilterVerdict::Keep;
    });
    // The opening packet needs a large body too; a short one would be dropped by the filter on
    // every resend and the channel would never reach A.
    auto data = p.b.openReliable(p.aAtB, "bulk", std::string(300, 'x'));
    int sent = 0;
    // Schedules itself again every 2 s by capturing its own variable, which must stay alive while
    // the simulation runs.
    std::function<void()> tick = [&] {
        // Sends at most 150 packets, one per tick: over 300 s the data alone has to keep A from
        // seeing silence.
        if (data->state() == THChannelState::Open && sent < 150) {
            THPacket packet;
            packet.setBody(THBytes(300, static_cast<std::uint8_t>('a' + sent % 26)));
            data->sendPacket(std::move(packet));
            ++sent;
        }
        sim.scheduleAfter(2000, tick);
    };
    sim.scheduleAfter(2000, tick);
    sim.runFor(300000);
    // The same line object after 300 s, six times the silence limit, shows that incoming data
    // counts as a sign of life.
    EXPECT_EQ(p.bAtA->currentLine(), lineA);
    EXPECT_EQ(p.a.log().count("line inactive for"), 0u);
    EXPECT_EQ(p.a.log().count("resetting identity"), 0u);
    auto atA = p.a.recorder->ofType("bulk");
    ASSERT_EQ(atA.size(), 1u);
    // About 150 packets were sent. The margin leaves room for losses near the end whose resends
    // have not arrived yet.
    EXPECT_GT(atA[0].recorder->packets.size(), 100u);
}

TEST_P(THSwitchSim, NewerOpenReKeysAndClosesChannelsAndStaleOpensAreRefused)
{
    THSimulator sim(seed());
    std::vector<THBytes> opensFromA;
    // Keeps a copy of the opens A sends, taken when they are sent, so that the exact bytes can be
    // replayed later.
    sim.network().addObserver([&](const THSimDatagramEvent& event) {
        if (event.fate == THSimDatagramFate::Sent && event.from.address == kAddressA) {
            THBytes bytes(event.bytes.begin(), event.bytes.end());
            if (isOpenDatagram(bytes)) {
                opensFromA.push_back(bytes);
            }
        }
    });
    // The simulated network outlives the pair, and B stays in use after A's context has been
    // destroyed further down.
    auto pair = std::make_unique<Pair>(sim);
    pair->connect(sim);
    if (HasFatalFailure()) {
        return;
    }
    THSwitchSimNode& b = pair->b;
    auto aAtB = pair->aAtB;
    auto lineB = aAtB->currentLine();
    pair->a.openReliable(pair->bAtA, "probe", "before");
    sim.runFor(2000);
    auto before = b.recorder->ofType("probe");
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].channel->state(), THChannelState::Open);
    ASSERT_FALSE(opensFromA.empty());
    // A copy, because the list is cleared before the second handshake while these bytes are needed
    // once more after it.
    const THBytes firstOpen = opensFromA.front();
    const std::string oldOutLineId = lineB->outLineId();

    // A replayed open from elsewhere is refused without key work; nothing
    // changes.
    THSimUdpProbe probe(sim, "probe", kAddressProbe);
    // The count before the replay. An unchanged value afterwards shows that the repeated open was
    // recognised before it was processed.
    const auto processed = b.sw().openCounts().processed;
    probe.socket().sendTo(firstOpen, b.endpoint());
    sim.runFor(1000);
    EXPECT_EQ(b.log().count("Dropping a repeated open"), 1u);
    EXPECT_EQ(b.sw().openCounts().processed, processed);
    // No reply goes to the sender of the replay, and B's line keeps its outgoing id.
    EXPECT_TRUE(probe.received().empty());
    EXPECT_EQ(lineB->outLineId(), oldOutLineId);
    EXPECT_EQ(before[0].channel->state(), THChannelState::Open);

    // A restarts and opens again: its open is newer, B re-keys the same line
    // object and ends the channels of the old one.
    pair->a.context.reset();
    sim.runFor(3000);
    // Same key and same address as before, so B sees the known peer return and not a new one.
    THSwitchSimNode a2(sim, "A", "a", kAddressA);
    auto bAtA2 = a2.learn(b);
    Completion done;
    opensFromA.clear();
    a2.sw().openLine(bAtA2, recordInto(sim, done));
    sim.runFor(4000);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.identity, bAtA2);
    // The object is kept while its ids and keys are replaced, so code at B that holds this line
    // continues with the new session.
    EXPECT_EQ(aAtB->currentLine(), lineB);
    EXPECT_TRUE(lineB->isOpen());
    EXPECT_EQ(lineB->outLineId(), bAtA2->currentLine()->inLineId());
    // Channels belong to the session they were opened in. The restarted A knows nothing of them,
    // so B has to end them.
    EXPECT_EQ(before[0].channel->state(), THChannelState::Ended);
    EXPECT_EQ(b.recorder->opened.size(), 2u);
    a2.openReliable(bAtA2, "probe", "after");
    sim.runFor(2000);
    auto after = b.recorder->ofType("probe");
    // The recorder also keeps ended channels: entry 0 is the one from before the restart, entry 1
    // the new one.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(bodyText(after[1].recorder->packets.at(0)), "after");

    // The old open is now older than the line: refused.
    probe.socket().sendTo(firstOpen, b.endpoint());
    sim.runFor(1000);
    // The same bytes are refused for another reason this time: B now holds a newer open from A, so
    // they fail the age check.
    EXPECT_EQ(b.log().count("Dumped a line that is older than current"), 1u);
    EXPECT_EQ(aAtB->currentLine(), lineB);
    EXPECT_EQ(lineB->outLineId(), bAtA2->currentLine()->inLineId());
    EXPECT_EQ(b.recorder->opened.size(), 2u);
}

// A peer that keeps to no rule: thousands of offered paths, wrong JSON types
// in every field, absurd sequence numbers. Nothing changes and what it costs
// stays bounded.
TEST_P(THSwitchSim, HostilePeerChangesNothingAndCostsBoundedMemory)
{
    THSimulator sim(seed());
    Pair p(sim);
    p.connect(sim);
    if (HasFatalFailure()) {
        return;
    }
    auto lineA = p.bAtA->currentLine();
    auto lineB = p.aAtB->currentLine();
    auto good = p.a.openReliable(p.bAtA, "probe", "good");
    sim.runFor(2000);
    ASSERT_EQ(p.b.recorder->ofType("probe").size(), 1u);
    const std::uint64_t goodId = good->channelId();
    // B's numbering (the parity A does not use).
    const std::uint64_t peerBase = good->channelId() % 2 == 1 ? 1000 : 1001;
    std::uint64_t nextPeerId = peerBase;
    // Goes straight through B's line and skips B's channel objects. The packets are properly
    // encrypted, so A gets as far as reading these headers.
    auto send = [&](nlohmann::json header) { lineB->sendPacket(THPacket(std::move(header))); };

    // 10,000 offered paths over a few offers (one datagram holds ~1,500).
    int offered = 0;
    // Makes seven offers: six of 1,500 paths and one of 1,000.
    while (offered < 10000) {
        nlohmann::json paths = nlohmann::json::array();
        for (int i = 0; i < 1500 && offered < 10000; ++i, ++offered) {
            paths.push_back({ { "type", "ipv4" }, { "ip", fmt::format("10.9.{}.{}", offered / 250, offered % 250 + 1) },
                { "port", 1000 + offered } });
        }
        send({ { "c", nextPeerId }, { "type", "path" }, { "paths", paths } });
        // Steps by 2 to keep the parity, so that each offer arrives on a channel of its own.
        nextPeerId += 2;
        sim.runFor(50);
    }
    // Covers ids, types, seqs, acknowledgements and path lists. Entries with goodId aim at a
    // channel that exists, the others at unknown ones, so both ways through the packet handling
    // meet wrong types. Seq 1 << 40 would ask for a huge gap list if that were not limited.
    const nlohmann::json wrong[] = {
        { { "c", "12" }, { "type", "probe" } },
        { { "c", -2 }, { "type", "probe" } },
        { { "c", 2.5 }, { "type", "probe" } },
        { { "c", nullptr } },
        nlohmann::json::object(),
        { { "c", nextPeerId }, { "type", 7 } },
        { { "c", nextPeerId }, { "type", nlohmann::json::array({ "link" }) } },
        { { "c", nextPeerId }, { "seq", "0" }, { "type", "probe" } },
        { { "c", nextPeerId }, { "seq", -1 } },
        { { "c", nextPeerId }, { "seq", 0.5 } },
        { { "c", nextPeerId }, { "type", "path" }, { "paths", "everywhere" } },
        { { "c", nextPeerId }, { "type", "path" },
            { "paths",
                { 1, "x", nullptr, { { "type", 5 } }, { { "type", "ipv4" }, { "ip", 7 }, { "port", "80" } },
                    { { "type", "ipv4" }, { "ip", "1.2.3.4" }, { "port", -1 } },
                    { { "type", "ipv4" }, { "ip", "1.2.3.4" }, { "port", 1.5 } },
                    { { "type", "ipv4" }, { "ip", "255.255.255.255" }, { "port", 9 } } } } },
        { { "c", nextPeerId + 2 }, { "type", "link" }, { "bridge", std::string(5000, 'b') } },
        { { "c", nextPeerId + 4 }, { "seq", 1ull << 40 } },
        { { "c", nextPeerId + 6 }, { "seq", 1ull << 40 }, { "type", "probe" } },
        { { "c", goodId }, { "seq", 1ull << 40 } },
        { { "c", goodId }, { "ack", "all" }, { "miss", "x" } },
        { { "c", goodId }, { "seq", "1" } },
        { { "c", 1ull << 62 }, { "type", "probe" }, { "end", "yes" } },
        { { "c", nextPeerId + 8 }, { "type", "seek" }, { "seek", 5 } },
        { { "c", nextPeerId + 10 }, { "type", "peer" }, { "peer", { 1, 2 } } },
        { { "c", nextPeerId + 12 }, { "type", "connect" }, { "paths", 3 } },
    };
    for (const auto& header : wrong) {
        send(header);
    }
    nlohmann::json hugeMiss = nlohmann::json::array();
    for (std::uint64_t i = 0; i < 8000; ++i) {
        // Requests 0, 13, 26 and so on up to 103,987, far beyond the few packets this channel has
        // sent.
        hugeMiss.push_back(i * 13);
    }
    send({ { "c", goodId }, { "ack", 0 }, { "miss", hugeMiss } });
    // Path answers naming ever new addresses for us.
    if (auto pathChannel = p.bAtA->channelForType("path")) {
        for (int i = 0; i < 200; ++i) {
            send({ { "c", pathChannel->channelId() },
                { "path",
                    { { "type", "ipv4" }, { "ip", fmt::format("6.6.{}.{}", i / 200, i % 200 + 1) },
                        { "port", 1 + i } } } });
        }
    }
    sim.runFor(5000);

    EXPECT_EQ(p.bAtA->currentLine(), lineA);
    EXPECT_TRUE(lineA->isOpen());
    // Of the 10,000 paths offered, at most 16 may be kept for this peer.
    EXPECT_LE(p.bAtA->availablePaths().size(), 16u);
    // One peer's word makes none of its addresses ours.
    for (const auto& path : p.a.local->availablePaths()) {
        // rfind with position 0 matches just at the start of the string, so this checks that the
        // address does not begin with "6.6.".
        EXPECT_EQ(path->information()["ip"].get<std::string>().rfind("6.6.", 0), std::string::npos)
            << path->information().dump();
    }
    EXPECT_LE(p.bAtA->channels().size(), 16u);
    EXPECT_TRUE(p.a.sw().pendingJobs().empty());
    EXPECT_LE(p.a.sw().potentialBridges().size(), 5u);
    EXPECT_EQ(p.a.log().count("resetting identity"), 0u);
    // Still a working line.
    p.b.openReliable(p.aAtB, "probe", "still fine");
    sim.runFor(3000);
    auto atA = p.a.recorder->ofType("probe");
    ASSERT_FALSE(atA.empty());
    // The entries above may have left "probe" channels of their own, so the newest one is
    // examined.
    EXPECT_EQ(bodyText(atA.back().recorder->packets.at(0)), "still fine");
}

TEST_P(THSwitchSim, ChurnSoakLeavesNoTimersLinesOrJobsBehind)
{
    THSimulator sim(seed());
    {
        // B lives in the inner block, so it is gone before the simulator is checked for leftover
        // events.
        THSwitchSimNode b(sim, "B", "b", kAddressB);
        for (int cycle = 0; cycle < 8; ++cycle) {
            SCOPED_TRACE(cycle);
            // A new node each cycle with the same key and address; leaving the loop body destroys
            // it without telling B.
            THSwitchSimNode a(sim, "A", "a", kAddressA);
            auto bAtA = a.learn(b);
            Completion done;
            a.sw().openLine(bAtA, recordInto(sim, done));
            // Opened while the handshake is still running, so each cycle also covers a channel
            // that waits for its line.
            auto channel = a.openReliable(bAtA, "probe", "cycle " + std::to_string(cycle));
            ASSERT_TRUE(sim.runUntil([&] { return done.calls > 0; }, 5000));
            ASSERT_EQ(done.identity, bAtA);
            // The random part comes from the simulator's seeded source, so a run can be repeated
            // and A disappears at varying points of the link's life.
            sim.runFor(1000 + static_cast<std::int64_t>(sim.random().below(3000)));
            // Cycles 0, 2, 4 and 6 close the channel, and 0, 3 and 6 forget the peer. Over eight
            // cycles that gives both, one of the two, or neither as in 1, 5 and 7.
            if (cycle % 2 == 0) {
                channel->close();
                sim.runFor(500);
            }
            if (cycle % 3 == 0) {
                // Sometimes the peer is forgotten before the node goes.
                bAtA->reset();
                sim.runFor(100);
            }
        }
        // A is gone: B notices the silence and resets it.
        sim.runFor(120000);
        EXPECT_TRUE(b.sw().openLines().empty());
        EXPECT_TRUE(b.sw().pendingJobs().empty());
        EXPECT_EQ(b.sw().pendingTimerCount(), 0u);
        std::size_t lines = 0;
        std::size_t channels = 0;
        // Walks all identities B knows, since a line or channel left on one of them would not show
        // in the switch's own lists.
        b.context->identities().forEach([&](const std::shared_ptr<THIdentity>& identity) {
            lines += identity->currentLine() ? 1 : 0;
            channels += identity->channels().size();
        });
        EXPECT_EQ(lines, 0u);
        EXPECT_EQ(channels, 0u);
        EXPECT_EQ(b.schedulerTimers(), 0u);
        // One channel per cycle reached B. The recorder keeps them, although the identities have
        // let go of theirs.
        EXPECT_EQ(b.recorder->ofType("probe").size(), 8u);
    }
    // Both nodes are destroyed by now, so a timer that re-arms itself for one of them would keep
    // the queue from running empty.
    sim.runUntilIdle();
    EXPECT_EQ(sim.pendingEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, THSwitchSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
