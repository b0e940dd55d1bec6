/*
 * Hands each log line to the record first, then prints it to standard error if echo is on,
 * prefixed with simulated time: 12345 ms shows as 12.345 seconds.
 */
#include "THSimLogSink.h"

#include "THSimulator.h"
#include "log/THMemoryLogSink.h"

#include <cstdio>
#include <fmt/format.h>

THSimLogSink::THSimLogSink(const THSimulator& simulator, std::string nodeName, THMemoryLogSink& record, bool echo)
    : m_simulator(simulator)
    , m_nodeName(std::move(nodeName))
    , m_record(record)
    , m_echo(echo)
{
}

void THSimLogSink::write(int level, std::string_view line)
{
    m_record.write(level, line);
    if (m_echo) {
        const std::int64_t t = m_simulator.elapsedMillis();
        fmt::print(stderr, "[{:>7}.{:03}] {} <{}> {}\n", t / 1000, t % 1000, m_nodeName, level, line);
    }
}
