#pragma once

#include "runtime/THLogSink.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

// The telehash log facility. Each node has its own logger (reached through its
// context as `defaultLogger`), so two nodes in one process log apart.
//
// Severities are syslog's: 0 emergency, 1 alert, 2 critical, 3 error,
// 4 warning, 5 notice, 6 info, 7 debug.
class CLCLogger
{
public:
    explicit CLCLogger(THLogSink& sink)
        : m_sink(&sink)
    {
    }

    // Lets severities 0..filter pass. Until it is set, everything passes.
    void setFilter(int filter) { m_filter = filter; }
    int filter() const { return m_filter; }

    bool passes(int level) const { return level <= m_filter; }

    void write(int level, std::string_view line)
    {
        if (passes(level)) {
            m_sink->write(level, line);
        }
    }

    // Lines that belong in the ordinary system log whatever the filter says.
    void writeSystem(int level, std::string_view line) { m_sink->write(level, line); }

    void setSink(THLogSink& sink) { m_sink = &sink; }

private:
    THLogSink* m_sink;
    int m_filter = 7;
};

// Logs a formatted line; the arguments are formatted only when the line
// passes the filter, so debug lines cost nothing in production.
template <typename... Args>
void CLCLog(CLCLogger& logger, int level, fmt::format_string<Args...> format, Args&&... args)
{
    if (!logger.passes(level)) {
        return;
    }
    logger.write(level, fmt::vformat(format, fmt::make_format_args(args...)));
}

// Severities by name, for readability at call sites.
namespace CLCLevel {
constexpr int Emergency = 0;
constexpr int Alert = 1;
constexpr int Critical = 2;
constexpr int Error = 3;
constexpr int Warning = 4;
constexpr int Notice = 5;
constexpr int Info = 6;
constexpr int Debug = 7;
} // namespace CLCLevel
