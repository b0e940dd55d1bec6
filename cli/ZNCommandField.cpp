/*
 * Type-checked reads of a JSON command's members. Required and optional reads report a refusal
 * through the same private step, so a caller can read several fields in a row and test for failure
 * once at the end. The optional reads test only for presence and leave the checking to their
 * required counterparts.
 */
#include "ZNCommandField.h"

ZNCommandField::ZNCommandField(const nlohmann::json& command, std::string commandName)
    : m_command(command)
    , m_commandName(std::move(commandName))
{
}

void ZNCommandField::fail(const char* key, const char* what)
{
    // Later failures leave the text alone. For command "say", key "chat" and what "a text" it
    // reads: say: "chat" must be a text.
    if (m_error.empty()) {
        m_error = m_commandName + ": \"" + key + "\" must be " + what;
    }
}

std::optional<std::string> ZNCommandField::text(const char* key, const char* what, const Check& check)
{
    auto it = m_command.find(key);
    if (it == m_command.end() || !it->is_string() || (check && !check(it->get<std::string>()))) {
        fail(key, what);
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> ZNCommandField::optionalText(const char* key, const char* what, const Check& check)
{
    // Absent means no such member: a member holding null is present, so it goes on to text() and
    // is refused.
    if (!m_command.contains(key)) {
        return std::nullopt;
    }
    return text(key, what, check);
}

std::optional<std::vector<std::string>> ZNCommandField::texts(
    const char* key, const char* what, std::size_t maxItems, const Check& check)
{
    auto it = m_command.find(key);
    if (it == m_command.end() || !it->is_array() || it->size() > maxItems) {
        fail(key, what);
        return std::nullopt;
    }
    std::vector<std::string> values;
    for (const auto& item : *it) {
        // One bad item refuses the whole list; the values gathered so far are dropped.
        if (!item.is_string() || (check && !check(item.get<std::string>()))) {
            fail(key, what);
            return std::nullopt;
        }
        values.push_back(item.get<std::string>());
    }
    return values;
}

std::optional<std::vector<std::string>> ZNCommandField::optionalTexts(
    const char* key, const char* what, std::size_t maxItems, const Check& check)
{
    if (!m_command.contains(key)) {
        return std::vector<std::string>();
    }
    return texts(key, what, maxItems, check);
}

std::optional<std::string> ZNCommandField::optionalString(const nlohmann::json& command, const char* key)
{
    auto it = command.find(key);
    if (it == command.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}
