/*
 * Checks how fields of a JSON command are read as text or as lists of text, required or optional.
 * A reader is made for one command and its name; a read that fails returns no value and leaves a
 * message naming the command, the field and what it must be. The tests cover wrong types, missing
 * fields, values refused by a caller's check, and which message stays when several reads fail.
 */
#include "ZNCommandField.h"

#include <gtest/gtest.h>

namespace {

// The caller's own check, run on a text or on the items of a list: "abc" with three bytes passes,
// "abcd" is refused.
bool shortText(const std::string& value)
{
    return value.size() <= 3;
}

} // namespace

TEST(ZNCommandField, WrongTypesMissingFieldsAndRefusedValuesFailWithTheField)
{
    using json = nlohmann::json;
    struct Case
    {
        const char* what;
        json command;
        bool listField;
        bool optional;
        // Empty: the read succeeds.
        const char* error;
    };
    // The message is put together from the command name "say", the field "f" and the wording
    // "short" given to the read. It is the same whether the field is missing, of the wrong type or
    // refused.
    const char* textError = "say: \"f\" must be short";
    std::vector<Case> cases {
        { "text", json { { "f", "abc" } }, false, false, "" },
        { "missing text", json::object(), false, false, textError },
        { "number for text", json { { "f", 5 } }, false, false, textError },
        { "null for text", json { { "f", nullptr } }, false, false, textError },
        { "array for text", json { { "f", json::array({ "a" }) } }, false, false, textError },
        { "refused text", json { { "f", "abcd" } }, false, false, textError },
        { "absent optional text", json::object(), false, true, "" },
        { "present optional text checked", json { { "f", "abcd" } }, false, true, textError },
        { "optional text of another type", json { { "f", false } }, false, true, textError },
        { "list", json { { "f", json::array({ "a", "b" }) } }, true, false, "" },
        { "missing list", json::object(), true, false, textError },
        { "text for list", json { { "f", "a" } }, true, false, textError },
        { "number in list", json { { "f", json::array({ "a", 1 }) } }, true, false, textError },
        { "refused item", json { { "f", json::array({ "a", "abcd" }) } }, true, false, textError },
        { "too many items", json { { "f", json::array({ "a", "b", "c" }) } }, true, false, textError },
        { "absent optional list", json::object(), true, true, "" },
        { "object for optional list", json { { "f", json::object() } }, true, true, textError },
    };
    for (const auto& c : cases) {
        ZNCommandField fields(c.command, "say");
        bool read = false;
        if (c.listField) {
            // The 2 is the largest number of items allowed, so a list of three fails even though
            // each item is short enough.
            auto value = c.optional ? fields.optionalTexts("f", "short", 2, shortText)
                                    : fields.texts("f", "short", 2, shortText);
            read = value.has_value();
        } else {
            auto value
                = c.optional ? fields.optionalText("f", "short", shortText) : fields.text("f", "short", shortText);
            // An absent optional text is a success without a value, so the missing field has to be
            // looked at too. An optional list needs no such case: it gives a value even when the
            // field is absent.
            read = value.has_value() || (c.optional && !c.command.contains("f"));
        }
        EXPECT_EQ(fields.error(), c.error) << c.what;
        // The returned value and the error must agree: a row succeeds exactly when its error text
        // is empty.
        EXPECT_EQ(read, std::string(c.error).empty()) << c.what;
    }
}

TEST(ZNCommandField, TheFirstFailureIsKept)
{
    // Both fields are numbers, so both reads fail. The second must not overwrite the message of
    // the first, which is the one closest to the cause.
    nlohmann::json command { { "a", 1 }, { "b", 2 } };
    ZNCommandField fields(command, "chat");
    fields.text("a", "the first");
    fields.text("b", "the second");
    EXPECT_EQ(fields.error(), "chat: \"a\" must be the first");
}
