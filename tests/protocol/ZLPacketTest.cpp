/*
 * Splits application packets into channel chunks, joins them again and checks both directions. An
 * inner packet is a two-byte JSON length, high byte first, then the JSON text and the body;
 * thPacketize slices those bytes into chunk bodies of up to 1000 bytes, and
 * ZLPacketQueue::unchunkPacket gathers them until the chunk with the closing marker arrives. The
 * decode tests build inner packets by hand, so they can hold bytes the encoder would refuse. The
 * channel tests send real chunks over an opened and an unopened reliable channel. A
 * ZLEventRecorder has to exist before the call whose events it should see.
 */
#include "protocol/ZLPacket.h"

#include "THChannel.h"
#include "ZLProtocolTestSupport.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLPacketQueue.h"
#include "sim/THSimSeeds.h"
#include "telehash/THChannelTestPipe.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A packet whose inner packet is exactly `innerSize` bytes: the JSON
// {"path":"/x"} (13 bytes after the 2-byte length) and a patterned body.
ZLPacket packetOfInnerSize(const std::string& type, std::size_t innerSize)
{
    ZLPacket packet;
    packet.setType(type);
    packet.json()["path"] = "/x";
    // The subtraction is unsigned, so innerSize must be at least 15; a smaller value would wrap
    // round to a huge body. For 1000 the body gets 985 bytes.
    const std::size_t bodySize = innerSize - 2 - 13;
    for (std::size_t i = 0; i < bodySize; ++i) {
        // The pattern repeats after 256 bytes and 1000 is not a multiple of that, so two full
        // chunks joined in the wrong order would not compare equal.
        packet.body().push_back(static_cast<std::uint8_t>(i * 7 + 3));
    }
    return packet;
}

// The expected split of one inner packet. The chunk sizes add up to innerSize, which counts the
// length prefix and the JSON as well as the body.
struct ChunkingCase
{
    std::size_t innerSize;
    std::vector<std::size_t> chunkSizes;
};

// The sizes sit around the 1000-byte limit: 1000 still fits in one chunk, 1001 spills a single
// byte into a second, and 2000 must stop after two full chunks without an empty third.
const ChunkingCase kChunkingCases[] = {
    { 1000, { 1000 } },
    { 1001, { 1000, 1 } },
    { 2000, { 1000, 1000 } },
    { 2500, { 1000, 1000, 500 } },
};

} // namespace

