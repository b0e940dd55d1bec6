/*
 * Assembles the runtime from the platform implementations, each owned by the returned object, and
 * can switch Qt to its poll() loop beforehand.
 */
#include "THQtRuntime.h"

#include "THLinuxNetwork.h"
#include "THQtScheduler.h"
#include "THSystemClock.h"
#include "THSystemLogSink.h"
#include "THSystemRandom.h"

#include <QtGlobal>

THRuntime THQtRuntime::make(const char* logIdent, bool echoLogToStderr)
{
    THRuntime runtime;
    runtime.clock = std::make_unique<THSystemClock>();
    runtime.scheduler = std::make_unique<THQtScheduler>();
    runtime.random = std::make_unique<THSystemRandom>();
    runtime.network = std::make_unique<THLinuxNetwork>();
    runtime.logSink = std::make_unique<THSystemLogSink>(logIdent, echoLogToStderr);
    return runtime;
}

void THQtRuntime::preferPlainEventLoop()
{
    // A variable set to an empty value counts as set, so it is kept too.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) {
        qputenv("QT_NO_GLIB", "1");
    }
}
