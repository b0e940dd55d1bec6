/*
 * Drives a whole simulated network by popping events from one queue and setting the clock to each
 * event's time before its task runs. The run methods share m_running, which marks that events are
 * being processed, and differ in when they stop and where they leave the clock. Records in m_nodes
 * are kept apart from the runtimes built from them, so a node made again under its name finds its
 * host and log.
 */
#include "THSimulator.h"

#include "THSimClock.h"
#include "THSimLogSink.h"
#include "THSimNodeNetwork.h"
#include "THSimRandomSource.h"
#include "THSimScheduler.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Random streams drawn from the one seed: the network's, the test's, then
// one per node in creation order.
constexpr std::uint64_t kNetworkStream = 0;
constexpr std::uint64_t kTestStream = 1;
// The third runtime made draws from stream 4, whatever its name.
constexpr std::uint64_t kFirstNodeStream = 2;

bool echoRequested()
{
    const char* value = std::getenv("ZOLAN_SIM_LOG");
    // Unset, empty and "0" mean off; other text turns the echo on, even "false".
    return value && *value && std::strcmp(value, "0") != 0;
}

} // namespace

THSimulator::THSimulator(std::uint64_t seed)
    : m_seed(seed)
    , m_testRandom(seed, kTestStream)
    , m_network(std::make_unique<THSimNetwork>(*this, THSimRandom(seed, kNetworkStream)))
    , m_echoLog(echoRequested())
{
}

THSimulator::~THSimulator() = default;

THSimEventId THSimulator::scheduleAt(std::int64_t atMillis, std::function<void()> task)
{
    // Nothing may be scheduled in the past: the clock never goes backwards.
    return m_queue.push(std::max(atMillis, m_nowMillis), std::move(task));
}

THSimEventId THSimulator::scheduleAfter(std::int64_t delayMillis, std::function<void()> task)
{
    return scheduleAt(m_nowMillis + std::max<std::int64_t>(delayMillis, 0), std::move(task));
}

// With a run already marked as under way this records a non-fatal failure and returns false, since
// a nested run would move the clock beneath the outer one.
bool THSimulator::enterRun(const char* what)
{
    if (m_running) {
        ADD_FAILURE() << "THSimulator::" << what << " called from inside a simulated event";
        return false;
    }
    m_running = true;
    return true;
}

void THSimulator::runNext()
{
    std::int64_t at = 0;
    std::function<void()> task;
    if (m_queue.pop(at, task)) {
        // The clock moves first, so the task sees its own due time and the delays it asks for
        // count from there.
        m_nowMillis = std::max(m_nowMillis, at);
        task();
    }
}

bool THSimulator::step()
{
    if (!enterRun("step") || m_queue.empty()) {
        m_running = false;
        return false;
    }
    runNext();
    m_running = false;
    return true;
}

void THSimulator::runUntil(std::int64_t atMillis)
{
    if (!enterRun("runUntil")) {
        return;
    }
    // The next time is read again each round because a task may add or cancel events. From
    // 1,000,000 with events at 1,000,010 and 1,000,050, runUntil(1,000,030) runs the first and
    // leaves the clock at 1,000,030.
    for (auto next = m_queue.nextTime(); next && *next <= atMillis; next = m_queue.nextTime()) {
        runNext();
    }
    m_nowMillis = std::max(m_nowMillis, atMillis);
    m_running = false;
}

bool THSimulator::runUntilIdle(std::int64_t maxMillis)
{
    if (!enterRun("runUntilIdle")) {
        return false;
    }
    const std::int64_t deadline = m_nowMillis + maxMillis;
    // A repeating timer keeps the queue filled, so such a run stops at the deadline and returns
    // false.
    for (auto next = m_queue.nextTime(); next && *next <= deadline; next = m_queue.nextTime()) {
        runNext();
    }
    // Once idle the clock stays at the last event; only a busy run uses up
    // the whole allowance.
    const bool idle = m_queue.empty();
    if (!idle) {
        m_nowMillis = std::max(m_nowMillis, deadline);
    }
    m_running = false;
    return idle;
}

bool THSimulator::runUntil(const std::function<bool()>& predicate, std::int64_t timeoutMillis)
{
    if (!enterRun("runUntil")) {
        return false;
    }
    const std::int64_t deadline = m_nowMillis + timeoutMillis;
    bool satisfied = predicate();
    while (!satisfied) {
        const auto next = m_queue.nextTime();
        if (!next || *next > deadline) {
            m_nowMillis = std::max(m_nowMillis, deadline);
            // Asked once more with the clock at the deadline, so a condition on time alone can
            // still come true.
            satisfied = predicate();
            break;
        }
        runNext();
        satisfied = predicate();
    }
    m_running = false;
    return satisfied;
}

THSimulator::Node& THSimulator::node(const std::string& name)
{
    // A record appears on first mention, so a skew can be set before the node is made, and an
    // unknown name yields an empty log instead of an error.
    auto& slot = m_nodes[name];
    if (!slot) {
        slot = std::make_unique<Node>();
        slot->name = name;
    }
    return *slot;
}

THRuntime THSimulator::makeRuntime(const std::string& name, const std::vector<std::uint32_t>& addresses, THSimNat* nat)
{
    Node& record = node(name);
    if (!record.host) {
        // The NAT counts only on this first call; a node made again stays on the host it has.
        record.host = m_network->addHost(name, addresses, nat);
    } else if (m_network->hostAddresses(*record.host) != addresses) {
        ADD_FAILURE() << "node " << name << " was made again with other addresses";
    }
    THRuntime runtime;
    runtime.clock = std::make_unique<THSimClock>(*this, record.wallSkewMillis);
    runtime.scheduler = std::make_unique<THSimScheduler>(*this);
    // The counter also rises when a node is made again, which is what moves it to a new stream.
    runtime.random = std::make_unique<THSimRandomSource>(THSimRandom(m_seed, kFirstNodeStream + m_nodesMade++));
    runtime.network = std::make_unique<THSimNodeNetwork>(*m_network, *record.host);
    runtime.logSink = std::make_unique<THSimLogSink>(*this, name, record.log, m_echoLog);
    return runtime;
}

std::unique_ptr<THNodeContext> THSimulator::makeNode(const std::string& name, std::uint32_t address)
{
    return std::make_unique<THNodeContext>(makeRuntime(name, { address }));
}

std::unique_ptr<THNodeContext> THSimulator::makeNode(const std::string& name, std::uint32_t address, THSimNat& nat)
{
    return std::make_unique<THNodeContext>(makeRuntime(name, { address }, &nat));
}

THMemoryLogSink& THSimulator::log(const std::string& name)
{
    return node(name).log;
}

void THSimulator::setWallClockSkew(const std::string& name, std::int64_t skewMillis)
{
    node(name).wallSkewMillis = skewMillis;
}
