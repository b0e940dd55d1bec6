/*
 * Checks a received roster document and computes the digest by which two devices compare their
 * rosters. The digest covers the sorted entries only, so two devices agree exactly when their
 * sorted texts do, barring hash collisions.
 */
#include "ZLChatRoster.h"

#include "ZLChatIdentifiers.h"
#include "storage/ZLDatabaseController.h"

#include <algorithm>
#include <vector>

std::string ZLChatRoster::digestText(const Entries& entries)
{
    // The map is ordered by key, so the entries are copied out to be sorted by value. With "*" and
    // "a" both "invited" and "b" as "1f", the text is "b,1f,*,invited,a,invited".
    std::vector<std::pair<std::string, std::string>> ordered(entries.begin(), entries.end());
    // By value, then by key: both sides must place equal values ("invited")
    // the same way or equal rosters would digest differently.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) {
            return a.second < b.second;
        }
        return a.first < b.first;
    });
    std::string text;
    for (const auto& [key, value] : ordered) {
        if (!text.empty()) {
            text += ',';
        }
        text += key;
        text += ',';
        text += value;
    }
    return text;
}

std::string ZLChatRoster::digest(const Entries& entries)
{
    return ZLDatabaseController::murmurHash(digestText(entries));
}

std::optional<ZLChatRoster::Entries> ZLChatRoster::parse(const nlohmann::json& document, std::string* reason)
{
    auto fail = [&](std::string why) -> std::optional<Entries> {
        if (reason) {
            *reason = std::move(why);
        }
        return std::nullopt;
    };
    if (!document.is_object()) {
        return fail("roster is not an object");
    }
    Entries entries;
    for (const auto& [key, value] : document.items()) {
        // These belong to the response, not to the roster, and are skipped before the key check,
        // which would refuse the whole document.
        if (key == "path" || key == "status" || key == "content-length" || key == "content-type") {
            continue;
        }
        if (!ZLChatIdentifiers::isRosterKey(key)) {
            return fail("roster key is not a hashname");
        }
        if (!value.is_string() || !ZLChatIdentifiers::isRosterValue(value.get_ref<const std::string&>())) {
            return fail("roster value is not a join id or roster word");
        }
        entries[key] = value.get<std::string>();
    }
    // Without it nothing says how to treat a device that is not listed.
    if (!entries.count("*")) {
        return fail("roster has no \"*\" entry");
    }
    return entries;
}
