#pragma once

#include "THSimDatagramEvent.h"
#include "THSimLinkConditions.h"
#include "THSimNat.h"
#include "THSimRandom.h"
#include "runtime/THBytes.h"
#include "runtime/THNetwork.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class THSimulator;
class THSimUdpSocket;

using THSimHostId = std::uint32_t;

enum class THSimFilterVerdict
{
    Keep,
    Drop,
};

struct THSimNetworkStats
{
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t filtered = 0;
    std::uint64_t lost = 0;
    std::uint64_t unreachable = 0;
    std::uint64_t refusedByNat = 0;
};

// Host-order address from dotted text, for test tables; a typo fails the test.
std::uint32_t thSimIPv4(const char* dottedQuad);

// The simulated IPv4 UDP network all nodes of one simulator share.
//
// Addresses live in realms: realm 0 is the public network, and each NAT opens
// a private realm behind it, so two NATs may both use 192.168.1.x inside.
// Link conditions, filters and observers see a datagram as it travels between
// two addresses on the wire: the source after the sender's NAT, the
// destination before the receiver's NAT.
class THSimNetwork
{
public:
    using Filter
        = std::function<THSimFilterVerdict(const THIPv4Endpoint& from, const THIPv4Endpoint& to, THBytes& bytes)>;
    using Observer = std::function<void(const THSimDatagramEvent& event)>;
    using HookId = std::uint64_t;

    // The largest payload an IPv4 UDP datagram can carry.
    static constexpr std::size_t kMaxDatagramBytes = 65507;
    static constexpr std::uint16_t kFirstEphemeralPort = 49152;

    THSimNetwork(THSimulator& simulator, THSimRandom random);
    ~THSimNetwork();

    THSimNetwork(const THSimNetwork&) = delete;
    THSimNetwork& operator=(const THSimNetwork&) = delete;

    // Topology. A host owns its addresses in one realm (the public network, or
    // behind `nat`); addresses must be unique within the realm.
    THSimHostId addHost(std::string name, std::vector<std::uint32_t> addresses, THSimNat* nat = nullptr);
    const std::vector<std::uint32_t>& hostAddresses(THSimHostId host) const;
    const std::string& hostName(THSimHostId host) const;
    // A NAT whose outside address is on the public network, or behind `outer`
    // (carrier-grade NAT in front of a home NAT).
    THSimNat& addNat(const THSimNatConfig& config, THSimNat* outer = nullptr);

    // Link behaviour: a default for every pair of addresses, overridable per
    // direction (source address, destination address).
    void setDefaultLinkConditions(const THSimLinkConditions& conditions);
    const THSimLinkConditions& defaultLinkConditions() const { return m_defaultConditions; }
    void setLinkConditions(std::uint32_t from, std::uint32_t to, const THSimLinkConditions& conditions);
    // Both directions at once.
    void setLinkConditionsBetween(std::uint32_t a, std::uint32_t b, const THSimLinkConditions& conditions);
    void clearLinkConditions(std::uint32_t from, std::uint32_t to);
    const THSimLinkConditions& linkConditions(std::uint32_t from, std::uint32_t to) const;

    // Filters run in the order added, once per sent datagram, before loss; a
    // filter may rewrite the bytes. Observers see every sent, delivered and
    // dropped datagram. Either may be removed from inside its own call.
    HookId addFilter(Filter filter);
    void removeFilter(HookId id);
    HookId addObserver(Observer observer);
    void removeObserver(HookId id);

    const THSimNetworkStats& stats() const { return m_stats; }

private:
    friend class THSimUdpSocket;

    struct Host
    {
        std::string name;
        std::uint32_t realm = 0;
        std::vector<std::uint32_t> addresses;
        std::uint16_t nextEphemeralPort = kFirstEphemeralPort;
    };

    struct Datagram
    {
        std::uint32_t realm;
        THIPv4Endpoint from;
        THIPv4Endpoint to;
        THBytes bytes;
    };

    template <typename Hook> struct HookList
    {
        std::vector<std::pair<HookId, Hook>> entries;
        void remove(HookId id);
    };

    // Socket side.
    bool bindSocket(THSimUdpSocket& socket, const THIPv4Endpoint& requested, THIPv4Endpoint& bound, std::string& error);
    void unbindSocket(THSimUdpSocket& socket);
    bool send(THSimUdpSocket& socket, THByteView bytes, const THIPv4Endpoint& to);

    void arrive(Datagram datagram);
    void scheduleArrival(Datagram datagram, const THSimLinkConditions& conditions);
    void notify(THSimDatagramFate fate, THSimDropReason reason, const THIPv4Endpoint& from, const THIPv4Endpoint& to,
        THByteView bytes);
    void drop(THSimDropReason reason, const THIPv4Endpoint& from, const THIPv4Endpoint& to, THByteView bytes);

    bool addressTaken(std::uint32_t realm, std::uint32_t address) const;
    bool portFree(const Host& host, std::uint32_t address, std::uint16_t port) const;
    THSimNat* natAt(std::uint32_t realm, std::uint32_t address) const;
    THSimUdpSocket* socketAt(std::uint32_t realm, const THIPv4Endpoint& endpoint) const;

    static std::uint64_t addressKey(std::uint32_t realm, std::uint32_t address);
    static std::uint64_t socketKey(std::uint32_t realm, const THIPv4Endpoint& endpoint);

    THSimulator& m_simulator;
    THSimRandom m_random;
    std::vector<Host> m_hosts;
    std::vector<std::unique_ptr<THSimNat>> m_nats; // realm n is behind m_nats[n - 1]
    std::unordered_map<std::uint64_t, THSimHostId> m_hostByAddress;
    std::unordered_map<std::uint64_t, THSimNat*> m_natByOutsideAddress;
    std::unordered_map<std::uint64_t, THSimUdpSocket*> m_sockets;

    THSimLinkConditions m_defaultConditions;
    std::map<std::pair<std::uint32_t, std::uint32_t>, THSimLinkConditions> m_linkConditions;

    HookList<Filter> m_filters;
    HookList<Observer> m_observers;
    HookId m_nextHookId = 1;
    THSimNetworkStats m_stats;
};
