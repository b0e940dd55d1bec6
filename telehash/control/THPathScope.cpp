/*
 * Sorts IPv4 addresses into blocks by their leading bits and uses that to judge whether a
 * peer-named address may be sent to. forOffer gathers the facts once per offer, and allows then
 * checks each address against them.
 */
#include "THPathScope.h"

#include "THIdentity.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>

THPathScope::Block THPathScope::blockOf(std::uint32_t address)
{
    if ((address >> 24) == 127) {
        return Block::Loopback;
    }
    if ((address >> 24) == 10) {
        return Block::Private10;
    }
    if ((address >> 20) == ((172u << 4) | 1)) {
        return Block::Private172;
    }
    if ((address >> 16) == ((192u << 8) | 168)) {
        return Block::Private192;
    }
    return Block::Public;
}

THPathScope::THPathScope(bool loopbackAllowed, std::vector<std::uint32_t> ownAddresses)
    : m_loopbackAllowed(loopbackAllowed)
    , m_ownAddresses(std::move(ownAddresses))
{
}

THPathScope THPathScope::forOffer(
    const std::shared_ptr<THPath>& from, const THIdentity* local, const THTransport* transport)
{
    bool loopback = false;
    // The cast of a null `from` yields null, so a relayed offer leaves loopback off here.
    if (auto* path = dynamic_cast<const THIPV4Path*>(from.get())) {
        loopback = blockOf(path->endpoint().address) == Block::Loopback;
    }
    if (auto* ipv4 = dynamic_cast<const THIPv4Transport*>(transport); ipv4 && ipv4->isListening()) {
        loopback = loopback || blockOf(ipv4->localEndpoint().address) == Block::Loopback;
    }
    std::vector<std::uint32_t> own;
    if (local) {
        for (const auto& path : local->availablePaths()) {
            if (auto* ipv4 = dynamic_cast<const THIPV4Path*>(path.get())) {
                own.push_back(ipv4->endpoint().address);
            }
        }
    }
    return THPathScope(loopback, std::move(own));
}

bool THPathScope::allows(std::uint32_t address) const
{
    Block block = blockOf(address);
    switch (block) {
    case Block::Public:
        return true;
    case Block::Loopback:
        return m_loopbackAllowed;
    default:
        return std::any_of(
            m_ownAddresses.begin(), m_ownAddresses.end(), [block](std::uint32_t own) { return blockOf(own) == block; });
    }
}

bool THPathScope::allows(const THPath& path) const
{
    auto* ipv4 = dynamic_cast<const THIPV4Path*>(&path);
    return !ipv4 || allows(ipv4->endpoint().address);
}
