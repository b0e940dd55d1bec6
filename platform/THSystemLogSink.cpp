/*
 * Hands each log line to syslog at a clamped priority and, when asked, repeats it on standard
 * error.
 */
#include "THSystemLogSink.h"

#include <cstdio>
#include <syslog.h>

THSystemLogSink::THSystemLogSink(const char* ident, bool echoToStderr)
    : m_echo(echoToStderr)
{
    // openlog may keep the pointer itself, so ident must stay valid as long as lines are logged.
    openlog(ident, LOG_PID, LOG_USER);
}

THSystemLogSink::~THSystemLogSink()
{
    closelog();
}

void THSystemLogSink::write(int level, std::string_view line)
{
    int priority = level < LOG_EMERG ? LOG_EMERG : (level > LOG_DEBUG ? LOG_DEBUG : level);
    syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
    if (m_echo) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
}
