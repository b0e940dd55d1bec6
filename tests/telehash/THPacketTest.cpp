/*
 * Checks the packet wire format, which is a two-byte big-endian header length, then the header,
 * then the body. Hex text is turned into bytes, THPacket::packetData parses or refuses them, and
 * encode writes them back; each step logs to an in-memory sink that the tests search for the
 * reason of a refusal. The hex helpers these tests rely on and the logger's level filter are
 * checked at the end.
 */
#include "THHex.h"
#include "THPacket.h"
#include "log/CLCLogger.h"
#include "log/THMemoryLogSink.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase
{
    // Becomes part of the generated test name, so gtest needs it to be unique and made of letters,
    // digits or underscores.
    const char* name;
    const char* hex;
    bool parses;
    const char* logged; // expected log fragment, or nullptr
};

class THPacketParseTest : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(THPacketParseTest, ParsesOrRefusesWithItsLogLine)
{
    const ParseCase& c = GetParam();
    // Declared before the logger that is built on it, so it is destroyed after it.
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    THBytes data = dataFromHexString(c.hex);
    auto packet = THPacket::packetData(logger, data);
    EXPECT_EQ(packet.has_value(), c.parses);
    if (c.logged) {
        EXPECT_TRUE(sink.contains(c.logged)) << "expected log: " << c.logged;
    } else {
        // A packet that parses must log nothing at all, so a new log line on the success path
        // would fail these rows.
        EXPECT_TRUE(sink.lines().empty());
    }
}

// The first two bytes state the header length: "000501020304" claims 5 bytes where 4 follow, and
// "ffff7b7d" claims 65535 where 2 follow. No bytes and a bare zero length are both treated as a
// poke, but a zero length with a body parses. A one-byte header is accepted without being JSON,
// while longer ones must hold a JSON object.
INSTANTIATE_TEST_SUITE_P(Table, THPacketParseTest,
    ::testing::Values(ParseCase {"empty", "", false, "ignoring a poke packet"},
        ParseCase {"poke", "0000", false, "ignoring a poke packet"},
        ParseCase {"singleByte", "00", false, "Invalid JSON header length"},
        ParseCase {"lengthPastEnd", "000501020304", false, "Invalid JSON header length"},
        ParseCase {"hugeLength", "ffff7b7d", false, "Invalid JSON header length"},
        ParseCase {"array", "00055b312c325d", false, "Something went wrong parsing"},
        ParseCase {"brokenJson", "00037b2261", false, "Something went wrong parsing"},
        ParseCase {"string", "0003223122", false, "Something went wrong parsing"},
        ParseCase {"invalidUtf8", "00057b2280227d", false, "Something went wrong parsing"},
        ParseCase {"nulInHeader", "00047b7d0078", false, "Something went wrong parsing"},
        ParseCase {"emptyObject", "00027b7d", true, nullptr},
        ParseCase {"open", "00012a0102", true, nullptr},
        ParseCase {"lineId", "0000aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The single header byte is kept as the first byte of the body, so the body has 3 bytes while
// jsonLength() stays 1. Encoding has to write that 1 back; deriving the length from the missing
// JSON would give 0 and change the packet.
TEST(THPacket, OpenKeepsCipherSetByteInBody)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    auto packet = THPacket::packetData(logger, dataFromHexString("00012a0102"));
    ASSERT_TRUE(packet);
    EXPECT_FALSE(packet->hasJson());
    EXPECT_EQ(packet->jsonLength(), 1);
    EXPECT_EQ(hexString(packet->body()), "2a0102");
    EXPECT_EQ(hexString(*packet->encode(logger)), "00012a0102");
}

TEST(THPacket, EmptyPacketEncodesToTwoZeroBytes)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    // These are the same two bytes the parser ignores as a poke, so an empty packet does not
    // survive a round trip.
    EXPECT_EQ(hexString(*THPacket().encode(logger)), "0000");
}

TEST(THPacket, RoundTripKeepsHeaderBodyAndLength)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    THPacket packet(nlohmann::json {{"c", 1}, {"type", "link"}, {"seed", true}});
    // The zero in the middle shows that the body is carried by length and not cut at a NUL.
    packet.setBody({0xab, 0x00, 0xff});
    auto bytes = packet.encode(logger);
    ASSERT_TRUE(bytes);
    auto parsed = THPacket::packetData(logger, *bytes);
    ASSERT_TRUE(parsed);
    // The 1 given as an int is signed here and unsigned once parsed; nlohmann compares the two by
    // value, so they are equal.
    EXPECT_EQ(parsed->json(), packet.json());
    EXPECT_EQ(parsed->body(), packet.body());
    // What remains after the 2 length bytes and the 3 body bytes is the header.
    EXPECT_EQ(parsed->jsonLength(), bytes->size() - 2 - 3);
}

