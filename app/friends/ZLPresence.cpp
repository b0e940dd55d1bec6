/*
 * Maps presence values to their texts and back through one table, with out-of-range values and
 * unknown texts handled here.
 */
#include "ZLPresence.h"

namespace {

// The index is the enum's number, so order and count must match ZLPresence and the 0 to 4 bounds
// below.
constexpr std::string_view names[] = { "offline", "online", "away", "unavailable", "idle" };

} // namespace

std::string ZLPresenceText::text(ZLPresence presence)
{
    return textOfValue(static_cast<int>(presence));
}

std::string ZLPresenceText::textOfValue(int value)
{
    if (value < 0 || value > 4) {
        return std::string(names[0]);
    }
    return std::string(names[value]);
}

std::optional<ZLPresence> ZLPresenceText::fromText(std::string_view text)
{
    for (int value = 0; value <= 4; ++value) {
        if (names[value] == text) {
            return static_cast<ZLPresence>(value);
        }
    }
    return std::nullopt;
}

std::optional<ZLPresence> ZLPresenceText::fromValue(int value)
{
    if (value < 0 || value > 4) {
        return std::nullopt;
    }
    return static_cast<ZLPresence>(value);
}
