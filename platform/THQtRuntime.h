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

    // For a process without windows (zolan-node): Qt's own poll() loop
    // instead of its GLib one. A node wakes for every burst of datagrams,
    // and the GLib loop's per-wake-up bookkeeping is a measurable share of
    // a round trip. Call before the QCoreApplication is made; a
    // QT_NO_GLIB already set in the environment is left as it is.
    static void preferPlainEventLoop();
};
