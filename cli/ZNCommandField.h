#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// Reads the fields of one command line with their types checked: a field of
// the wrong type, a required one missing, or a value its check refuses makes
// the read fail with a reason naming the command and the field, and the
// command is answered ok:false with it. The first failure is kept.
class ZNCommandField
{
public:
    using Check = std::function<bool(const std::string&)>;

    ZNCommandField(const nlohmann::json& command, std::string commandName);

    // One member read on its own: a member of another JSON type reads as
    // absent, so every command refuses it the same way.
    static std::optional<std::string> optionalString(const nlohmann::json& command, const char* key);

    // A text; `what` says what it must be ("a chat identifier C@H").
    std::optional<std::string> text(const char* key, const char* what, const Check& check = {});
    // A text, or nothing without an error when the field is absent.
    std::optional<std::string> optionalText(const char* key, const char* what, const Check& check = {});
    // An array of texts, each passing `check`; at most `maxItems`.
    std::optional<std::vector<std::string>> texts(
        const char* key, const char* what, std::size_t maxItems, const Check& check = {});
    // The same, an empty list when the field is absent.
    std::optional<std::vector<std::string>> optionalTexts(
        const char* key, const char* what, std::size_t maxItems, const Check& check = {});

    bool failed() const { return !m_error.empty(); }
    const std::string& error() const { return m_error; }

private:
    void fail(const char* key, const char* what);

    const nlohmann::json& m_command;
    std::string m_commandName;
    std::string m_error;
};
