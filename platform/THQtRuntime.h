#pragma once

#include "THNodeContext.h"

// The production runtime: system clocks, the Qt event loop of the calling
// thread, the kernel's random source, POSIX UDP and the system log. Needs a
// QCoreApplication (or QApplication) before any timer or socket is used.
class THQtRuntime
{
public:
    // syslog keeps `logIdent` without copying it: pass a string that lives
    // as long as the program (a literal).
    static THRuntime make(const char* logIdent = "zolan", bool echoLogToStderr = true);
};
