/*
 * Reads, edits and writes a packet's header in one of three states named by m_form: no header, a
 * short flat text with an offset table, or a heap-held JSON object. Incoming text runs through the
 * scanner in readFlat, which keeps the spans it found inline or, when they exceed the inline room,
 * builds the JSON object from them directly. The setters try the flat text first and fall back to
 * jsonObject(), which moves the header to the JSON form; from there, setJson or assigning another
 * header is what changes the form again. The getters branch on m_form and give the same answer for
 * either form. appendTo produces sorted compact text from both, by its own assembly for flat
 * fields and by the stack writer or the library's dump for a JSON object.
 */
#include "THPacketHeader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

// The const json() hands this shared object out for an absent header, so that reading one neither
// allocates nor makes it present.
const nlohmann::json& emptyObject()
{
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

// The view borrows the bytes, so it must not outlive the buffer behind them.
std::string_view textOf(THByteView bytes)
{
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Printable ASCII without quote or backslash: written as it stands by the
// general writer too.
bool isPlainChar(char c)
{
    // Bytes from 0x80 up are refused whether char is signed or not: they compare either below 0x20
    // or above 0x7e.
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

bool isPlainText(std::string_view text)
{
    for (char c : text) {
        if (!isPlainChar(c)) {
            return false;
        }
    }
    return true;
}

// Keys are a few characters long: comparing them in line is several times
// cheaper than a call to memcmp, and headers are searched many times a packet.
bool sameKey(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Digits of a number the flat form holds (at most 20, always in range).
std::uint64_t digitsValue(std::string_view digits)
{
    std::uint64_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Writes `value` in decimal at `to` (room for 20 digits); the number of
// characters written.
std::size_t writeDigits(std::uint64_t value, char* to)
{
    char reversed[20];
    std::size_t count = 0;
    // Runs at least once so that 0 is written as "0". Digits come out lowest first: 305 is
    // collected as 5, 0, 3 and then copied back to front.
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (std::size_t i = 0; i < count; ++i) {
        to[i] = reversed[count - 1 - i];
    }
    return count;
}

// The comma-separated entries of a list value's text, brackets included.
template <typename Visit> void forEachListEntry(std::string_view list, Visit visit)
{
    // Expects text the scanner or the list setter has produced and checks nothing itself. "[4,7]"
    // becomes "4,7" and visits 4, then 7; "[]" leaves nothing and visits no entry.
    std::string_view inner = list.substr(1, list.size() - 2);
    while (!inner.empty()) {
        auto comma = inner.find(',');
        visit(digitsValue(inner.substr(0, comma)));
        if (comma == std::string_view::npos) {
            break;
        }
        inner.remove_prefix(comma + 1);
    }
}

// A flat-form value's text as JSON: what the general reader makes of it.
nlohmann::json valueJson(std::string_view value)
{
    // The first character settles the type, because the flat form admits just one kind of value
    // for each. A value's text is never empty, so front() is valid here.
    switch (value.front()) {
    case '"':
        return std::string(value.substr(1, value.size() - 2));
    case '[': {
        nlohmann::json list = nlohmann::json::array();
        auto& items = list.get_ref<nlohmann::json::array_t&>();
        forEachListEntry(value, [&items](std::uint64_t entry) { items.emplace_back(entry); });
        return list;
    }
    case 't':
        return true;
    case 'f':
        return false;
    case 'n':
        return nullptr;
    default:
        return digitsValue(value);
    }
}

// Finds the fields of flat-form header text (see readFlat) without building
// anything. Anything outside the form (whitespace, nesting, escapes,
// non-ASCII or control characters, signs, fractions, exponents, numbers of 20
// digits, repeated keys, more than kMaxFields fields) is refused.
class THFlatHeaderScanner
{
public:
    static constexpr std::size_t kMaxFields = 16;

    struct Span
    {
        std::size_t keyAt;
        std::size_t keyLength;
        std::size_t valueAt;
        std::size_t valueLength;
    };

    explicit THFlatHeaderScanner(std::string_view text)
        : m_text(text)
    {
    }

    // Walks the text once, left to right, with m_at as the cursor shared by all the take and read
    // helpers. A false result can leave the cursor and some spans half way, so spans() has meaning
    // only after success. A trailing comma as in {"a":1,} fails because the loop then demands
    // another key.
    bool scan()
    {
        if (!take('{')) {
            return false;
        }
        if (!take('}')) {
            do {
                Span span;
                if (m_count == kMaxFields || !readString(span.keyAt, span.keyLength) || !take(':')) {
                    return false;
                }
                // Taken before the value is read, so the span covers a text's quotes and a list's
                // brackets. For {"c":3} the key is at 2 with length 1 and the value at 5 with
                // length 1.
                span.valueAt = m_at;
                if (!readValue()) {
                    return false;
                }
                span.valueLength = m_at - span.valueAt;
                std::string_view key(m_text.data() + span.keyAt, span.keyLength);
                // A repeated key refuses the whole text, so later lookups can stop at the first
                // match.
                for (std::size_t i = 0; i < m_count; ++i) {
                    if (sameKey(std::string_view(m_text.data() + m_spans[i].keyAt, m_spans[i].keyLength), key)) {
                        return false;
                    }
                }
                m_spans[m_count++] = span;
            } while (take(','));
            if (!take('}')) {
                return false;
            }
        }
        // Bytes after the closing brace make the text invalid for this form.
        return m_at == m_text.size();
    }

    std::span<const Span> spans() const { return std::span<const Span>(m_spans.data(), m_count); }

private:
    bool take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool takeWord(std::string_view word)
    {
        // m_at never passes the end of the text, so the subtraction cannot wrap. What follows the
        // word is left to the caller: "truex" passes here and fails at the next comma or brace.
        if (m_text.size() - m_at < word.size() || !sameKey(m_text.substr(m_at, word.size()), word)) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    // Printable ASCII only, no escapes; the span leaves out the quotes.
    bool readString(std::size_t& at, std::size_t& length)
    {
        if (!take('"')) {
            return false;
        }
        at = m_at;
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            if (c == '"') {
                length = m_at - at;
                ++m_at;
                return true;
            }
            if (!isPlainChar(c)) {
                return false;
            }
            ++m_at;
        }
        return false;
    }

    // A non-negative integer of at most 19 digits (always fits 64 bits),
    // without leading zeros, ended by a structural character.
    bool readUnsigned()
    {
        std::size_t start = m_at;
        while (m_at < m_text.size() && isDigit(m_text[m_at])) {
            ++m_at;
        }
        std::size_t digits = m_at - start;
        // Nineteen nines are still below the 64-bit maximum of 18446744073709551615, while some
        // 20-digit numbers are not, so the length alone rules out overflow. "0" passes and "07"
        // does not. A number that ends the text is refused too, since at least a closing brace
        // must follow.
        if (digits == 0 || digits > 19 || (digits > 1 && m_text[start] == '0') || m_at == m_text.size()) {
            return false;
        }
        char next = m_text[m_at];
        // Looks at the next character without consuming it, which is what turns away 1.5 and 1e3.
        // A bracket of the wrong kind, as in {"a":1], gets past this point and is refused by the
        // caller's take.
        return next == ',' || next == '}' || next == ']';
    }

    bool readValue()
    {
        if (m_at >= m_text.size()) {
            return false;
        }
        char c = m_text[m_at];
        if (isDigit(c)) {
            return readUnsigned();
        }
        if (c == '"') {
            // The inner span is thrown away: scan() records the value with its quotes from the
            // cursor positions before and after this call.
            std::size_t at = 0;
            std::size_t length = 0;
            return readString(at, length);
        }
        if (c == '[') {
            // Lists of sequence numbers ("miss").
            ++m_at;
            if (take(']')) {
                return true;
            }
            do {
                if (!readUnsigned()) {
                    return false;
                }
            } while (take(','));
            return take(']');
        }
        return takeWord("true") || takeWord("false") || takeWord("null");
    }

    std::string_view m_text;
    std::size_t m_at = 0;
    std::array<Span, kMaxFields> m_spans; // the first m_count are set
    std::size_t m_count = 0;
};

// A JSON-object header of the flat form written into this stack buffer,
// exactly as the general writer would in compact form, and reaching the
// packet in one insert: growing the packet a character at a time costs more
// than the writing. A header that does not fit goes to the general writer.
class THFlatHeaderWriter
{
public:
    // Every put method returns false when its text does not fit or has no flat form. What was
    // written up to then stays in the buffer, so after one failure the whole writer has to be
    // abandoned, as appendTo does.
    bool put(char c)
    {
        if (m_size == sizeof m_text) {
            return false;
        }
        m_text[m_size++] = c;
        return true;
    }

    bool put(std::string_view text)
    {
        if (sizeof m_text - m_size < text.size()) {
            return false;
        }
        std::memcpy(m_text + m_size, text.data(), text.size());
        m_size += text.size();
        return true;
    }

    bool putText(std::string_view text) { return put('"') && put(text) && put('"'); }

    bool putInteger(const nlohmann::json& number)
    {
        char* end = m_text + sizeof m_text;
        // Signed and unsigned numbers are kept apart because an unsigned value above the signed
        // 64-bit maximum would otherwise print as negative. to_chars reports an error instead of
        // writing past the end of the buffer.
        auto result = number.is_number_unsigned() ? std::to_chars(m_text + m_size, end, number.get<std::uint64_t>())
                                                  : std::to_chars(m_text + m_size, end, number.get<std::int64_t>());
        if (result.ec != std::errc()) {
            return false;
        }
        m_size = static_cast<std::size_t>(result.ptr - m_text);
        return true;
    }

    bool putValue(const nlohmann::json& value)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
            return putInteger(value);
        case nlohmann::json::value_t::boolean:
            return put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
        case nlohmann::json::value_t::null:
            return put(std::string_view("null"));
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // Text that would need escaping, or that holds non-ASCII bytes, is left to the general
            // writer.
            return isPlainText(text) && putText(text);
        }
        case nlohmann::json::value_t::array: {
            if (!put('[')) {
                return false;
            }
            bool first = true;
            for (const auto& item : value) {
                // Lists hold integers only, negative ones included; a nested list, text or
                // fraction sends the entire header to the general writer.
                if (!item.is_number_integer() || (!first && !put(',')) || !putInteger(item)) {
                    return false;
                }
                first = false;
            }
            return put(']');
        }
        default:
            return false;
        }
    }

    bool putHeader(const nlohmann::json& object)
    {
        if (!put('{')) {
            return false;
        }
        bool first = true;
        // The library's default object type is an ordered map, so plain iteration already gives
        // the keys in byte order. The argument must be an object, since get_ref throws for another
        // type; appendTo checks this first.
        for (const auto& [key, value] : object.get_ref<const nlohmann::json::object_t&>()) {
            if (!isPlainText(key) || (!first && !put(',')) || !putText(key) || !put(':') || !putValue(value)) {
                return false;
            }
            first = false;
        }
        return put('}');
    }

    std::string_view written() const { return std::string_view(m_text, m_size); }

private:
    char m_text[512];
    std::size_t m_size = 0;
};

} // namespace

THPacketHeader::THPacketHeader(nlohmann::json json)
    : m_form(Form::Json)
    , m_json(std::make_unique<nlohmann::json>(std::move(json)))
{
}

// Clones the JSON object, so that the two headers can be changed independently.
THPacketHeader::THPacketHeader(const THPacketHeader& other)
    : m_form(other.m_form)
    , m_fieldCount(other.m_fieldCount)
    , m_textSize(other.m_textSize)
    , m_fields(other.m_fields)
    , m_text(other.m_text)
    , m_json(other.m_json ? std::make_unique<nlohmann::json>(*other.m_json) : nullptr)
{
}

THPacketHeader& THPacketHeader::operator=(const THPacketHeader& other)
{
    // The copy is made in full before anything is assigned, so a failed allocation leaves this
    // header as it was.
    if (this != &other) {
        *this = THPacketHeader(other);
    }
    return *this;
}

THPacketHeader::THPacketHeader(THPacketHeader&& other) noexcept
    : m_form(other.m_form)
    , m_fieldCount(other.m_fieldCount)
    , m_textSize(other.m_textSize)
    , m_fields(other.m_fields)
    , m_text(other.m_text)
    , m_json(std::move(other.m_json))
{
    // m_json has just been moved out and is null, so the source must leave the Json form: the
    // methods for that form dereference the pointer without checking it.
    other.m_form = Form::Flat;
    other.m_fieldCount = 0;
    other.m_textSize = 0;
}

THPacketHeader& THPacketHeader::operator=(THPacketHeader&& other) noexcept
{
    if (this != &other) {
        m_form = other.m_form;
        m_fieldCount = other.m_fieldCount;
        m_textSize = other.m_textSize;
        m_fields = other.m_fields;
        m_text = other.m_text;
        m_json = std::move(other.m_json);
        other.m_form = Form::Flat;
        other.m_fieldCount = 0;
        other.m_textSize = 0;
    }
    return *this;
}

THPacketHeader THPacketHeader::absent()
{
    THPacketHeader header;
    header.m_form = Form::Absent;
    return header;
}

std::optional<THPacketHeader> THPacketHeader::readFlat(THByteView bytes)
{
    std::string_view text = textOf(bytes);
    THFlatHeaderScanner scanner(text);
    if (!scanner.scan()) {
        return std::nullopt;
    }
    auto spans = scanner.spans();
    // Checked before anything is narrowed: with at most 64 bytes of text, every offset and length
    // fits the 8-bit members of Field. Longer text, or 7 to 16 fields, still gains from the scan,
    // because the object is built from the spans without parsing again.
    if (text.size() > kInlineText || spans.size() > kInlineFields) {
        nlohmann::json object = nlohmann::json::object();
        auto& members = object.get_ref<nlohmann::json::object_t&>();
        for (const auto& span : spans) {
            members.emplace(std::string(text.substr(span.keyAt, span.keyLength)),
                valueJson(text.substr(span.valueAt, span.valueLength)));
        }
        return THPacketHeader(std::move(object));
    }
    THPacketHeader header;
    // The text is copied whole, punctuation included. The fields point past the punctuation, which
    // is dead space until compact() drops it.
    std::memcpy(header.m_text.data(), text.data(), text.size());
    header.m_textSize = static_cast<std::uint8_t>(text.size());
    for (const auto& span : spans) {
        header.m_fields[header.m_fieldCount++]
            = Field { static_cast<std::uint8_t>(span.keyAt), static_cast<std::uint8_t>(span.keyLength),
                  static_cast<std::uint8_t>(span.valueAt), static_cast<std::uint8_t>(span.valueLength) };
    }
    return header;
}

nlohmann::json& THPacketHeader::json()
{
    // The caller may write through the returned reference, so an absent header needs an object of
    // its own here, unlike in the const overload.
    if (m_form == Form::Absent) {
        m_form = Form::Json;
        m_json = std::make_unique<nlohmann::json>(nlohmann::json::object());
    } else if (m_form == Form::Flat) {
        toJson();
    }
    return *m_json;
}

const nlohmann::json& THPacketHeader::json() const
{
    if (m_form == Form::Absent) {
        return emptyObject();
    }
    // Even this const call changes how the header is held: toJson() assigns the mutable members.
    // Field pointers from findFlat no longer describe the header afterwards.
    if (m_form == Form::Flat) {
        toJson();
    }
    return *m_json;
}

nlohmann::json& THPacketHeader::jsonObject()
{
    auto& object = json();
    // A header can hold a JSON value that is not an object, and setting a key on a list or text
    // would throw. Such a value is discarded and replaced by an empty object.
    if (!object.is_object()) {
        object = nlohmann::json::object();
    }
    return object;
}

void THPacketHeader::setJson(std::optional<nlohmann::json> json)
{
    // Needed for the absent case: takesFlatFields() turns an absent header into a flat one without
    // clearing it. With a stale count, removing the header {"c":3} and then setting "seq" would
    // bring "c" back.
    m_fieldCount = 0;
    m_textSize = 0;
    if (json) {
        m_form = Form::Json;
        m_json = std::make_unique<nlohmann::json>(std::move(*json));
    } else {
        m_form = Form::Absent;
        m_json.reset();
    }
}

std::size_t THPacketHeader::size() const
{
    switch (m_form) {
    case Form::Absent:
        return 0;
    case Form::Flat:
        return m_fieldCount;
    case Form::Json:
        return m_json->size();
    }
    return 0;
}

std::string_view THPacketHeader::keyOf(const Field& field) const
{
    return std::string_view(m_text.data() + field.keyAt, field.keyLength);
}

std::string_view THPacketHeader::valueOf(const Field& field) const
{
    return std::string_view(m_text.data() + field.valueAt, field.valueLength);
}

const THPacketHeader::Field* THPacketHeader::findFlat(std::string_view key) const
{
    // A linear search suits the six fields at most. The pointer refers to a slot in m_fields, and
    // eraseFlat shifts those slots, so it must not be used after a change.
    for (std::size_t i = 0; i < m_fieldCount; ++i) {
        if (sameKey(keyOf(m_fields[i]), key)) {
            return &m_fields[i];
        }
    }
    return nullptr;
}

const nlohmann::json* THPacketHeader::findJson(std::string_view key) const
{
    if (!m_json->is_object()) {
        return nullptr;
    }
    auto it = m_json->find(key);
    return it == m_json->end() ? nullptr : &*it;
}

bool THPacketHeader::contains(std::string_view key) const
{
    switch (m_form) {
    case Form::Absent:
        return false;
    case Form::Flat:
        return findFlat(key) != nullptr;
    case Form::Json:
        return findJson(key) != nullptr;
    }
    return false;
}

std::optional<std::uint64_t> THPacketHeader::unsignedIn(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    // Non-negative numbers may be stored under either integer type, so both are accepted. A
    // negative number or a fraction, even 3.0, reads as nothing.
    if (it->is_number_unsigned()) {
        return it->get<std::uint64_t>();
    }
    // Headers built in this process hold non-negative ints as signed.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> THPacketHeader::stringIn(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool THPacketHeader::isTrueIn(const nlohmann::json& object, std::string_view key)
{
    if (!object.is_object()) {
        return false;
    }
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::uint64_t> THPacketHeader::unsignedValue(std::string_view key) const
{
    if (m_form == Form::Flat) {
        const Field* field = findFlat(key);
        // In the flat form a leading digit is enough to identify a number, as signs are not
        // admitted.
        if (!field || !isDigit(valueOf(*field).front())) {
            return std::nullopt;
        }
        return digitsValue(valueOf(*field));
    }
    return m_form == Form::Json ? unsignedIn(*m_json, key) : std::nullopt;
}

std::optional<std::string> THPacketHeader::stringValue(std::string_view key) const
{
    if (m_form == Form::Flat) {
        const Field* field = findFlat(key);
        if (!field || valueOf(*field).front() != '"') {
            return std::nullopt;
        }
        std::string_view quoted = valueOf(*field);
        // Removing the quotes gives the final text, since the flat form has no escapes to resolve.
        return std::string(quoted.substr(1, quoted.size() - 2));
    }
    return m_form == Form::Json ? stringIn(*m_json, key) : std::nullopt;
}

bool THPacketHeader::isTrue(std::string_view key) const
{
    if (m_form == Form::Flat) {
        const Field* field = findFlat(key);
        return field && valueOf(*field) == "true";
    }
    return m_form == Form::Json && isTrueIn(*m_json, key);
}

std::optional<std::vector<std::uint64_t>> THPacketHeader::unsignedList(
    std::string_view key, std::size_t limit, std::size_t& length) const
{
    std::vector<std::uint64_t> entries;
    if (m_form == Form::Flat) {
        const Field* field = findFlat(key);
        if (!field || valueOf(*field).front() != '[') {
            return std::nullopt;
        }
        length = 0;
        forEachListEntry(valueOf(*field), [&](std::uint64_t entry) {
            // Counting goes on past the limit so that length covers the full list: [4,7,9] with
            // limit 2 gives 4 and 7 with length 3.
            if (length++ < limit) {
                entries.push_back(entry);
            }
        });
        return entries;
    }
    const nlohmann::json* value = m_form == Form::Json ? findJson(key) : nullptr;
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    length = value->size();
    // The limit applies to list positions before unsuitable entries are skipped. [1,-2,3] with
    // limit 2 looks at 1 and -2 and returns just 1, with length 3.
    std::size_t take = std::min(length, limit);
    entries.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
        const auto& entry = (*value)[i];
        if (entry.is_number_unsigned()) {
            entries.push_back(entry.get<std::uint64_t>());
        } else if (entry.is_number_integer() && entry.get<std::int64_t>() >= 0) {
            entries.push_back(static_cast<std::uint64_t>(entry.get<std::int64_t>()));
        }
    }
    return entries;
}

bool THPacketHeader::setFlat(std::string_view key, std::string_view value)
{
    if (!isPlainText(key)) {
        return false;
    }
    const Field* existing = findFlat(key);
    // Adds up the text that would survive, leaving out the field about to be replaced and all dead
    // space. Every refusal comes before the first change, so the caller can still convert the
    // intact fields to JSON.
    std::size_t live = 0;
    for (std::size_t i = 0; i < m_fieldCount; ++i) {
        if (&m_fields[i] != existing) {
            live += m_fields[i].keyLength + m_fields[i].valueLength;
        }
    }
    std::size_t fields = m_fieldCount + (existing ? 0 : 1);
    if (live + key.size() + value.size() > kInlineText || fields > kInlineFields) {
        return false;
    }
    // The old field goes first so that compact() does not keep its text; the room computed above
    // counts on that. After this, existing must not be used.
    if (existing) {
        eraseFlat(key);
    }
    // New text goes behind the used part, and old text is reclaimed only when the end is reached.
    // Take {"ack":6,"c":3,"seq":7}, read as 23 bytes: each one-digit update of "seq" adds 4, so
    // ten updates reach 63. The eleventh compacts to the 6 live bytes of "ack" and "c" and then
    // appends, giving 10.
    if (m_textSize + key.size() + value.size() > kInlineText) {
        compact();
    }
    Field field { m_textSize, static_cast<std::uint8_t>(key.size()), 0, static_cast<std::uint8_t>(value.size()) };
    std::memcpy(m_text.data() + m_textSize, key.data(), key.size());
    field.valueAt = static_cast<std::uint8_t>(m_textSize + key.size());
    std::memcpy(m_text.data() + field.valueAt, value.data(), value.size());
    m_textSize = static_cast<std::uint8_t>(field.valueAt + value.size());
    m_fields[m_fieldCount++] = field;
    return true;
}

void THPacketHeader::eraseFlat(std::string_view key)
{
    for (std::size_t i = 0; i < m_fieldCount; ++i) {
        if (sameKey(keyOf(m_fields[i]), key)) {
            // Closes the gap in the field table and leaves the text where it is, as dead space in
            // m_text.
            std::copy(m_fields.begin() + static_cast<std::ptrdiff_t>(i) + 1, m_fields.begin() + m_fieldCount,
                m_fields.begin() + static_cast<std::ptrdiff_t>(i));
            --m_fieldCount;
            return;
        }
    }
}

void THPacketHeader::compact()
{
    // Built in a second buffer because source and target ranges in m_text could overlap, which
    // memcpy does not allow. The result is bare keys and values, such as ack6c3, with no JSON
    // punctuation; appendTo adds that when writing.
    std::array<char, kInlineText> text;
    std::uint8_t size = 0;
    for (std::size_t i = 0; i < m_fieldCount; ++i) {
        Field& field = m_fields[i];
        std::memcpy(text.data() + size, m_text.data() + field.keyAt, field.keyLength);
        field.keyAt = size;
        size = static_cast<std::uint8_t>(size + field.keyLength);
        std::memcpy(text.data() + size, m_text.data() + field.valueAt, field.valueLength);
        field.valueAt = size;
        size = static_cast<std::uint8_t>(size + field.valueLength);
    }
    m_text = text;
    m_textSize = size;
}

void THPacketHeader::toJson() const
{
    nlohmann::json object = nlohmann::json::object();
    auto& members = object.get_ref<nlohmann::json::object_t&>();
    for (std::size_t i = 0; i < m_fieldCount; ++i) {
        members.emplace(std::string(keyOf(m_fields[i])), valueJson(valueOf(m_fields[i])));
    }
    // The object is complete before m_form changes, so if an allocation throws, the header remains
    // a valid flat one.
    m_json = std::make_unique<nlohmann::json>(std::move(object));
    m_form = Form::Json;
}

// Has a side effect: an absent header becomes an empty flat one here, even if the field then turns
// out not to fit and goes to the JSON object.
bool THPacketHeader::takesFlatFields()
{
    if (m_form == Form::Absent) {
        m_form = Form::Flat;
    }
    return m_form == Form::Flat;
}

void THPacketHeader::set(std::string_view key, std::uint64_t value)
{
    char digits[20];
    // When the field does not fit, control falls through to jsonObject(), which converts the
    // fields already held before the new one is added. The other setters work the same way.
    if (takesFlatFields() && setFlat(key, std::string_view(digits, writeDigits(value, digits)))) {
        return;
    }
    jsonObject()[std::string(key)] = value;
}

void THPacketHeader::set(std::string_view key, bool value)
{
    if (takesFlatFields() && setFlat(key, value ? "true" : "false")) {
        return;
    }
    jsonObject()[std::string(key)] = value;
}

void THPacketHeader::set(std::string_view key, std::span<const std::uint64_t> list)
{
    if (takesFlatFields()) {
        char text[kInlineText];
        std::size_t size = 0;
        text[size++] = '[';
        bool fits = true;
        // Room is reserved for the longest possible entry, so a list may go to JSON although its
        // text would just have fitted. With one-digit entries, 22 pass and a 23rd finds 44
        // characters used, where 44 + 22 exceeds 64. The reserve also guarantees the place for the
        // closing bracket below.
        for (std::size_t i = 0; i < list.size() && fits; ++i) {
            // Room for a comma, 20 digits and the closing bracket.
            fits = size + 22 <= sizeof text;
            if (fits) {
                if (i > 0) {
                    text[size++] = ',';
                }
                size += writeDigits(list[i], text + size);
            }
        }
        if (fits) {
            text[size++] = ']';
            if (setFlat(key, std::string_view(text, size))) {
                return;
            }
        }
    }
    jsonObject()[std::string(key)] = std::vector<std::uint64_t>(list.begin(), list.end());
}

void THPacketHeader::erase(std::string_view key)
{
    if (m_form == Form::Flat) {
        eraseFlat(key);
    } else if (m_form == Form::Json && m_json->is_object()) {
        auto it = m_json->find(key);
        if (it != m_json->end()) {
            m_json->erase(it);
        }
    }
}

void THPacketHeader::appendTo(THBytes& out) const
{
    if (m_form == Form::Flat) {
        // An empty object adds no bytes at all, not even "{}", and the JSON branch below does the
        // same.
        if (m_fieldCount == 0) {
            return;
        }
        // Keys in byte order, as a JSON object keeps them.
        std::array<std::uint8_t, kInlineFields> order;
        std::size_t length = 1;
        for (std::size_t i = 0; i < m_fieldCount; ++i) {
            order[i] = static_cast<std::uint8_t>(i);
            // Each field adds 4 characters of punctuation: two quotes, a colon, and a comma or the
            // closing brace. {"ack":6,"c":3,"seq":7} comes to 1 + 8 + 6 + 8 = 23. The sum must
            // match the writes below exactly, since they go through a raw pointer.
            length += 4 + m_fields[i].keyLength + m_fields[i].valueLength;
        }
        // Insertion sort: there are at most kInlineFields.
        for (std::size_t i = 1; i < m_fieldCount; ++i) {
            // Sorts indexes rather than the fields, because this method is const and updates leave
            // the fields in order of last change.
            for (std::size_t j = i; j > 0 && keyOf(m_fields[order[j]]) < keyOf(m_fields[order[j - 1]]); --j) {
                std::swap(order[j], order[j - 1]);
            }
        }
        std::size_t at = out.size();
        out.resize(at + length);
        // Taken after the resize, which may move the buffer's storage.
        char* to = reinterpret_cast<char*>(out.data() + at);
        *to++ = '{';
        for (std::size_t i = 0; i < m_fieldCount; ++i) {
            const Field& field = m_fields[order[i]];
            *to++ = '"';
            to = std::copy_n(m_text.data() + field.keyAt, field.keyLength, to);
            *to++ = '"';
            *to++ = ':';
            to = std::copy_n(m_text.data() + field.valueAt, field.valueLength, to);
            *to++ = i + 1 < m_fieldCount ? ',' : '}';
        }
        return;
    }
    if (m_form != Form::Json || !m_json->is_object() || m_json->empty()) {
        return;
    }
    THFlatHeaderWriter writer;
    std::string general;
    std::string_view text;
    // The stack buffer is used only if the whole header went in; otherwise its partial text is
    // ignored and dump starts afresh.
    if (writer.putHeader(*m_json)) {
        text = writer.written();
    } else {
        // Replace invalid UTF-8 rather than throw: headers built from peer
        // strings must not take the node down.
        general = m_json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        text = general;
    }
    out.insert(out.end(), text.begin(), text.end());
}
