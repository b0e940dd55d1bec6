#pragma once

#include "THRateBudget.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class THPeerRelay;

// What this node relays for others, and the limits on it: a node that
// serves as a seed must not become a way to flood a third party or to
// exhaust its own memory. Owned by the switch.
class THRelayForwarding
{
public:
    // Forwarders one requester may hold, and that may lead to one target.
    static constexpr std::size_t kMaxPerRequester = 8;
    static constexpr std::size_t kMaxPerTarget = 64;
    static constexpr std::size_t kMaxTotal = 512;
    // Everything this node relays, all pairs together.
    static constexpr std::uint64_t kTotalPacketsPerSecond = 20000;
    static constexpr std::uint64_t kTotalBytesPerSecond = 16 * 1024 * 1024;

    THRelayForwarding();

    // Makes room for a new forwarder from `requester` to `target`: an older
    // one for the same pair is closed (the requester asked again). False
    // when a limit is reached.
    bool admit(const std::string& requester, const std::string& target);
    void add(const std::shared_ptr<THPeerRelay>& forwarder);
    // Live forwarders (inspection and tests).
    std::size_t count();
    std::vector<std::shared_ptr<THPeerRelay>> forwarders();
    THRateBudget& totalBudget() { return m_total; }
    // Ends every forwarder (node shutting down).
    void closeAll();

private:
    void prune();

    std::vector<std::weak_ptr<THPeerRelay>> m_forwarders;
    THRateBudget m_total;
};
