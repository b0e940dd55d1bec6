#pragma once

#include "THExternalAddresses.h"
#include "runtime/THScheduler.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

class THIdentity;
class THPath;
class THSwitch;

// Keeps the external paths on the local identity (those that path offers and
// introductions advertise) in step with what THExternalAddresses believes:
// a believed address is added as a path, one that is no longer believed (its
// reports lapsed or were outweighed) is taken off again. Paths the local
// identity had otherwise (its interfaces) are never touched. Owned by the
// switch.
class THExternalPaths
{
public:
    explicit THExternalPaths(THSwitch& owner);

    // A path answer from `reporter` says it sees us at `seen` (path JSON).
    // Addresses that are already one of our interface paths, and ones the
    // IPv4 transport refuses, are ignored.
    void report(THIdentity& reporter, const nlohmann::json& seen);
    // Drops lapsed reports and updates the local identity.
    void refresh();

    const THExternalAddresses& addresses() const { return m_addresses; }
    // Whether `path` is one of the external paths this added.
    bool owns(const THPath& path) const;

private:
    void armExpiry();

    THSwitch& m_switch;
    THExternalAddresses m_addresses;
    std::vector<std::shared_ptr<THPath>> m_paths;
    THTimerId m_expiryTimer = THNoTimer;
};
