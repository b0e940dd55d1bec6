/*
 * Keeps weak references to the running forwarders and decides whether another may start. admit
 * must come before add, which checks no limit itself. Inactive entries are pruned before each
 * count, so finished forwarders free their places without reporting here.
 */
#include "THRelayForwarding.h"

#include "THPeerRelay.h"

#include <algorithm>

THRelayForwarding::THRelayForwarding()
    : m_total(kTotalPacketsPerSecond, kTotalBytesPerSecond)
{
}

void THRelayForwarding::prune()
{
    std::erase_if(m_forwarders, [](const std::weak_ptr<THPeerRelay>& weak) {
        auto forwarder = weak.lock();
        return !forwarder || !forwarder->isActive();
    });
}

bool THRelayForwarding::admit(const std::string& requester, const std::string& target)
{
    prune();
    std::vector<std::shared_ptr<THPeerRelay>> samePair;
    std::size_t fromRequester = 0;
    std::size_t toTarget = 0;
    for (const auto& weak : m_forwarders) {
        auto forwarder = weak.lock();
        if (!forwarder) {
            continue;
        }
        // Forwarders of the same pair are left out of the counts because the new one replaces
        // them: a requester holding 8, one of them to this target, counts as 7 and is admitted.
        if (forwarder->requester() == requester && forwarder->target() == target) {
            samePair.push_back(forwarder);
            continue;
        }
        fromRequester += forwarder->requester() == requester ? 1 : 0;
        toTarget += forwarder->target() == target ? 1 : 0;
    }
    if (fromRequester >= kMaxPerRequester || toTarget >= kMaxPerTarget
        || m_forwarders.size() - samePair.size() >= kMaxTotal) {
        return false;
    }
    // Closed only once the limits have passed, so a refused request leaves the existing forwarder
    // running.
    for (const auto& forwarder : samePair) {
        forwarder->close();
    }
    prune();
    return true;
}

void THRelayForwarding::add(const std::shared_ptr<THPeerRelay>& forwarder)
{
    if (forwarder) {
        m_forwarders.push_back(forwarder);
    }
}

std::size_t THRelayForwarding::count()
{
    prune();
    return m_forwarders.size();
}

std::vector<std::shared_ptr<THPeerRelay>> THRelayForwarding::forwarders()
{
    prune();
    std::vector<std::shared_ptr<THPeerRelay>> live;
    for (const auto& weak : m_forwarders) {
        if (auto forwarder = weak.lock()) {
            live.push_back(std::move(forwarder));
        }
    }
    return live;
}

void THRelayForwarding::closeAll()
{
    // Works on a copy with the member already cleared, so closing cannot disturb the loop.
    auto forwarders = m_forwarders;
    m_forwarders.clear();
    for (const auto& weak : forwarders) {
        if (auto forwarder = weak.lock()) {
            forwarder->close();
        }
    }
}
