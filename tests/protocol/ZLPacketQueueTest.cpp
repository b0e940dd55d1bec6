#include "protocol/ZLPacketQueue.h"

#include "ZLProtocolTestSupport.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLReassemblyBudget.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using Outcome = ZLPacketQueue::Outcome;

namespace {

// The chunks of a packet of `type` whose body is `bodySize` bytes of `fill`.
std::vector<THPacket> chunksOf(const std::string& type, std::size_t bodySize, std::uint8_t fill)
{
    ZLPacket packet;
    packet.setType(type);
    packet.json()["fill"] = fill;
    packet.body().assign(bodySize, fill);
    return packet.thPacketize();
}

// A chunk that is never final, as an endless sender would send it.
THPacket openChunk(const std::string& type, std::size_t bodySize)
{
    THPacket chunk(nlohmann::json { { "type", type } });
    chunk.setBody(THBytes(bodySize, 0x55));
    return chunk;
}

THPacket finalChunk(const std::string& type, THBytes body)
{
    THPacket chunk(nlohmann::json { { "type", type }, { type == "thtp" ? "end" : "done", true } });
    chunk.setBody(std::move(body));
    return chunk;
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

// Channel ids are chosen per line, so two peers may both use id 7: their
// packets must not be mixed. A third stream on the same peer interleaves too.
TEST(ZLPacketQueue, InterleavedChannelsOfTwoPeersSharingAnId)
{
    ZLTestPeers peers;
    ZLNotificationCenter center;
    ZLReassemblyBudget budget;
    ZLPacketQueue queue(center, &budget);
    auto peerA7 = peers.channel(ZLTestPeers::hashname('a'), 7);
    auto peerB7 = peers.channel(ZLTestPeers::hashname('b'), 7);
    auto peerA9 = peers.channel(ZLTestPeers::hashname('a'), 9);
    struct Stream
    {
        std::shared_ptr<THChannel> channel;
        std::vector<THPacket> chunks;
        std::uint8_t fill;
    };
    std::vector<Stream> streams = {
        { peerA7, chunksOf("chat", 2400, 0xa7), 0xa7 },
        { peerB7, chunksOf("thtp", 3100, 0xb7), 0xb7 },
        { peerA9, chunksOf("zolan", 1800, 0xa9), 0xa9 },
    };
    std::vector<std::optional<ZLPacket>> completed(streams.size());
    for (std::size_t round = 0; round < 4; ++round) {
        for (std::size_t s = 0; s < streams.size(); ++s) {
            if (round >= streams[s].chunks.size()) {
                continue;
            }
            auto result = queue.unchunkPacket(streams[s].chunks[round], *streams[s].channel);
            const bool last = round + 1 == streams[s].chunks.size();
            EXPECT_EQ(result.outcome, last ? Outcome::Complete : Outcome::Pending) << s << "/" << round;
            if (last) {
                completed[s] = std::move(result.packet);
            }
        }
    }
    for (std::size_t s = 0; s < streams.size(); ++s) {
        ASSERT_TRUE(completed[s].has_value()) << s;
        EXPECT_EQ(completed[s]->json()["fill"], streams[s].fill);
        EXPECT_EQ(completed[s]->body(), THBytes(completed[s]->body().size(), streams[s].fill));
    }
    EXPECT_EQ(completed[0]->body().size(), 2400u);
    EXPECT_EQ(completed[1]->body().size(), 3100u);
    EXPECT_EQ(completed[2]->body().size(), 1800u);
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('a')), 0u);
    EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('b')), 0u);
}

// A final chunk that leaves an undecodable inner packet is reported and
// dropped; the next packet on the same channel starts afresh.
TEST(ZLPacketQueue, UndecodableFinalChunkThenTheChannelGoesOn)
{
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('a'), 4);
    for (const std::string type : { "zolan", "chat", "thtp" }) {
        SCOPED_TRACE(type);
        ZLNotificationCenter center;
        ZLEventRecorder recorder(center);
        ZLReassemblyBudget budget;
        ZLPacketQueue queue(center, &budget);

        // The JSON length claims 3000 bytes; only 1500 arrive.
        THBytes first { 0x0b, 0xb8 };
        first.resize(1000, '{');
        THPacket head(nlohmann::json { { "type", type } });
        head.setBody(first);
        EXPECT_EQ(queue.unchunkPacket(head, *channel).outcome, Outcome::Pending);
        auto result = queue.unchunkPacket(finalChunk(type, THBytes(500, '}')), *channel);
        EXPECT_EQ(result.outcome, Outcome::Undecodable);
        EXPECT_FALSE(result.packet.has_value());
        EXPECT_EQ(recorder.errors(),
            (std::vector<std::string> { "json length 3000 vs data length 1500",
                "done recieving but decode of inner packet failed for channel 4" }));
        EXPECT_EQ(queue.pendingCount(), 0u);
        EXPECT_EQ(queue.pendingBytes(), 0u);
        EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('a')), 0u);

        // A single final chunk whose JSON is not an object: the same.
        recorder.clear();
        THBytes arrayInner { 0x00, 0x02, '[', ']' };
        EXPECT_EQ(queue.unchunkPacket(finalChunk(type, arrayInner), *channel).outcome, Outcome::Undecodable);
        ASSERT_EQ(recorder.errors().size(), 2u);
        EXPECT_EQ(recorder.errors()[1], "done recieving but decode of inner packet failed for channel 4");

        auto next = chunksOf(type, 1500, 0x11);
        EXPECT_EQ(queue.unchunkPacket(next[0], *channel).outcome, Outcome::Pending);
        auto good = queue.unchunkPacket(next[1], *channel);
        ASSERT_EQ(good.outcome, Outcome::Complete);
        EXPECT_EQ(good.packet->body(), THBytes(1500, 0x11));
    }
}

