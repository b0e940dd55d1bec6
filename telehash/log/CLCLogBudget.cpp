/*
 * Counts log lines per kind in windows of fixed length and turns the overflow into one summary
 * line. Each admit first runs flush, which closes the windows that have run out, and then charges
 * the line to its kind's entry. Nothing here runs by itself, so a summary waits for the next admit
 * or flush.
 */
#include "CLCLogBudget.h"

#include "runtime/THClock.h"

CLCLogBudget::CLCLogBudget(const THClock* clock, std::size_t linesPerWindow, std::int64_t windowMillis)
    : m_clock(clock)
    , m_linesPerWindow(linesPerWindow)
    , m_windowMillis(windowMillis)
{
}

std::int64_t CLCLogBudget::now() const
{
    return m_clock ? m_clock->monotonicMillis() : 0;
}

void CLCLogBudget::closeWindowIfOver(CLCLogger& logger, const std::string& kind, Window& window, std::int64_t now)
{
    // A window that started at 5000 with a length of 10000 is still open at 14999 and closes at
    // 15000.
    if (now - window.startMillis < m_windowMillis) {
        return;
    }
    if (window.suppressed > 0) {
        CLCLog(logger, window.level, "suppressed {} similar messages: {}", window.suppressed, cut(kind));
    }
    // Reset in place rather than erased, because flush is iterating over the map.
    window = Window {};
    window.startMillis = now;
}

void CLCLogBudget::flush(CLCLogger& logger)
{
    std::int64_t current = now();
    for (auto& [kind, window] : m_windows) {
        closeWindowIfOver(logger, kind, window, current);
    }
}

bool CLCLogBudget::admit(CLCLogger& logger, int level, std::string_view kind)
{
    flush(logger);
    auto found = m_windows.find(kind);
    if (found == m_windows.end()) {
        found = m_windows.emplace(std::string(kind), Window {}).first;
        found->second.startMillis = now();
    }
    Window& window = found->second;
    window.level = level;
    // With a limit of 10, a burst of 25 lines writes 10 and counts 15.
    if (window.written < m_linesPerWindow) {
        ++window.written;
        return true;
    }
    ++window.suppressed;
    return false;
}

std::uint64_t CLCLogBudget::suppressed(std::string_view kind) const
{
    auto found = m_windows.find(kind);
    return found == m_windows.end() ? 0 : found->second.suppressed;
}

std::string CLCLogBudget::cut(std::string_view text, std::size_t limit)
{
    std::string result(text.substr(0, limit));
    // A peer's line breaks and escapes would let it forge log lines of its own.
    for (char& c : result) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would turn into question marks.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    if (text.size() > limit) {
        result += "...";
    }
    return result;
}