TEST(ZLPacketChunking, SizesHeadersMarkersAndRoundTripThroughTheQueue)
{
    ZLTestPeers peers;
    // One channel serves all twelve pairs of type and size; the fresh queue made for each pair
    // keeps chunks of one from joining the next.
    auto channel = peers.channel(ZLTestPeers::hashname('a'), 3);
    for (const std::string type : { "zolan", "chat", "thtp" }) {
        // The closing marker depends on the type: thtp ends with "end", the other two with "done".
        // The opposite name is kept to check that it does not appear.
        const std::string marker = type == "thtp" ? "end" : "done";
        const std::string otherMarker = type == "thtp" ? "done" : "end";
        for (const auto& testCase : kChunkingCases) {
            SCOPED_TRACE(type + " inner " + std::to_string(testCase.innerSize));
            ZLPacket packet = packetOfInnerSize(type, testCase.innerSize);
            packet.headers()["extra"] = "kept";
            packet.setSignature("c2lnbmF0dXJl");
            // Checks the helper's arithmetic first, since the expected chunk sizes hold only for
            // an inner packet of exactly this length.
            ASSERT_EQ(packet.encodeInnerPacket()->size(), testCase.innerSize);

            ZLNotificationCenter center;
            ZLEventRecorder recorder(center);
            auto chunks = packet.thPacketize(&center);
            ASSERT_EQ(chunks.size(), testCase.chunkSizes.size());
            auto debug = recorder.messages(ZLDebugEvent);
            if (chunks.size() > 1) {
                EXPECT_EQ(debug,
                    std::vector<std::string> {
                        "Packet requires chunking in to " + std::to_string(chunks.size()) + " parts" });
            } else {
                EXPECT_TRUE(debug.empty());
            }

            THBytes joined;
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                const auto& header = chunks[i].json();
                EXPECT_EQ(chunks[i].body().size(), testCase.chunkSizes[i]) << "chunk " << i;
                joined.insert(joined.end(), chunks[i].body().begin(), chunks[i].body().end());
                nlohmann::json expected;
                // The extra header and the signature travel on the first chunk alone; later chunks
                // repeat just the type. A single chunk is both first and last, so it carries these
                // and the marker.
                if (i == 0) {
                    expected = { { "type", type }, { "extra", "kept" }, { "sig", "c2lnbmF0dXJl" } };
                } else {
                    expected = { { "type", type } };
                }
                if (i + 1 == chunks.size()) {
                    expected[marker] = true;
                }
                // Comparing the whole object also catches keys that should not be there, such as a
                // marker on a middle chunk.
                EXPECT_EQ(header, expected) << "chunk " << i;
                EXPECT_FALSE(header.contains(otherMarker));
            }
            // Chunk bodies are consecutive slices, so joined they give the inner packet byte for
            // byte, length prefix included.
            EXPECT_EQ(joined, *packet.encodeInnerPacket());
            // thPacket is the first chunk.
            EXPECT_EQ(packet.thPacket().json(), chunks.front().json());
            EXPECT_EQ(packet.thPacket().body(), chunks.front().body());

            // Every chunk but the last leaves the packet pending, even the
            // first one whose JSON is already whole.
            ZLPacketQueue queue(center);
            // For the 1000-byte case this loop does not run, and the lone chunk completes the
            // packet at once.
            for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
                auto result = queue.unchunkPacket(chunks[i], *channel);
                EXPECT_EQ(result.outcome, ZLPacketQueue::Outcome::Pending) << "chunk " << i;
                EXPECT_FALSE(result.packet.has_value());
            }
            auto result = queue.unchunkPacket(chunks.back(), *channel);
            ASSERT_EQ(result.outcome, ZLPacketQueue::Outcome::Complete);
            ASSERT_TRUE(result.packet.has_value());
            EXPECT_EQ(result.packet->json(), packet.json());
            EXPECT_EQ(result.packet->body(), packet.body());
            EXPECT_EQ(result.packet->type(), type);
            EXPECT_EQ(result.packet->signature(), std::optional<std::string>("c2lnbmF0dXJl"));
            // Completing a packet must release what was held for it, in the count and in the
            // bytes.
            EXPECT_EQ(queue.pendingCount(), 0u);
            EXPECT_EQ(queue.pendingBytes(), 0u);
        }
    }
}

TEST(ZLPacketChunking, JsonTooLongForTheLengthFieldGivesNoChunks)
{
    ZLNotificationCenter center;
    ZLEventRecorder recorder(center);
    ZLPacket packet;
    // The wrapper {"text":""} adds 11 bytes to the value, so this JSON text is 11 bytes over the
    // limit.
    packet.json()["text"] = std::string(THPacket::maxHeaderLength, 'x');
    EXPECT_FALSE(packet.encodeInnerPacket().has_value());
    EXPECT_TRUE(packet.thPacketize(&center).empty());
    // The one error comes from thPacketize, which was given the center; encodeInnerPacket above
    // was called without one.
    EXPECT_EQ(recorder.errors().size(), 1u);
    // The largest JSON text that fits still encodes.
    packet.json()["text"] = std::string(THPacket::maxHeaderLength - std::string(R"({"text":""})").size(), 'x');
    ASSERT_TRUE(packet.encodeInnerPacket().has_value());
    // Adding 999 before dividing rounds up, so a partly filled last chunk counts: 2500 bytes would
    // give 3499 / 1000 = 3.
    EXPECT_EQ(packet.thPacketize().size(), (2 + THPacket::maxHeaderLength + 999) / 1000);
}

TEST(ZLPacketChunking, TextThatIsNotUtf8CannotBeEncoded)
{
    ZLPacket packet;
    // The bytes 0xff and 0xfe cannot occur in UTF-8, and nlohmann's dump throws on such text by
    // default. The caller must see an empty result instead of an exception.
    packet.json()["text"] = std::string("\xff\xfe");
    EXPECT_FALSE(packet.encodeInnerPacket().has_value());
    EXPECT_TRUE(packet.thPacketize().empty());
}