// Chunk sizes are the sender's choice: whatever the cuts (inside the length
// field, inside the JSON, empty chunks, a large body in many blocks), the
// queue must hand on what one whole inner packet decodes to, and a short one
// must fail with the same error.
TEST(ZLPacketQueue, AnyCutOfTheInnerPacketDecodesAsTheWhole)
{
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('a'), 5);
    const std::string jsonText = nlohmann::json { { "path", std::string(1500, 'p') }, { "status", 200 } }.dump();
    THBytes body(200 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    THBytes inner { static_cast<std::uint8_t>(jsonText.size() >> 8), static_cast<std::uint8_t>(jsonText.size()) };
    inner.insert(inner.end(), jsonText.begin(), jsonText.end());
    inner.insert(inner.end(), body.begin(), body.end());

    struct CutCase
    {
        const char* name;
        // Sizes of the chunks before the final one, which holds the rest.
        std::vector<std::size_t> sizes;
        // Bytes dropped from the end of the inner packet.
        std::size_t shortBy = 0;
    };
    const std::vector<CutCase> cases = {
        { "length field split", { 1, 1, 1000 } },
        { "empty chunks in between", { 0, 2, 0, 700, 0, 0, 5000 } },
        { "one-byte chunks through the json", std::vector<std::size_t>(1600, 1) },
        { "regular 1000-byte chunks", std::vector<std::size_t>(inner.size() / 1000, 1000) },
        { "empty final chunk", { inner.size() } },
        { "large chunks", { 70000, 70000, 66000 } },
        { "length field split, one byte short of the json", { 1 }, inner.size() - 2 - jsonText.size() + 1 },
        { "only one length byte", { 1 }, inner.size() - 1 },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ZLNotificationCenter center;
        ZLEventRecorder recorder(center);
        ZLReassemblyBudget budget;
        ZLPacketQueue queue(center, &budget);
        const std::size_t total = inner.size() - testCase.shortBy;
        std::size_t offset = 0;
        auto cut = [&](std::size_t size, bool final) {
            THPacket chunk(nlohmann::json { { "type", "thtp" } });
            if (final) {
                chunk.json()["end"] = true;
            }
            chunk.setBody(THBytes(inner.begin() + static_cast<std::ptrdiff_t>(offset),
                inner.begin() + static_cast<std::ptrdiff_t>(offset + size)));
            offset += size;
            return chunk;
        };
        for (auto size : testCase.sizes) {
            ASSERT_LE(offset + size, total);
            EXPECT_EQ(queue.unchunkPacket(cut(size, false), *channel).outcome, Outcome::Pending);
        }
        EXPECT_EQ(queue.pendingBytes(), offset);
        EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('a')), offset);
        auto result = queue.unchunkPacket(cut(total - offset, true), *channel);

        ZLPacket whole = ZLPacket::packetFromTHPacket(cut(0, true));
        whole.innerPacket().assign(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(total));
        ZLNotificationCenter wholeCenter;
        ZLEventRecorder wholeRecorder(wholeCenter);
        if (whole.decode(&wholeCenter)) {
            ASSERT_EQ(result.outcome, Outcome::Complete);
            EXPECT_EQ(result.packet->json(), whole.json());
            EXPECT_EQ(result.packet->body(), body);
            EXPECT_TRUE(recorder.errors().empty());
        } else {
            EXPECT_EQ(result.outcome, Outcome::Undecodable);
            ASSERT_FALSE(recorder.errors().empty());
            EXPECT_EQ(recorder.errors().front(), wholeRecorder.errors().front());
        }
        EXPECT_EQ(queue.pendingCount(), 0u);
        EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('a')), 0u);
    }
}

