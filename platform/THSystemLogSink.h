#pragma once

#include "runtime/THLogSink.h"

// Writes log lines to the system log (syslog) and echoes them on standard
// error, as the telehash log facility promises.
class THSystemLogSink : public THLogSink
{
public:
    explicit THSystemLogSink(const char* ident = "zolan", bool echoToStderr = true);
    ~THSystemLogSink() override;

    void write(int level, std::string_view line) override;

private:
    bool m_echo;
};