namespace {

// Writes the length prefix by hand so that text which is not valid JSON can be framed too: "[1,2]"
// becomes 00 05 and the five characters. Text longer than 65535 bytes would get a truncated
// length.
THBytes innerWithJsonText(const std::string& text, const std::string& body = {})
{
    THBytes inner { static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size() & 0xff) };
    inner.insert(inner.end(), text.begin(), text.end());
    inner.insert(inner.end(), body.begin(), body.end());
    return inner;
}

struct DecodeCase
{
    const char* name;
    THBytes inner;
    // Start of the expected error event; empty when it decodes.
    std::string error;
};

} // namespace

TEST(ZLPacketDecode, InnerPacketForms)
{
    const std::string lengthError = "json length ";
    const std::string jsonError = "inner packet json failed to parse on packet with headers: ";
    // The length errors count the two prefix bytes in the data length: 00 05 { } declares 5 bytes
    // of JSON but has 4 bytes in all. Arrays, numbers and strings are valid JSON, yet fail because
    // the top level must be an object. A missing body is no error.
    const DecodeCase cases[] = {
        { "empty", {}, lengthError + "0 vs data length 0" },
        { "one byte", { 0x00 }, lengthError + "0 vs data length 1" },
        { "length past the data", { 0x00, 0x05, '{', '}' }, lengthError + "5 vs data length 4" },
        { "zero-length json", { 0x00, 0x00, 'b' }, jsonError },
        { "array", innerWithJsonText("[1,2]"), jsonError },
        { "number", innerWithJsonText("7"), jsonError },
        { "string", innerWithJsonText("\"x\""), jsonError },
        { "not json", innerWithJsonText("{nope"), jsonError },
        { "bad utf-8", innerWithJsonText("{\"a\":\"\xff\"}"), jsonError },
        { "object without body", innerWithJsonText("{\"a\":1}"), "" },
        { "object with body", innerWithJsonText("{}", "body"), "" },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ZLNotificationCenter center;
        ZLEventRecorder recorder(center);
        // One chunk holding the whole inner packet, so decode can be tested without the queue.
        THPacket chunk(nlohmann::json { { "type", "zolan" }, { "done", true } });
        chunk.setBody(testCase.inner);
        ZLPacket packet = ZLPacket::packetFromTHPacket(chunk);
        const bool decoded = packet.decode(&center);
        auto errors = recorder.errors();
        if (testCase.error.empty()) {
            EXPECT_TRUE(decoded);
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_FALSE(decoded);
            ASSERT_EQ(errors.size(), 1u);
            // rfind with position 0 is a starts-with test; the text after the prefix depends on
            // the headers and is not compared.
            EXPECT_EQ(errors[0].rfind(testCase.error, 0), 0u) << errors[0];
            // A failed decode must leave neither JSON nor body behind for a caller to pick up by
            // mistake.
            EXPECT_TRUE(packet.json().empty());
            EXPECT_TRUE(packet.body().empty());
            for (const auto& event : recorder.events) {
                EXPECT_EQ(event.className, "ZLPacket");
            }
        }
    }
}

TEST(ZLPacketDecode, HeadersInTheErrorAreCutShort)
{
    ZLNotificationCenter center;
    ZLEventRecorder recorder(center);
    // The headers are over 5000 bytes and the body is an array, so decoding fails and the error
    // quotes them. The message must stay short and on one line.
    THPacket chunk(nlohmann::json { { "type", "zolan" }, { "junk", std::string(5000, 'j') + "\n" } });
    chunk.setBody(innerWithJsonText("[]"));
    ZLPacket packet = ZLPacket::packetFromTHPacket(chunk);
    EXPECT_FALSE(packet.decode(&center));
    auto errors = recorder.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_LT(errors[0].size(), 300u);
    EXPECT_EQ(errors[0].find('\n'), std::string::npos);
}

TEST(ZLPacketDecode, FromTHPacketTakesSignatureOnlyWhenText)
{
    THPacket signedChunk(nlohmann::json { { "type", "chat" }, { "sig", "abc" } });
    EXPECT_EQ(ZLPacket::packetFromTHPacket(signedChunk).signature(), std::optional<std::string>("abc"));
    // A header of the wrong JSON type reads as absent: a numeric signature gives no value and a
    // numeric type gives an empty string, with no exception.
    THPacket numberSig(nlohmann::json { { "type", "chat" }, { "sig", 5 } });
    EXPECT_FALSE(ZLPacket::packetFromTHPacket(numberSig).signature().has_value());
    THPacket numberType(nlohmann::json { { "type", 5 } });
    EXPECT_EQ(ZLPacket::packetFromTHPacket(numberType).type(), "");
}