// Only a JSON true ends a packet: "done": "yes" and friends are ordinary
// chunks, whose bytes belong to the packet.
TEST(ZLPacketQueue, OnlyJsonTrueMarksTheFinalChunk)
{
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('a'), 2);
    const nlohmann::json notFinal[] = {
        { { "type", "zolan" }, { "done", "yes" } },
        { { "type", "zolan" }, { "done", 1 } },
        { { "type", "zolan" }, { "done", "true" } },
        { { "type", "thtp" }, { "end", nullptr } },
        { { "type", "thtp" }, { "end", { true } } },
        { { "type", "chat" }, { "done", false } },
    };
    for (const auto& header : notFinal) {
        SCOPED_TRACE(header.dump());
        ZLNotificationCenter center;
        ZLPacketQueue queue(center);
        auto chunks = chunksOf(header["type"], 1200, 0x22);
        ASSERT_EQ(chunks.size(), 2u);
        // The first chunk already holds the whole JSON and would decode.
        THPacket first(header);
        first.setBody(chunks[0].body());
        EXPECT_EQ(queue.unchunkPacket(first, *channel).outcome, Outcome::Pending);
        auto result = queue.unchunkPacket(chunks[1], *channel);
        ASSERT_EQ(result.outcome, Outcome::Complete);
        EXPECT_EQ(result.packet->body(), THBytes(1200, 0x22));
    }
}

// A sender that never marks a chunk final is cut off at its type's cap
// ("zolan" and unknown types 64 KiB, "chat" 1 MiB): everything the queue held
// for it goes, budget included, and the same channel id can start again.
TEST(ZLPacketQueue, EndlessStreamHitsItsTypeCap)
{
    struct CapCase
    {
        std::string type;
        std::size_t cap;
    };
    const CapCase cases[] = {
        { "zolan", 64 * 1024 },
        { "chat", 1024 * 1024 },
        { "devicething", 64 * 1024 },
        { "", 64 * 1024 },
    };
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('c'), 5);
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.type);
        ZLNotificationCenter center;
        ZLEventRecorder recorder(center);
        ZLReassemblyBudget budget;
        ZLPacketQueue queue(center, &budget);
        const THPacket chunk = openChunk(testCase.type, 1000);
        std::size_t accepted = 0;
        Outcome outcome = Outcome::Pending;
        while (outcome == Outcome::Pending && accepted < 10 * testCase.cap) {
            outcome = queue.unchunkPacket(chunk, *channel).outcome;
            if (outcome == Outcome::Pending) {
                ++accepted;
                EXPECT_LE(queue.pendingBytes(), testCase.cap);
            }
        }
        EXPECT_EQ(outcome, Outcome::OverLimit);
        EXPECT_EQ(accepted, testCase.cap / 1000);
        EXPECT_EQ(queue.pendingCount(), 0u);
        EXPECT_EQ(queue.pendingBytes(), 0u);
        EXPECT_EQ(budget.heldBy(ZLTestPeers::hashname('c')), 0u);
        ASSERT_EQ(recorder.errors().size(), 1u);
        EXPECT_TRUE(endsWith(recorder.errors()[0], "passed " + std::to_string(testCase.cap) + " bytes"))
            << recorder.errors()[0];

        // A later chunk with the same id starts a new packet.
        auto fresh = chunksOf(testCase.type, 10, 0x33);
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(queue.unchunkPacket(fresh[0], *channel).outcome, Outcome::Complete);
    }
}

// The type cap is the first chunk's: later chunks cannot raise it by naming
// a larger type.
TEST(ZLPacketQueue, LaterChunksCannotRaiseTheCap)
{
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('c'), 5);
    ZLNotificationCenter center;
    ZLPacketQueue queue(center);
    EXPECT_EQ(queue.unchunkPacket(openChunk("zolan", 60000), *channel).outcome, Outcome::Pending);
    EXPECT_EQ(queue.unchunkPacket(openChunk("thtp", 6000), *channel).outcome, Outcome::OverLimit);
}

