/*
 * Keeps a bounded list of heard devices, one entry per hashname, ordered by the time last heard.
 * That order carries the rest: expiry and eviction take from the back, and a refreshed entry moves
 * to the front.
 */
#include "ZLNearbyDevices.h"

// Zero limits become 1: with a capacity of 0 the eviction loop in heard would never end and would
// pop from an empty list.
ZLNearbyDevices::ZLNearbyDevices(std::size_t capacity, std::int64_t lifetimeMillis, std::size_t perAddress)
    : m_capacity(capacity == 0 ? 1 : capacity)
    , m_lifetimeMillis(lifetimeMillis)
    , m_perAddress(perAddress == 0 ? 1 : perAddress)
{
}

void ZLNearbyDevices::heard(
    const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& endpoint, std::int64_t nowMillis)
{
    expire(nowMillis);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->announcement.hashname == announcement.hashname) {
            // Refreshing in place keeps firstHeardMillis.
            it->announcement = announcement;
            it->endpoint = endpoint;
            it->lastHeardMillis = nowMillis;
            m_entries.splice(m_entries.begin(), m_entries, it);
            return;
        }
    }
    // The sender's least recently heard entry makes room first, then the
    // list's.
    std::size_t fromSender = 0;
    auto oldestFromSender = m_entries.end();
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->endpoint.address == endpoint.address) {
            ++fromSender;
            // Overwritten on each match, so it ends at the sender's rearmost, oldest entry.
            oldestFromSender = it;
        }
    }
    if (fromSender >= m_perAddress) {
        m_entries.erase(oldestFromSender);
    }
    // If the sender just gave up an entry of a full list of 32, 31 remain and nobody else's is
    // dropped.
    while (m_entries.size() >= m_capacity) {
        m_entries.pop_back();
    }
    m_entries.push_front(Entry { announcement, endpoint, nowMillis, nowMillis });
}

void ZLNearbyDevices::expire(std::int64_t nowMillis)
{
    // Ordered by the time last heard: the stale ones are at the back.
    while (!m_entries.empty() && nowMillis - m_entries.back().lastHeardMillis >= m_lifetimeMillis) {
        m_entries.pop_back();
    }
}

std::vector<ZLNearbyDevices::Entry> ZLNearbyDevices::entries(std::int64_t nowMillis)
{
    expire(nowMillis);
    return { m_entries.begin(), m_entries.end() };
}
