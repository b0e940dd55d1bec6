#pragma once

#include "ZLLocalAnnouncement.h"
#include "runtime/THNetwork.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Devices of strangers heard on the local network, kept only to be shown when
// the user asks (to add one as a friend). Nobody is contacted from here.
//
// Whatever the network sends, the list stays small: at most `capacity`
// entries, the one heard least recently makes room for a new one, and an
// entry not heard for `lifetimeMillis` is gone; one sender address holds at
// most `perAddress` entries.
class ZLNearbyDevices
{
public:
    static constexpr std::size_t kDefaultCapacity = 32;
    // Four announcement periods: a device that missed a few is still listed.
    static constexpr std::int64_t kDefaultLifetimeMillis = 120 * 1000;
    // Entries from one sender address: one host flooding made-up devices
    // pushes out only its own, not its neighbours'.
    static constexpr std::size_t kDefaultPerAddress = 4;

    struct Entry
    {
        ZLLocalAnnouncement announcement;
        // Where it was heard from, with the announced transport port.
        THIPv4Endpoint endpoint;
        std::int64_t firstHeardMillis = 0;
        std::int64_t lastHeardMillis = 0;
    };

    explicit ZLNearbyDevices(std::size_t capacity = kDefaultCapacity,
        std::int64_t lifetimeMillis = kDefaultLifetimeMillis, std::size_t perAddress = kDefaultPerAddress);

    // Records (or refreshes) a device heard at `nowMillis` (monotonic).
    void heard(const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& endpoint, std::int64_t nowMillis);
    // Drops entries not heard within the lifetime.
    void expire(std::int64_t nowMillis);
    // The live entries, most recently heard first.
    std::vector<Entry> entries(std::int64_t nowMillis);
    void clear() { m_entries.clear(); }
    std::size_t size() const { return m_entries.size(); }
    std::size_t capacity() const { return m_capacity; }

private:
    std::size_t m_capacity;
    std::int64_t m_lifetimeMillis;
    std::size_t m_perAddress;
    // Most recently heard first; small enough that a linear search is the
    // cheapest thing to do.
    std::list<Entry> m_entries;
};
