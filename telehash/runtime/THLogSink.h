#pragma once

#include <string_view>

// Where log lines that passed the logger's filter end up: the system log and
// standard error in production, a buffer in tests.
class THLogSink
{
public:
    virtual ~THLogSink() = default;
    // `level` is a syslog severity (0 emergency .. 7 debug).
    virtual void write(int level, std::string_view line) = 0;
};
