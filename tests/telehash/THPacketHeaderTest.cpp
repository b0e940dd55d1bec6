/*
 * Checks a packet header against nlohmann::json, which serves as the reference for both reading
 * and writing. Text goes in through readFlat or fields go in through set, and the result must
 * match what a JSON object given the same fields reads back and dumps. The header has two storage
 * forms, compact inline text and a JSON object, and the tests push it from one to the other by
 * size, by field count, by awkward keys and by calling json(). The order of checks matters, since
 * written() has to look at the inline form before json() is asked for.
 */
#include "THPacketHeader.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An empty or absent header appends nothing, so this returns "" and not "{}".
std::string written(const THPacketHeader& header)
{
    THBytes out;
    header.appendTo(out);
    return thString(out);
}

// A refused text fails the expectation but does not stop the test; the default header stands in so
// that nothing dereferences an empty result.
THPacketHeader read(const std::string& text)
{
    auto header = THPacketHeader::readFlat(thBytes(text));
    EXPECT_TRUE(header) << text;
    return header ? *header : THPacketHeader();
}

// Every field read from a header, as it reads from the JSON object the
// general reader makes of the same text.
void expectReadsAsJson(const THPacketHeader& header, const nlohmann::json& expected, const std::string& what)
{
    // The size check covers fields the key list below does not probe, such as "a" and "b" in the
    // seven-field text.
    EXPECT_EQ(header.size(), expected.size()) << what;
    // "n" is in none of the headers compared here, so it exercises the absent case for each
    // reader; "none" holds null, which must count as contained yet give no value of any type.
    for (const char* key : { "c", "seq", "ack", "miss", "type", "end", "err", "none", "n" }) {
        auto found = expected.find(key);
        bool has = found != expected.end();
        EXPECT_EQ(header.contains(key), has) << what << " " << key;
        // These stay empty unless the JSON type matches, so the comparisons below also require
        // each typed reader to give nothing for a field of another type.
        std::optional<std::uint64_t> number;
        std::optional<std::string> text;
        if (has && found->is_number_unsigned()) {
            number = found->get<std::uint64_t>();
        }
        if (has && found->is_string()) {
            text = found->get<std::string>();
        }
        EXPECT_EQ(header.unsignedValue(key), number) << what << " " << key;
        EXPECT_EQ(header.stringValue(key), text) << what << " " << key;
        EXPECT_EQ(header.isTrue(key), has && found->is_boolean() && found->get<bool>()) << what << " " << key;
        std::size_t length = 0;
        // At most two values are asked for, while length must still report the full count:
        // [4,5,18446744073709551] gives {4,5} with length 3. An empty list is a value with length
        // 0, which is different from no list.
        auto list = header.unsignedList(key, 2, length);
        EXPECT_EQ(list.has_value(), has && found->is_array()) << what << " " << key;
        if (list) {
            EXPECT_EQ(length, found->size()) << what << " " << key;
            std::vector<std::uint64_t> firstTwo;
            for (std::size_t i = 0; i < std::min<std::size_t>(2, found->size()); ++i) {
                firstTwo.push_back((*found)[i].get<std::uint64_t>());
            }
            EXPECT_EQ(*list, firstTwo) << what << " " << key;
        }
    }
}

TEST(THPacketHeader, FlatTextReadsAndWritesAsTheGeneralJsonReaderAndWriter)
{
    const std::vector<std::string> texts {
        R"({})",
        R"({"c":3,"seq":7,"ack":6})",
        R"({"seq":0,"c":1,"type":"thread","end":true})",
        R"({"c":9,"miss":[4,5,18446744073709551],"ack":3})",
        R"({"c":9,"miss":[],"err":"gone away","end":false,"none":null})",
        // Too long or too many fields to keep inline: held as an object.
        R"({"c":1,"type":"a-rather-long-channel-type-name-that-will-not-fit-inline"})",
        R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})",
    };
    for (const auto& text : texts) {
        auto expected = nlohmann::json::parse(text);
        THPacketHeader header = read(text);
        expectReadsAsJson(header, expected, text);
        // dump() puts keys in sorted order, so a header read as seq, c, type, end must be written
        // as c, end, seq, type. The empty object is the one exception to matching dump(), as it
        // writes no bytes.
        EXPECT_EQ(written(header), expected.empty() ? "" : expected.dump()) << text;
        EXPECT_EQ(header.json(), expected) << text;
        EXPECT_EQ(header.json().dump(), expected.dump()) << text; // unsigned stays unsigned
        // The same readers are run again after json() has been called, so both storage forms must
        // answer alike.
        expectReadsAsJson(header, expected, text + " (as an object)");
    }
}

