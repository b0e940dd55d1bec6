#pragma once

#include "THContextHandle.h"
#include "log/CLCLogBudget.h"
#include "log/CLCLogger.h"
#include "runtime/THClock.h"
#include "runtime/THLogSink.h"
#include "runtime/THNetwork.h"
#include "runtime/THRandomSource.h"
#include "runtime/THScheduler.h"

#include <memory>

class THIdentity;
class THIdentityRegistry;
class THSwitch;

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
    // Rate limit for lines that other nodes can trigger (their mistakes).
    CLCLogBudget& peerLog() { return m_peerLog; }

    // Every identity this node knows, by hashname.
    THIdentityRegistry& identities() { return *m_identities; }

    // The node's one switch (owned here; made with the context).
    THSwitch& defaultSwitch() { return *m_switch; }

    // The node's own identity (the switch's), once there is one.
    const std::shared_ptr<THIdentity>& localIdentity() const { return m_localIdentity; }
    void setLocalIdentity(std::shared_ptr<THIdentity> identity);

    // For objects that may outlive the context (see THContextHandle).
    THContextHandle handle() const { return THContextHandle(m_handleSlot); }

private:
    std::shared_ptr<THNodeContext*> m_handleSlot;
    THRuntime m_runtime;
    CLCLogger m_logger;
    CLCLogBudget m_peerLog;
    std::unique_ptr<THIdentityRegistry> m_identities;
    std::shared_ptr<THIdentity> m_localIdentity;
    // Declared last so it is destroyed first: it refers to all of the above.
    std::unique_ptr<THSwitch> m_switch;
};
