/*
 * Feeds inner packets to the streaming reader piece by piece and compares the outcome with
 * ZLPacket::decode on the same bytes. The reader takes in the length and the JSON first, then
 * hands body bytes back from feed as they come, so the caller gathers the body. Both decoders must
 * agree on what is valid, but they differ on short input: the reader keeps waiting, while decode
 * refuses.
 */
#include "protocol/ZLStreamingPacketReader.h"

#include "protocol/ZLPacket.h"

#include <gtest/gtest.h>

namespace {

THBytes innerPacket(const std::string& json, const THBytes& body)
{
    THBytes bytes { static_cast<std::uint8_t>(json.size() >> 8), static_cast<std::uint8_t>(json.size() & 0xff) };
    bytes.insert(bytes.end(), json.begin(), json.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Feeds `bytes` in pieces of `piece` and gathers the body handed back.
THBytes readInPieces(ZLStreamingPacketReader& reader, const THBytes& bytes, std::size_t piece, std::size_t& peakHeld)
{
    THBytes body;
    // The piece size must be above zero or the loop would not advance; the last piece is cut to
    // what is left.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        auto out = reader.feed(THByteView(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        body.insert(body.end(), out.begin(), out.end());
        // Sampled after each feed, so it measures what the reader keeps between calls.
        peakHeld = std::max(peakHeld, reader.heldBytes());
    }
    return body;
}

} // namespace

TEST(ZLStreamingPacketReader, ReadsWhatTheWholePacketDecoderReadsInAnySplit)
{
    THBytes body(5000);
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<std::uint8_t>(i * 7);
    }
    // This text is 71 bytes, so with its prefix the body starts at byte 73; a first piece of 77
    // ends 4 bytes into the body.
    const std::string json = R"({"path":"/chat/x/attachments/a.bin","status":200,"content-length":5000})";
    const auto bytes = innerPacket(json, body);
    // Splits through the length, through the JSON and at its last byte.
    for (std::size_t piece : { 1u, 2u, 3u, 50u, 77u, 1000u, 100000u }) {
        SCOPED_TRACE(piece);
        ZLStreamingPacketReader reader;
        std::size_t peak = 0;
        auto got = readInPieces(reader, bytes, piece, peak);
        ASSERT_EQ(reader.state(), ZLStreamingPacketReader::State::Body);
        EXPECT_EQ(got, body);
        EXPECT_EQ(reader.bodyBytes(), body.size());
        EXPECT_EQ(reader.json()["status"], 200);
        EXPECT_LE(peak, json.size()) << "only the JSON part is ever held";

        ZLPacket whole;
        whole.innerPacket() = bytes;
        ASSERT_TRUE(whole.decode());
        EXPECT_EQ(whole.json(), reader.json());
    }
}

TEST(ZLStreamingPacketReader, RefusesWhatTheWholePacketDecoderRefuses)
{
    struct Case
    {
        const char* what;
        THBytes bytes;
        ZLStreamingPacketReader::State state;
    };
    // Failed means the JSON part arrived whole and was bad. The last two cases end too early to
    // judge, so the reader stays in Header: one declares 40 bytes and brings 2.
    const Case cases[] = {
        { "JSON is an array", innerPacket("[1,2]", { 1, 2 }), ZLStreamingPacketReader::State::Failed },
        { "JSON does not parse", innerPacket("{\"a\":", { 1 }), ZLStreamingPacketReader::State::Failed },
        { "empty JSON part", innerPacket("", { 1, 2 }), ZLStreamingPacketReader::State::Failed },
        { "shorter than its JSON length", THBytes { 0, 40, '{', '}' }, ZLStreamingPacketReader::State::Header },
        { "one byte", THBytes { 0 }, ZLStreamingPacketReader::State::Header },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZLStreamingPacketReader reader;
        std::size_t peak = 0;
        // Feeding single bytes also sends the body bytes after the failure, and they must not come
        // out.
        auto got = readInPieces(reader, c.bytes, 1, peak);
        EXPECT_EQ(reader.state(), c.state);
        EXPECT_TRUE(got.empty()) << "no body bytes pass before a good JSON part";
        ZLPacket whole;
        whole.innerPacket() = c.bytes;
        EXPECT_FALSE(whole.decode());
        // After a failure nothing more comes out.
        EXPECT_TRUE(reader.feed(THBytes { 1, 2, 3 }).empty() || c.state != ZLStreamingPacketReader::State::Failed);
    }
}
