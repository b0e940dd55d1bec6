#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// At most `maxEvents` events in any `windowMillis` (a sliding window). Unlike
// a token bucket it never lets a burst through after a quiet period beyond
// `maxEvents`, which suits protocol steps that come in small known rounds
// (two path negotiations 2 s apart).
class THEventWindow
{
public:
    THEventWindow(std::size_t maxEvents, std::int64_t windowMillis);

    // Records an event at monotonic `nowMillis` when the window has room;
    // false (nothing recorded) otherwise.
    bool take(std::int64_t nowMillis);

private:
    std::size_t m_maxEvents;
    std::int64_t m_windowMillis;
    // A ring of the recorded times, oldest at m_first; allocated on first
    // use (every line holds a few windows, most of them never used).
    std::vector<std::int64_t> m_times;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};