TEST(THPacketHeader, TextOutsideTheFlatFormIsLeftToTheGeneralReader)
{
    // Refusal covers valid JSON in a form the flat reader does not take (spaces, escapes, nesting,
    // 17 fields) as well as broken text. 12345678901234567890 would still fit in 64 bits, yet its
    // 20 digits are refused. The last two literals join into one text.
    for (const char* text : { R"({ "c":1})", R"({"c":-1})", R"({"c":1.5})", R"({"c":01})", R"({"t":"\u0041"})",
             R"({"c":{"d":1}})", R"({"c":1,"c":2})", R"({"c":12345678901234567890})", R"({"c":1)", R"([1])",
             R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,)"
             R"("o":15,"p":16,"q":17})" }) {
        EXPECT_FALSE(THPacketHeader::readFlat(thBytes(text))) << text;
    }
}

TEST(THPacketHeader, FieldsSetInPlaceWriteWhatAJsonObjectWouldHold)
{
    // A channel re-stamps the same packet on every resend: "c", "ack" and
    // "miss" change, "seq" stays. The text must stay exact through the
    // replacements and the reclaiming of space they need.
    THPacketHeader header;
    nlohmann::json expected = nlohmann::json::object();
    header.set("seq", std::uint64_t { 41 });
    // The u suffix matters: a plain int would be stored as signed, and expectReadsAsJson would
    // then expect no unsigned value.
    expected["seq"] = 41u;
    for (std::uint64_t round = 0; round < 40; ++round) {
        header.set("c", std::uint64_t { 7 });
        // The digits grow from "0" in round 0 to "39000117" in round 39, so a replacement cannot
        // count on the old value's width.
        header.set("ack", round * 1000003);
        expected["c"] = 7u;
        expected["ack"] = round * 1000003;
        std::vector<std::uint64_t> miss;
        // The list cycles through 0 to 3 entries: round 1 gives [1], round 7 gives [7,8,9], round
        // 8 none.
        for (std::uint64_t i = 0; i < round % 4; ++i) {
            miss.push_back(round + i);
        }
        if (miss.empty()) {
            // Round 0 erases a field that was never set, which must leave the header as it was.
            header.erase("miss");
            expected.erase("miss");
        } else {
            header.set("miss", std::span<const std::uint64_t>(miss));
            expected["miss"] = miss;
        }
        // Each round builds on the last one's header, so the first mismatch ends the test instead
        // of repeating itself. Round 1 must read {"ack":1000003,"c":7,"miss":[1],"seq":41}, sorted
        // although "seq" was set first.
        ASSERT_EQ(written(header), expected.dump()) << round;
        expectReadsAsJson(header, expected, "round " + std::to_string(round));
    }
    header.set("end", true);
    expected["end"] = true;
    EXPECT_EQ(written(header), expected.dump());
    EXPECT_EQ(header.json(), expected);
}

