#pragma once

#include "runtime/THLogSink.h"

#include <string>

class THMemoryLogSink;
class THSimulator;

// A node's log: every line goes into the simulator's record for the node,
// which outlives the node, and is echoed to standard error with the virtual
// time and node name when ZOLAN_SIM_LOG is set.
class THSimLogSink : public THLogSink
{
public:
    THSimLogSink(const THSimulator& simulator, std::string nodeName, THMemoryLogSink& record, bool echo);
    void write(int level, std::string_view line) override;

private:
    const THSimulator& m_simulator;
    std::string m_nodeName;
    THMemoryLogSink& m_record;
    bool m_echo;
};