TEST(THPacket, ReencodingAParsedPacketKeepsTheLengthHonest)
{
    // A peer's header with spaces re-encodes compactly; the length field must
    // follow the bytes actually written.
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    // The first packet states 0x000b, or 11, header bytes, and keeps a two-byte body; the second
    // has an empty object, which is dropped on encoding.
    for (const char* hex : {"000b7b20226122203a2031207d7a7a", "00027b7d6162"}) {
        auto parsed = THPacket::packetData(logger, dataFromHexString(hex));
        ASSERT_TRUE(parsed) << hex;
        auto bytes = parsed->encode(logger);
        ASSERT_TRUE(bytes);
        std::size_t length = (std::size_t((*bytes)[0]) << 8) | (*bytes)[1];
        // A length reaching past the end would make the parser refuse the packet, so this is
        // checked before reading it again.
        ASSERT_LE(length + 2, bytes->size()) << hex;
        auto again = THPacket::packetData(logger, *bytes);
        if (parsed->json().empty()) {
            // An empty header writes nothing: the body stands alone.
            EXPECT_EQ(length, 0u);
        } else {
            ASSERT_TRUE(again);
            EXPECT_EQ(again->json(), parsed->json());
        }
        // With an empty header the second parse is not required to succeed, but if it does, the
        // body must be unchanged.
        if (again) {
            EXPECT_EQ(again->body(), parsed->body());
        }
    }
}

TEST(THPacket, EncodeRefusesOversizedHeader)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    // The length field has two bytes and tops out at 65535, so a header of over 70000 bytes cannot
    // be described. encode must give no bytes instead of a wrapped length.
    THPacket packet(nlohmann::json {{"big", std::string(70000, 'x')}});
    EXPECT_FALSE(packet.encode(logger));
    EXPECT_TRUE(sink.contains("Refusing to encode"));
}

TEST(THHex, ConvertsBothWaysAndToleratesJunk)
{
    const THBytes bytes {0x00, 0xab};
    EXPECT_EQ(hexString(bytes), "00ab");
    EXPECT_EQ(dataFromHexString("00AB"), bytes);
    EXPECT_EQ(dataFromHexString("00ab"), bytes);
    EXPECT_EQ(hexString({}), "");
    // Digits are taken in pairs and a lone one counts as the low half, so "a" is 0x0a. A bad
    // character ends its pair: "1g" gives 0x01, not 0x10, and "zz" gives 0x00 while the pair after
    // it is still read.
    EXPECT_EQ(dataFromHexString("a"), THBytes {0x0a});
    EXPECT_EQ(dataFromHexString("1g"), THBytes {0x01});
    EXPECT_EQ(dataFromHexString("zz01"), (THBytes {0x00, 0x01}));
}

TEST(CLCLogger, FilterGatesFormatting)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    logger.setFilter(CLCLevel::Info);
    int calls = 0;
    // Counts how often the text is built; the one call sits behind passes(), so the count must end
    // at 1.
    auto describe = [&calls]() {
        ++calls;
        return std::string("x");
    };
    // A filtered line is never formatted: its arguments are not even built
    // when callers wrap costly text in a check.
    CLCLog(logger, CLCLevel::Debug, "debug {}", 1);
    EXPECT_TRUE(sink.lines().empty());
    if (logger.passes(CLCLevel::Info)) {
        CLCLog(logger, CLCLevel::Info, "info {}", describe());
    }
    EXPECT_EQ(calls, 1);
    // Stops here if the line is missing, since the next check indexes it.
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0].text, "info x");
}

} // namespace