TEST(ZLPacketDecode, DictionaryFromJSONBody)
{
    ZLPacket packet;
    packet.body() = thBytes(R"({"a":[1]})");
    ASSERT_TRUE(packet.dictionaryFromJSONBody().has_value());
    EXPECT_EQ((*packet.dictionaryFromJSONBody())["a"][0], 1);
    // "null" and "[1]" parse but are not objects; the empty text and "{" do not parse. Both kinds
    // give no dictionary.
    for (const char* text : { "[1]", "", "{", "null" }) {
        packet.body() = thBytes(text);
        EXPECT_FALSE(packet.dictionaryFromJSONBody().has_value()) << text;
    }
}

// Over a real reliable channel: the chunks keep their order and headers
// through the channel's own framing ("c", "seq"), whatever the pipe does.
TEST(ZLPacketOnChannel, ChunkedPacketCrossesALossyReliableChannel)
{
    forEachSimSeed([](std::uint64_t seed) {
        THPipePair pair(seed);
        pair.setConditions({ .loss = 0.1, .duplicate = 0.05, .reorder = 0.1 });
        auto sender = pair.openFromA(1, std::make_shared<THRecordingDelegate>());
        // 2500 bytes make three chunks of 1000, 1000 and 500, which is the count the wait below
        // looks for.
        ZLPacket packet = packetOfInnerSize("zolan", 2500);
        ZLNotificationCenter center;
        ZLEventRecorder recorder(center);
        packet.sendOnReliableChannel(*sender, &center);
        EXPECT_TRUE(recorder.messages(ZLWarningEvent).empty());

        auto& received = pair.b.inboundDelegate->packets;
        // The receiver gets the packet that opens the channel apart from those that follow, so
        // both lists count towards the three. The limit is in simulated milliseconds.
        ASSERT_TRUE(pair.sim.runUntil([&] { return pair.b.readyFirstPackets.size() + received.size() >= 3; }, 60000));
        ASSERT_EQ(pair.b.readyChannels.size(), 1u);
        // The opening packet goes in front to restore the sending order, which the queue needs to
        // join the slices correctly.
        std::vector<THPacket> chunks = pair.b.readyFirstPackets;
        chunks.insert(chunks.end(), received.begin(), received.end());

        ZLPacketQueue queue(center);
        std::optional<ZLPacket> complete;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            auto result = queue.unchunkPacket(chunks[i], *pair.b.readyChannels[0]);
            // If the channel let a chunk through twice or out of order, an outcome here or the
            // comparison at the end would differ.
            if (i + 1 < chunks.size()) {
                EXPECT_EQ(result.outcome, ZLPacketQueue::Outcome::Pending);
            } else {
                EXPECT_EQ(result.outcome, ZLPacketQueue::Outcome::Complete);
                complete = std::move(result.packet);
            }
        }
        ASSERT_TRUE(complete.has_value());
        EXPECT_EQ(complete->body(), packet.body());
        EXPECT_EQ(complete->json(), packet.json());
    });
}

TEST(ZLPacketOnChannel, UnopenedChannelDropsEveryChunkWithAWarning)
{
    THPipePair pair(1);
    auto channel = std::make_shared<THReliableChannel>(pair.a.peer);
    ZLNotificationCenter center;
    ZLEventRecorder recorder(center);
    packetOfInnerSize("chat", 2500).sendOnReliableChannel(*channel, &center);
    // One warning for each of the three chunks: a refused chunk does not stop the attempts for the
    // rest.
    EXPECT_EQ(recorder.messages(ZLWarningEvent),
        std::vector<std::string>(3, "attempting to send on an unopened channel to a-peer"));
    // The chunks are dropped, not kept for a later open: nothing is queued on the channel and
    // nothing reached the line.
    EXPECT_EQ(channel->outPacketCount(), 0u);
    EXPECT_TRUE(pair.a.line->sent.empty());
}
