/*
 * Checks the shape of parts, either while copying them out of a JSON object or when they are
 * already in a map. Both ways bound the number of entries first, then put each id and value
 * through one shared helper and stop at the first bad one. Only the form is judged, not whether a
 * value is the fingerprint of a real key.
 */
#include "THIdentityParts.h"

#include "THHex.h"

namespace {

// Ids are cut short in messages: they are the sender's text.
std::string shown(const std::string& text)
{
    // A text of 20 characters is shown as its first 16 and three dots.
    constexpr std::size_t kShown = 16;
    return text.size() > kShown ? text.substr(0, kShown) + "..." : text;
}

bool isWellFormedPart(const std::string& csid, const std::string& value, std::string* why)
{
    if (!isLowerHexString(csid, THIdentityParts::kIdDigits)) {
        if (why) {
            *why = "part id \"" + shown(csid) + "\" is not two lowercase hex digits";
        }
        return false;
    }
    // The id has passed its own check by now, so the message can quote it uncut.
    if (!isLowerHexString(value, THIdentityParts::kValueDigits)) {
        if (why) {
            *why = "part " + csid + " is not 64 lowercase hex digits";
        }
        return false;
    }
    return true;
}

} // namespace

std::optional<THParts> THIdentityParts::fromJson(const nlohmann::json& value, std::string* why)
{
    if (!value.is_object() || value.empty()) {
        if (why) {
            *why = "parts must be a non-empty object";
        }
        return std::nullopt;
    }
    if (value.size() > kMaxParts) {
        if (why) {
            *why = "more than " + std::to_string(kMaxParts) + " parts";
        }
        return std::nullopt;
    }
    THParts parts;
    for (const auto& [csid, fingerprint] : value.items()) {
        // Must come before get_ref below, which throws when the value is not a string.
        if (!fingerprint.is_string()) {
            if (why) {
                *why = "part " + shown(csid) + " is not a text";
            }
            return std::nullopt;
        }
        if (!isWellFormedPart(csid, fingerprint.get_ref<const std::string&>(), why)) {
            return std::nullopt;
        }
        parts[csid] = fingerprint.get<std::string>();
    }
    return parts;
}

bool THIdentityParts::isWellFormed(const THParts& parts, std::string* why)
{
    if (parts.empty() || parts.size() > kMaxParts) {
        if (why) {
            *why = parts.empty() ? "no parts" : "more than " + std::to_string(kMaxParts) + " parts";
        }
        return false;
    }
    for (const auto& [csid, value] : parts) {
        if (!isWellFormedPart(csid, value, why)) {
            return false;
        }
    }
    return true;
}
