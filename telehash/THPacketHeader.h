#pragma once

#include "runtime/THBytes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A packet's JSON header.
//
// Almost every packet on a busy line is a channel packet with a small flat
// header, e.g. {"ack":6,"c":3,"seq":7}. Building, searching and freeing a
// JSON object for it cost more than the rest of the channel's work on the
// packet, so such a header is kept as its own text inside this object:
// fields are read and written in place, without allocating, and the text is
// written out in the order the general JSON writer would use.
//
// Anything that does not fit that form (nesting, escapes, more fields or
// text than there is room for), and any header once it has been asked for as
// a JSON object, is held as a JSON object from then on. Both forms read the
// same: what a field reads as never depends on which form holds it.
class THPacketHeader
{
public:
    // Room kept inline for a flat header's text and its fields.
    static constexpr std::size_t kInlineText = 64;
    static constexpr std::size_t kInlineFields = 6;

    // An empty object.
    THPacketHeader() = default;
    // A header held as `json` (expected to be an object).
    explicit THPacketHeader(nlohmann::json json);
    THPacketHeader(const THPacketHeader& other);
    THPacketHeader& operator=(const THPacketHeader& other);
    // A header moved from is left an empty object.
    THPacketHeader(THPacketHeader&& other) noexcept;
    THPacketHeader& operator=(THPacketHeader&& other) noexcept;
    ~THPacketHeader() = default;

    // No header at all (a line packet, an open).
    static THPacketHeader absent();

    // Reads header text of the flat form: a JSON object of plain-ASCII keys
    // and texts without escapes, non-negative integers without sign,
    // fraction or exponent, booleans, null and lists of such integers, with
    // no whitespace and no repeated key. Nothing for any other text; the
    // general JSON reader decides about that.
    static std::optional<THPacketHeader> readFlat(THByteView text);

    bool present() const { return m_form != Form::Absent; }

    // The header as a JSON object. An absent header reads as an empty
    // object; writing to it makes it present.
    nlohmann::json& json();
    const nlohmann::json& json() const;
    void setJson(std::optional<nlohmann::json> json);

    // What `json().size()` and `json().empty()` say, without building it.
    std::size_t size() const;
    bool empty() const { return size() == 0; }

    bool contains(std::string_view key) const;
    // A non-negative integer field.
    std::optional<std::uint64_t> unsignedValue(std::string_view key) const;
    // A text field.
    std::optional<std::string> stringValue(std::string_view key) const;
    // A field that is the boolean true.
    bool isTrue(std::string_view key) const;
    // A list field: nothing when `key` is absent or not a list; else its
    // first `limit` entries that are non-negative integers (others are
    // skipped), with the list's full length in `length`.
    std::optional<std::vector<std::uint64_t>> unsignedList(
        std::string_view key, std::size_t limit, std::size_t& length) const;

    // The same reads from a JSON object (anything else has no fields).
    static std::optional<std::uint64_t> unsignedIn(const nlohmann::json& object, std::string_view key);
    static std::optional<std::string> stringIn(const nlohmann::json& object, std::string_view key);
    static bool isTrueIn(const nlohmann::json& object, std::string_view key);

    // Setting a field of an absent header makes it present.
    void set(std::string_view key, std::uint64_t value);
    void set(std::string_view key, bool value);
    void set(std::string_view key, std::span<const std::uint64_t> list);
    void erase(std::string_view key);

    // Appends the compact JSON text, as the general writer makes it (keys in
    // byte order). Invalid UTF-8 in texts of a JSON-object header is
    // replaced rather than refused.
    void appendTo(THBytes& out) const;

private:
    enum class Form : std::uint8_t
    {
        Absent,
        Flat,
        Json,
    };

    // Offsets into m_text. A text value keeps its quotes, a list its
    // brackets, so the value's text is written out as it stands.
    struct Field
    {
        std::uint8_t keyAt;
        std::uint8_t keyLength;
        std::uint8_t valueAt;
        std::uint8_t valueLength;
    };

    std::string_view keyOf(const Field& field) const;
    std::string_view valueOf(const Field& field) const;
    const Field* findFlat(std::string_view key) const;
    const nlohmann::json* findJson(std::string_view key) const;

    // Replaces (or adds) a field with value text `value`; false when it does
    // not fit, with the header unchanged.
    bool setFlat(std::string_view key, std::string_view value);
    void eraseFlat(std::string_view key);
    // Moves the live fields' text to the front of m_text.
    void compact();
    // Whether fields go into the flat form (an absent header starts one).
    bool takesFlatFields();
    // json(), made an object if it holds anything else.
    nlohmann::json& jsonObject();
    // Turns the flat form into a JSON object, for good.
    void toJson() const;

    mutable Form m_form = Form::Flat;
    std::uint8_t m_fieldCount = 0;
    std::uint8_t m_textSize = 0;
    std::array<Field, kInlineFields> m_fields {};
    std::array<char, kInlineText> m_text {};
    // Set exactly when the header is held as a JSON object. Behind a pointer:
    // a packet with a flat header (nearly all) then neither builds nor
    // destroys a JSON value at all.
    mutable std::unique_ptr<nlohmann::json> m_json;
};
