#pragma once

#include "log/CLCLogger.h"
#include "runtime/THClock.h"
#include "runtime/THLogSink.h"
#include "runtime/THNetwork.h"
#include "runtime/THRandomSource.h"
#include "runtime/THScheduler.h"

#include <memory>

// The world one node runs in: its clock, loop, randomness, network and log,
// plus the node's shared instances (the logger, later the identity registry
// and the switch). The application has exactly one context; tests make one
// per simulated node.
struct THRuntime
{
    std::unique_ptr<THClock> clock;
    std::unique_ptr<THScheduler> scheduler;
    std::unique_ptr<THRandomSource> random;
    std::unique_ptr<THNetwork> network;
    std::unique_ptr<THLogSink> logSink;
};

class THNodeContext
{
public:
    explicit THNodeContext(THRuntime runtime);
    ~THNodeContext();

    THNodeContext(const THNodeContext&) = delete;
    THNodeContext& operator=(const THNodeContext&) = delete;

    THClock& clock() { return *m_runtime.clock; }
    THScheduler& scheduler() { return *m_runtime.scheduler; }
    THRandomSource& random() { return *m_runtime.random; }
    THNetwork& network() { return *m_runtime.network; }
    THLogSink& logSink() { return *m_runtime.logSink; }

    CLCLogger& defaultLogger() { return m_logger; }

private:
    THRuntime m_runtime;
    CLCLogger m_logger;
};
