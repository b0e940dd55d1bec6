#pragma once

#include "CLCLogger.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

class THClock;

// Keeps what a peer can make us log within a fixed rate. Anyone who can send
// a UDP datagram (or who holds a line to us) can trigger the warnings about
// malformed input at will; without a limit one sender fills the system log.
//
// Lines are grouped by kind (the message's format text): each kind may write
// `linesPerWindow` lines per window, further ones are counted, and once the
// window is over one line "suppressed K similar messages" reports them.
// Peer-supplied text in a line is cut short with `cut`.
class CLCLogBudget
{
public:
    static constexpr std::size_t kDefaultLinesPerWindow = 10;
    static constexpr std::int64_t kDefaultWindowMillis = 10000;
    // Enough to recognise a peer's text, too little to carry a flood.
    static constexpr std::size_t kPeerTextChars = 80;

    // Without a clock (a runtime made for a test that needs none) time
    // stands still: each kind writes its first lines and no more.
    explicit CLCLogBudget(const THClock* clock, std::size_t linesPerWindow = kDefaultLinesPerWindow,
        std::int64_t windowMillis = kDefaultWindowMillis);

    CLCLogBudget(const CLCLogBudget&) = delete;
    CLCLogBudget& operator=(const CLCLogBudget&) = delete;

    // Whether a line of `kind` may be written now (and counts it). Writes
    // the summaries of windows that have ended first, for every kind.
    bool admit(CLCLogger& logger, int level, std::string_view kind);
    // Writes the summaries of windows that have ended.
    void flush(CLCLogger& logger);
    // Lines of `kind` held back in its current window (tests).
    std::uint64_t suppressed(std::string_view kind) const;

    // `text` limited to `limit` bytes, with "..." when it was longer, and
    // control characters shown as '?'.
    static std::string cut(std::string_view text, std::size_t limit = kPeerTextChars);

private:
    struct Window
    {
        std::int64_t startMillis = 0;
        std::size_t written = 0;
        std::uint64_t suppressed = 0;
        int level = CLCLevel::Info;
    };

    void closeWindowIfOver(CLCLogger& logger, const std::string& kind, Window& window, std::int64_t now);

    std::int64_t now() const;

    const THClock* m_clock;
    std::size_t m_linesPerWindow;
    std::int64_t m_windowMillis;
    // Kinds are the format texts of the call sites: a small fixed set.
    std::map<std::string, Window, std::less<>> m_windows;
};

// CLCLog through a budget: the format text is the kind, so every call site
// has a budget of its own.
template <typename... Args>
void CLCLogLimited(
    CLCLogBudget& budget, CLCLogger& logger, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (!logger.passes(level)) {
        return;
    }
    fmt::string_view text = format;
    std::string_view kind(text.data(), text.size());
    if (!budget.admit(logger, level, kind)) {
        return;
    }
    logger.write(level, fmt::vformat(format, fmt::make_format_args(args...)));
}
