#pragma once

#include "runtime/THNetwork.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

class THSimNetwork;

enum class THSimNatMapping
{
    // One outside port per inside socket, whatever the destination.
    EndpointIndependent,
    // A new outside port for every destination endpoint; only that endpoint
    // may answer through it.
    Symmetric,
};

// Which sources may come in through an endpoint-independent mapping.
// Symmetric mappings always accept only the exact endpoint they were made for.
enum class THSimNatFiltering
{
    FullCone, // anyone, once the mapping exists
    AddressRestricted, // addresses the inside socket has sent to
    PortRestricted, // endpoints the inside socket has sent to
};

struct THSimNatConfig
{
    std::uint32_t outsideAddress = 0;
    THSimNatMapping mapping = THSimNatMapping::EndpointIndependent;
    THSimNatFiltering filtering = THSimNatFiltering::AddressRestricted;
    // A mapping with no outbound traffic for this long is forgotten; 0 keeps
    // mappings until rebind().
    std::int64_t mappingTimeoutMillis = 0;
    // Outside ports are handed out upwards from here, never reused until they
    // wrap, so a fresh mapping always shows a different port.
    std::uint16_t firstPort = 20000;
};

// A NAT in front of a private network (a realm). Nodes placed behind it keep
// their inside addresses; what they send to addresses outside the realm leaves
// from the outside address with a mapped port, and what arrives on the outside
// address comes in only through an existing mapping that accepts the source.
class THSimNat
{
public:
    THSimNat(const THSimNatConfig& config, std::uint32_t realm, std::uint32_t parentRealm);

    const THSimNatConfig& config() const { return m_config; }
    std::uint32_t outsideAddress() const { return m_config.outsideAddress; }
    // The private network behind this NAT, and the one its outside address is on.
    std::uint32_t realm() const { return m_realm; }
    std::uint32_t parentRealm() const { return m_parentRealm; }

    // The outside endpoint the inside socket currently uses towards `remote`
    // (any remote for endpoint-independent mapping), if mapped.
    std::optional<THIPv4Endpoint> mappedEndpoint(const THIPv4Endpoint& inside, const THIPv4Endpoint& remote) const;
    std::size_t mappingCount() const { return m_byPort.size(); }

    // Forgets every mapping, as a NAT reboot or a rebinding does: the next
    // outbound datagram of each socket gets a new outside port, and replies to
    // the old ports are refused.
    void rebind();

private:
    friend class THSimNetwork;

    struct Mapping
    {
        THIPv4Endpoint inside;
        THIPv4Endpoint remote; // symmetric only
        std::int64_t lastOutboundMillis = 0;
        std::set<std::uint32_t> contactedAddresses;
        std::set<THIPv4Endpoint> contactedEndpoints;
    };
    using Key = std::pair<THIPv4Endpoint, THIPv4Endpoint>;

    // Outside endpoint for a datagram from `inside` to `remote`; nullopt when
    // every port is taken.
    std::optional<THIPv4Endpoint> translateOutbound(
        const THIPv4Endpoint& inside, const THIPv4Endpoint& remote, std::int64_t nowMillis);
    // Inside endpoint for a datagram from `from` to the outside port; nullopt
    // when the NAT refuses it.
    std::optional<THIPv4Endpoint> translateInbound(
        const THIPv4Endpoint& from, std::uint16_t outsidePort, std::int64_t nowMillis);

    Key keyFor(const THIPv4Endpoint& inside, const THIPv4Endpoint& remote) const;
    bool expired(const Mapping& mapping, std::int64_t nowMillis) const;
    std::optional<std::uint16_t> allocatePort();

    THSimNatConfig m_config;
    std::uint32_t m_realm;
    std::uint32_t m_parentRealm;
    std::map<Key, std::uint16_t> m_byKey;
    std::map<std::uint16_t, Mapping> m_byPort;
    std::uint16_t m_nextPort;
};