TEST(THPacketHeader, WhatDoesNotFitInlineMovesToAnObjectWithoutLosingFields)
{
    struct Case
    {
        const char* name;
        // Must make the same change to both arguments, because the JSON object is what the header
        // is then judged by.
        void (*grow)(THPacketHeader&, nlohmann::json&);
    };
    const Case cases[] {
        { "long list",
            [](THPacketHeader& header, nlohmann::json& expected) {
                // Forty six-digit numbers with their commas and brackets make 281 characters of
                // text.
                std::vector<std::uint64_t> miss;
                for (std::uint64_t i = 0; i < 40; ++i) {
                    miss.push_back(100000 + i);
                }
                header.set("miss", std::span<const std::uint64_t>(miss));
                expected["miss"] = miss;
            } },
        { "many fields",
            [](THPacketHeader& header, nlohmann::json& expected) {
                // With "c" and "seq" already there, this makes ten fields.
                for (std::uint64_t i = 0; i < 8; ++i) {
                    std::string key = "k" + std::to_string(i);
                    header.set(key, i);
                    expected[key] = i;
                }
            } },
        { "key needing escapes",
            [](THPacketHeader& header, nlohmann::json& expected) {
                header.set("quote\"d", true);
                expected["quote\"d"] = true;
            } },
    };
    for (const auto& c : cases) {
        THPacketHeader header;
        header.set("c", std::uint64_t { 5 });
        header.set("seq", std::uint64_t { 6 });
        nlohmann::json expected { { "c", 5u }, { "seq", 6u } };
        c.grow(header, expected);
        // The text is compared before json() is called, so it shows the state grow() itself left
        // behind.
        EXPECT_EQ(written(header), expected.dump()) << c.name;
        EXPECT_EQ(header.json(), expected) << c.name;
        // And it goes on taking fields as an object.
        header.set("ack", std::uint64_t { 4 });
        expected["ack"] = 4u;
        EXPECT_EQ(written(header), expected.dump()) << c.name;
    }
}

TEST(THPacketHeader, AskedForAsAnObjectItStaysOne)
{
    THPacketHeader header = read(R"({"c":3,"seq":7})");
    // json() hands out a reference to the live object, so a field added through it must survive
    // the set() below and appear in the written text.
    header.json()["type"] = "chat";
    header.set("ack", std::uint64_t { 2 });
    EXPECT_EQ(written(header), R"({"ack":2,"c":3,"seq":7,"type":"chat"})");
    EXPECT_EQ(header.stringValue("type"), "chat");

    // An object that is not one (set by a caller) takes fields as a new object.
    THPacketHeader odd(nlohmann::json(5));
    EXPECT_EQ(written(odd), "");
    // The number 5 cannot hold fields, so it is dropped and the new object contains only "c".
    odd.set("c", std::uint64_t { 1 });
    EXPECT_EQ(written(odd), R"({"c":1})");
}

TEST(THPacketHeader, AnAbsentHeaderReadsEmptyAndBecomesPresentWhenWritten)
{
    THPacketHeader header = THPacketHeader::absent();
    EXPECT_FALSE(header.present());
    EXPECT_TRUE(header.empty());
    EXPECT_FALSE(header.contains("c"));
    // Reading through a const reference must yield an empty object without turning the absent
    // header into a present one.
    const THPacketHeader& view = header;
    EXPECT_EQ(view.json(), nlohmann::json::object());
    EXPECT_FALSE(header.present());
    header.set("c", std::uint64_t { 1 });
    EXPECT_TRUE(header.present());
    EXPECT_EQ(written(header), R"({"c":1})");

    // nullopt takes the header back to absent and drops the "c" set above, whereas an empty object
    // would count as present.
    header.setJson(std::nullopt);
    EXPECT_FALSE(header.present());
    EXPECT_EQ(written(header), "");
}

TEST(THPacketHeader, CopiesAreIndependentAndWhatIsMovedFromIsEmpty)
{
    // The first pass copies and moves the header as read, the second after json() has made it an
    // object.
    for (bool asObject : { false, true }) {
        THPacketHeader original = read(R"({"c":3,"seq":7})");
        if (asObject) {
            original.json()["type"] = "chat";
        }
        THPacketHeader copy = original;
        copy.set("seq", std::uint64_t { 8 });
        EXPECT_EQ(original.unsignedValue("seq"), 7u) << asObject;
        EXPECT_EQ(copy.unsignedValue("seq"), 8u) << asObject;

        // The move comes after the copy checks because it empties original.
        THPacketHeader moved = std::move(original);
        EXPECT_EQ(moved.unsignedValue("c"), 3u) << asObject;
        // Still usable: an empty object.
        EXPECT_TRUE(original.present()) << asObject; // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(original.json(), nlohmann::json::object()) << asObject;
        EXPECT_EQ(written(original), "") << asObject;
    }
}

} // namespace