// "thtp" is capped at 64 MiB. Chunks of 64000 bytes reach it in 1049 steps
// and the queue holds at most the cap; without a per-peer budget the type
// cap alone stops it.
TEST(ZLPacketQueue, ThtpStreamStopsAtItsTypeCap)
{
    EXPECT_EQ(ZLPacketQueue::limitForType("thtp"), 64u * 1024 * 1024);
    ZLTestPeers peers;
    auto channel = peers.channel(ZLTestPeers::hashname('d'), 6);
    ZLNotificationCenter center;
    ZLPacketQueue queue(center);
    const THPacket chunk = openChunk("thtp", 64000);
    std::size_t accepted = 0;
    Outcome outcome = Outcome::Pending;
    while (outcome == Outcome::Pending && accepted < 2000) {
        outcome = queue.unchunkPacket(chunk, *channel).outcome;
        accepted += outcome == Outcome::Pending ? 1 : 0;
    }
    EXPECT_EQ(outcome, Outcome::OverLimit);
    EXPECT_EQ(accepted, ZLPacketQueue::kThtpLimit / 64000);
    EXPECT_EQ(queue.pendingBytes(), 0u);
}

// One peer's unfinished packets share one budget across every queue (THTP
// requests, the server, devices, chats): a second queue cannot be used to
// hold more. Other peers are not affected, and forgetting a channel gives
// its bytes back.
TEST(ZLPacketQueue, PerPeerBudgetSpansQueuesAndForgetReleasesIt)
{
    ZLTestPeers peers;
    const std::string a = ZLTestPeers::hashname('a');
    const std::string b = ZLTestPeers::hashname('b');
    ZLNotificationCenter center;
    ZLEventRecorder recorder(center);
    ZLReassemblyBudget budget(100000);
    ZLPacketQueue server(center, &budget);
    ZLPacketQueue chats(center, &budget);
    auto serverChannel = peers.channel(a, 1);
    auto chatChannel = peers.channel(a, 3);
    auto otherPeer = peers.channel(b, 3);

    const THPacket thtpChunk = openChunk("thtp", 1000);
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(server.unchunkPacket(thtpChunk, *serverChannel).outcome, Outcome::Pending);
    }
    EXPECT_EQ(budget.heldBy(a), 60000u);
    const THPacket chatChunk = openChunk("chat", 1000);
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(chats.unchunkPacket(chatChunk, *chatChannel).outcome, Outcome::Pending);
    }
    EXPECT_EQ(budget.heldBy(a), 100000u);
    // Peer b has a budget of its own.
    EXPECT_EQ(chats.unchunkPacket(chatChunk, *otherPeer).outcome, Outcome::Pending);

    // The 101st kilobyte of peer a is refused: the chat entry is dropped
    // (its sender gets "err"), the server's stays.
    recorder.clear();
    EXPECT_EQ(chats.unchunkPacket(chatChunk, *chatChannel).outcome, Outcome::OverLimit);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_NE(recorder.errors()[0].find(a), std::string::npos);
    EXPECT_EQ(chats.pendingCount(), 1u);
    EXPECT_EQ(chats.pendingBytes(), 1000u);
    EXPECT_EQ(budget.heldBy(a), 60000u);
    EXPECT_EQ(server.pendingBytes(), 60000u);

    // The server's channel ends: its bytes go back.
    server.forgetChannel(*serverChannel);
    EXPECT_EQ(server.pendingCount(), 0u);
    EXPECT_EQ(server.pendingBytes(), 0u);
    EXPECT_EQ(budget.heldBy(a), 0u);
    // A forgotten channel's half packet never joins the next one.
    auto fresh = chunksOf("thtp", 5, 0x44);
    auto result = server.unchunkPacket(fresh[0], *serverChannel);
    ASSERT_EQ(result.outcome, Outcome::Complete);
    EXPECT_EQ(result.packet->body(), THBytes(5, 0x44));

    // A queue that goes away gives back what it held.
    {
        ZLPacketQueue shortLived(center, &budget);
        EXPECT_EQ(shortLived.unchunkPacket(chatChunk, *chatChannel).outcome, Outcome::Pending);
        EXPECT_EQ(budget.heldBy(a), 1000u);
    }
    EXPECT_EQ(budget.heldBy(a), 0u);
    EXPECT_EQ(budget.heldBy(b), 1000u);
}

TEST(ZLReassemblyBudget, ReserveAndRelease)
{
    ZLReassemblyBudget budget(100);
    EXPECT_TRUE(budget.reserve("p", 60));
    EXPECT_FALSE(budget.reserve("p", 41));
    EXPECT_EQ(budget.heldBy("p"), 60u);
    EXPECT_TRUE(budget.reserve("p", 40));
    EXPECT_FALSE(budget.reserve("p", 1));
    // A request so large the sum would wrap is refused, not wrapped.
    EXPECT_FALSE(budget.reserve("q", SIZE_MAX));
    budget.release("p", 30);
    EXPECT_EQ(budget.heldBy("p"), 70u);
    // Releasing more than held empties, never underflows.
    budget.release("p", 1000);
    EXPECT_EQ(budget.heldBy("p"), 0u);
    EXPECT_TRUE(budget.reserve("p", 100));
}
