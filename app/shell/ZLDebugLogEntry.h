#pragma once

#include <cstdint>
#include <string>

// One application event as the debug window lists it.
struct ZLDebugLogEntry
{
    // Wall-clock seconds when the entry was made.
    std::int64_t timestamp = 0;
    // "Error", "Info", "MethodCall", ...
    std::string type;
    std::string message;
};
