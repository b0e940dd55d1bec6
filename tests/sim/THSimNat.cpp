/*
 * Rewrites datagram endpoints as they cross a simulated NAT. Outbound traffic finds or creates a
 * mapping, and inbound traffic is looked up by outside port and then checked against the filtering
 * rule. Two maps hold the same set of mappings, one by key and one by port, so every insertion and
 * removal must touch both. Expiry is lazy: a stale mapping is removed when a datagram next tries
 * to use it, not by a timer.
 */
#include "THSimNat.h"

#include <algorithm>

THSimNat::THSimNat(const THSimNatConfig& config, std::uint32_t realm, std::uint32_t parentRealm)
    : m_config(config)
    , m_realm(realm)
    , m_parentRealm(parentRealm)
    , m_nextPort(std::max<std::uint16_t>(config.firstPort, 1))
{
}

THSimNat::Key THSimNat::keyFor(const THIPv4Endpoint& inside, const THIPv4Endpoint& remote) const
{
    if (m_config.mapping == THSimNatMapping::Symmetric) {
        return { inside, remote };
    }
    // The blank remote makes every destination share one key, and therefore one outside port, per
    // inside socket.
    return { inside, THIPv4Endpoint {} };
}

bool THSimNat::expired(const Mapping& mapping, std::int64_t nowMillis) const
{
    // Reaching the limit already counts as expired: with a timeout of 30000, a mapping idle for
    // exactly 30000 ms is gone.
    return m_config.mappingTimeoutMillis > 0 && nowMillis - mapping.lastOutboundMillis >= m_config.mappingTimeoutMillis;
}

std::optional<THIPv4Endpoint> THSimNat::mappedEndpoint(const THIPv4Endpoint& inside, const THIPv4Endpoint& remote) const
{
    auto found = m_byKey.find(keyFor(inside, remote));
    if (found == m_byKey.end()) {
        return std::nullopt;
    }
    return THIPv4Endpoint { m_config.outsideAddress, found->second };
}

void THSimNat::rebind()
{
    // m_nextPort is left alone, so new mappings continue from the next port instead of getting the
    // old ones back at once.
    m_byKey.clear();
    m_byPort.clear();
}

std::optional<std::uint16_t> THSimNat::allocatePort()
{
    const std::uint16_t first = std::max<std::uint16_t>(m_config.firstPort, 1);
    const unsigned span = 65536u - first;
    // Tries each port from first to 65535 at most once, wrapping at the end; a firstPort of 65534
    // gives a span of 2.
    for (unsigned tries = 0; tries < span; ++tries) {
        const std::uint16_t port = m_nextPort;
        m_nextPort = port == 65535 ? first : static_cast<std::uint16_t>(port + 1);
        if (!m_byPort.contains(port)) {
            return port;
        }
    }
    return std::nullopt;
}

std::optional<THIPv4Endpoint> THSimNat::translateOutbound(
    const THIPv4Endpoint& inside, const THIPv4Endpoint& remote, std::int64_t nowMillis)
{
    const Key key = keyFor(inside, remote);
    auto found = m_byKey.find(key);
    if (found != m_byKey.end() && expired(m_byPort.at(found->second), nowMillis)) {
        m_byPort.erase(found->second);
        m_byKey.erase(found);
        found = m_byKey.end();
    }
    if (found == m_byKey.end()) {
        const auto port = allocatePort();
        if (!port) {
            return std::nullopt;
        }
        found = m_byKey.emplace(key, *port).first;
        Mapping mapping;
        mapping.inside = inside;
        mapping.remote = key.second;
        m_byPort.emplace(*port, std::move(mapping));
    }
    Mapping& mapping = m_byPort.at(found->second);
    // Only outbound traffic refreshes the timeout; translateInbound leaves it alone.
    mapping.lastOutboundMillis = nowMillis;
    mapping.contactedAddresses.insert(remote.address);
    mapping.contactedEndpoints.insert(remote);
    return THIPv4Endpoint { m_config.outsideAddress, found->second };
}

std::optional<THIPv4Endpoint> THSimNat::translateInbound(
    const THIPv4Endpoint& from, std::uint16_t outsidePort, std::int64_t nowMillis)
{
    auto found = m_byPort.find(outsidePort);
    if (found == m_byPort.end()) {
        return std::nullopt;
    }
    const Mapping& mapping = found->second;
    if (expired(mapping, nowMillis)) {
        // The key must be erased first, because mapping refers into the entry that the next line
        // destroys.
        m_byKey.erase(keyFor(mapping.inside, mapping.remote));
        m_byPort.erase(found);
        return std::nullopt;
    }
    bool accepted = false;
    if (m_config.mapping == THSimNatMapping::Symmetric) {
        accepted = from == mapping.remote;
    } else {
        switch (m_config.filtering) {
        case THSimNatFiltering::FullCone:
            accepted = true;
            break;
        case THSimNatFiltering::AddressRestricted:
            accepted = mapping.contactedAddresses.contains(from.address);
            break;
        case THSimNatFiltering::PortRestricted:
            accepted = mapping.contactedEndpoints.contains(from);
            break;
        }
    }
    if (!accepted) {
        return std::nullopt;
    }
    return mapping.inside;
}
