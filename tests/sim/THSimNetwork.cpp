/*
 * Carries datagrams between simulated sockets. send() takes a datagram out through the sender's
 * NATs, runs the filters, draws loss and duplication, and schedules each copy; arrive() later
 * takes it in through the receiver's NATs and hands it to whichever socket is registered there at
 * that moment. Hosts, NATs and sockets are found through maps keyed by realm and address, so
 * realms can reuse the same addresses. A host must be added before its sockets can bind. All
 * random draws come from one generator, so the order of sends affects the results.
 */
#include "THSimNetwork.h"

#include "THSimUdpSocket.h"
#include "THSimulator.h"

#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>

std::uint32_t thSimIPv4(const char* dottedQuad)
{
    std::uint32_t address = 0;
    if (!thParseIPv4(dottedQuad, address)) {
        ADD_FAILURE() << "not an IPv4 address: " << dottedQuad;
    }
    return address;
}

template <typename Hook> void THSimNetwork::HookList<Hook>::remove(HookId id)
{
    // Only emptied here, so that removing a hook from inside a hook call
    // leaves the list being walked intact; addFilter/addObserver tidy up.
    for (auto& entry : entries) {
        if (entry.first == id) {
            entry.second = nullptr;
        }
    }
}

THSimNetwork::THSimNetwork(THSimulator& simulator, THSimRandom random)
    : m_simulator(simulator)
    , m_random(random)
{
}

THSimNetwork::~THSimNetwork() = default;

std::uint64_t THSimNetwork::addressKey(std::uint32_t realm, std::uint32_t address)
{
    return (static_cast<std::uint64_t>(realm) << 32) | address;
}

std::uint64_t THSimNetwork::socketKey(std::uint32_t realm, const THIPv4Endpoint& endpoint)
{
    return (static_cast<std::uint64_t>(realm) << 48) | (static_cast<std::uint64_t>(endpoint.address) << 16)
        | endpoint.port;
}

bool THSimNetwork::addressTaken(std::uint32_t realm, std::uint32_t address) const
{
    const auto key = addressKey(realm, address);
    // Host addresses and NAT outside addresses share one namespace per realm, so neither may reuse
    // the other's.
    return m_hostByAddress.contains(key) || m_natByOutsideAddress.contains(key);
}

THSimHostId THSimNetwork::addHost(std::string name, std::vector<std::uint32_t> addresses, THSimNat* nat)
{
    const std::uint32_t realm = nat ? nat->realm() : 0;
    if (addresses.empty()) {
        ADD_FAILURE() << "simulated host " << name << " needs at least one address";
    }
    for (auto address : addresses) {
        if (address == 0 || addressTaken(realm, address)) {
            ADD_FAILURE() << "address " << thIPv4String(address) << " of " << name << " is invalid or already in use";
        }
    }
    const auto id = static_cast<THSimHostId>(m_hosts.size());
    for (auto address : addresses) {
        // emplace keeps an existing entry, so after a reported clash the address still belongs to
        // its first owner.
        m_hostByAddress.emplace(addressKey(realm, address), id);
    }
    m_hosts.push_back(Host { std::move(name), realm, std::move(addresses) });
    return id;
}

const std::vector<std::uint32_t>& THSimNetwork::hostAddresses(THSimHostId host) const
{
    return m_hosts.at(host).addresses;
}

const std::string& THSimNetwork::hostName(THSimHostId host) const
{
    return m_hosts.at(host).name;
}

THSimNat& THSimNetwork::addNat(const THSimNatConfig& config, THSimNat* outer)
{
    const std::uint32_t parentRealm = outer ? outer->realm() : 0;
    if (config.outsideAddress == 0 || addressTaken(parentRealm, config.outsideAddress)) {
        ADD_FAILURE() << "NAT outside address " << thIPv4String(config.outsideAddress)
                      << " is invalid or already in use";
    }
    // Numbering starts at 1 because realm 0 is public. send() finds a NAT by its realm number, so
    // entries of m_nats must not be removed or reordered.
    const auto realm = static_cast<std::uint32_t>(m_nats.size() + 1);
    m_nats.push_back(std::make_unique<THSimNat>(config, realm, parentRealm));
    m_natByOutsideAddress.emplace(addressKey(parentRealm, config.outsideAddress), m_nats.back().get());
    return *m_nats.back();
}

void THSimNetwork::setDefaultLinkConditions(const THSimLinkConditions& conditions)
{
    m_defaultConditions = conditions;
}

void THSimNetwork::setLinkConditions(std::uint32_t from, std::uint32_t to, const THSimLinkConditions& conditions)
{
    m_linkConditions[{ from, to }] = conditions;
}

void THSimNetwork::setLinkConditionsBetween(std::uint32_t a, std::uint32_t b, const THSimLinkConditions& conditions)
{
    setLinkConditions(a, b, conditions);
    setLinkConditions(b, a, conditions);
}

void THSimNetwork::clearLinkConditions(std::uint32_t from, std::uint32_t to)
{
    m_linkConditions.erase({ from, to });
}

const THSimLinkConditions& THSimNetwork::linkConditions(std::uint32_t from, std::uint32_t to) const
{
    if (m_linkConditions.empty()) {
        return m_defaultConditions;
    }
    auto found = m_linkConditions.find({ from, to });
    return found == m_linkConditions.end() ? m_defaultConditions : found->second;
}

THSimNetwork::HookId THSimNetwork::addFilter(Filter filter)
{
    std::erase_if(m_filters.entries, [](const auto& entry) { return !entry.second; });
    m_filters.entries.emplace_back(m_nextHookId, std::move(filter));
    return m_nextHookId++;
}

void THSimNetwork::removeFilter(HookId id)
{
    m_filters.remove(id);
}

THSimNetwork::HookId THSimNetwork::addObserver(Observer observer)
{
    std::erase_if(m_observers.entries, [](const auto& entry) { return !entry.second; });
    m_observers.entries.emplace_back(m_nextHookId, std::move(observer));
    return m_nextHookId++;
}

void THSimNetwork::removeObserver(HookId id)
{
    m_observers.remove(id);
}

bool THSimNetwork::portFree(const Host& host, std::uint32_t address, std::uint16_t port) const
{
    if (address != 0) {
        return !m_sockets.contains(socketKey(host.realm, { address, port }));
    }
    return std::none_of(host.addresses.begin(), host.addresses.end(), [&](std::uint32_t a) {
        return m_sockets.contains(socketKey(host.realm, { a, port }));
    });
}

bool THSimNetwork::bindSocket(
    THSimUdpSocket& socket, const THIPv4Endpoint& requested, THIPv4Endpoint& bound, std::string& error)
{
    Host& host = m_hosts.at(socket.host());
    if (requested.address != 0
        && std::find(host.addresses.begin(), host.addresses.end(), requested.address) == host.addresses.end()) {
        error = fmt::format("cannot assign requested address {}", thIPv4String(requested.address));
        return false;
    }
    std::uint16_t port = requested.port;
    if (port == 0) {
        // Ephemeral ports count upwards per host, so a seed always gives a
        // node the same ports whatever the other nodes do.
        const unsigned span = 65536u - kFirstEphemeralPort;
        // Visits each of the 16384 ephemeral ports at most once. The counter moves on even past
        // the chosen port, so a port that is closed is not handed out again until the range wraps.
        for (unsigned tries = 0; tries < span && port == 0; ++tries) {
            const std::uint16_t candidate = host.nextEphemeralPort;
            host.nextEphemeralPort
                = candidate == 65535 ? kFirstEphemeralPort : static_cast<std::uint16_t>(candidate + 1);
            if (portFree(host, requested.address, candidate)) {
                port = candidate;
            }
        }
        if (port == 0) {
            error = "no free ephemeral port";
            return false;
        }
    } else if (!portFree(host, requested.address, port)) {
        error = fmt::format("address already in use: {}", thEndpointString(requested));
        return false;
    }

    socket.m_registrations.clear();
    if (requested.address != 0) {
        socket.m_registrations.push_back(socketKey(host.realm, { requested.address, port }));
    } else {
        // A wildcard bind is stored as one entry per host address, so socketAt() needs no wildcard
        // case, and a later bind of one of those addresses to the same port is refused.
        for (auto address : host.addresses) {
            socket.m_registrations.push_back(socketKey(host.realm, { address, port }));
        }
    }
    for (auto key : socket.m_registrations) {
        m_sockets[key] = &socket;
    }
    socket.m_bound = true;
    // A wildcard bind keeps address 0 here; send() fills in the host's first address as the
    // source.
    bound = { requested.address, port };
    return true;
}

void THSimNetwork::unbindSocket(THSimUdpSocket& socket)
{
    for (auto key : socket.m_registrations) {
        m_sockets.erase(key);
    }
    socket.m_registrations.clear();
    socket.m_bound = false;
}

THSimNat* THSimNetwork::natAt(std::uint32_t realm, std::uint32_t address) const
{
    if (m_natByOutsideAddress.empty()) {
        return nullptr;
    }
    auto found = m_natByOutsideAddress.find(addressKey(realm, address));
    return found == m_natByOutsideAddress.end() ? nullptr : found->second;
}

THSimUdpSocket* THSimNetwork::socketAt(std::uint32_t realm, const THIPv4Endpoint& endpoint) const
{
    auto found = m_sockets.find(socketKey(realm, endpoint));
    return found == m_sockets.end() ? nullptr : found->second;
}

void THSimNetwork::notify(THSimDatagramFate fate, THSimDropReason reason, const THIPv4Endpoint& from,
    const THIPv4Endpoint& to, THByteView bytes)
{
    if (m_observers.entries.empty()) {
        return;
    }
    const THSimDatagramEvent event { fate, reason, m_simulator.nowMillis(), from, to, bytes };
    // By index: an observer may add another one while we walk the list.
    for (std::size_t i = 0; i < m_observers.entries.size(); ++i) {
        if (m_observers.entries[i].second) {
            // Calls a copy, because the hook may remove itself, which empties the stored function,
            // or add another, which can reallocate the vector.
            auto observer = m_observers.entries[i].second;
            observer(event);
        }
    }
}

void THSimNetwork::drop(THSimDropReason reason, const THIPv4Endpoint& from, const THIPv4Endpoint& to, THByteView bytes)
{
    switch (reason) {
    case THSimDropReason::Filtered:
        ++m_stats.filtered;
        break;
    case THSimDropReason::Lost:
        ++m_stats.lost;
        break;
    case THSimDropReason::Unreachable:
        ++m_stats.unreachable;
        break;
    case THSimDropReason::NatRefused:
        ++m_stats.refusedByNat;
        break;
    case THSimDropReason::None:
        break;
    }
    notify(THSimDatagramFate::Dropped, reason, from, to, bytes);
}

bool THSimNetwork::send(THSimUdpSocket& socket, THByteView bytes, const THIPv4Endpoint& to)
{
    // These are the only cases reported to the sender as failure; a datagram dropped later still
    // returns true, as UDP gives no delivery report.
    if (bytes.size() > kMaxDatagramBytes || to.address == 0 || to.port == 0) {
        return false;
    }
    const Host& host = m_hosts.at(socket.host());
    Datagram datagram { host.realm, socket.localEndpoint(), to, THBytes(bytes.begin(), bytes.end()) };
    if (datagram.from.address == 0) {
        datagram.from.address = host.addresses.front();
    }
    // Once nothing is in flight, sent plus duplicated equals delivered plus the four drop
    // counters, since each copy ends in exactly one of them.
    ++m_stats.sent;

    // Leave private networks until the destination is on the same one: a
    // neighbour behind the same NAT is reached directly, anything else
    // through the NAT, which rewrites the source.
    const THIPv4Endpoint origin = datagram.from;
    // For example, a host in realm 1 sending to a public address gets its source mapped by
    // m_nats[0] and moves to that NAT's parent realm. The loop stops at realm 0 at the latest,
    // even if nobody owns the destination; arrive() reports such a datagram as unreachable. A
    // datagram to the sender's own NAT stops in the parent realm and goes back in through that NAT
    // on arrival.
    while (datagram.realm != 0 && !addressTaken(datagram.realm, to.address)) {
        THSimNat& nat = *m_nats[datagram.realm - 1];
        const auto outside = nat.translateOutbound(datagram.from, to, m_simulator.nowMillis());
        if (!outside) {
            // Observers still see a Sent event before the drop, with the inside source, since no
            // complete translation exists.
            notify(THSimDatagramFate::Sent, THSimDropReason::None, origin, to, datagram.bytes);
            drop(THSimDropReason::NatRefused, origin, to, datagram.bytes);
            return true;
        }
        datagram.from = *outside;
        datagram.realm = nat.parentRealm();
    }
    notify(THSimDatagramFate::Sent, THSimDropReason::None, datagram.from, to, datagram.bytes);

    // Each filter receives the bytes as changed by the ones before it, and the first Drop verdict
    // stops the walk.
    for (std::size_t i = 0; i < m_filters.entries.size(); ++i) {
        if (!m_filters.entries[i].second) {
            continue;
        }
        auto filter = m_filters.entries[i].second;
        if (filter(datagram.from, datagram.to, datagram.bytes) == THSimFilterVerdict::Drop) {
            drop(THSimDropReason::Filtered, datagram.from, datagram.to, datagram.bytes);
            return true;
        }
    }

    // Looked up after the filters and with the translated source, so conditions for traffic that
    // leaves through a NAT must name its outside address.
    const THSimLinkConditions conditions = linkConditions(datagram.from.address, datagram.to.address);
    if (m_random.chance(conditions.loss)) {
        drop(THSimDropReason::Lost, datagram.from, datagram.to, datagram.bytes);
        return true;
    }
    if (m_random.chance(conditions.duplicate)) {
        ++m_stats.duplicated;
        scheduleArrival(datagram, conditions);
    }
    scheduleArrival(std::move(datagram), conditions);
    return true;
}

void THSimNetwork::scheduleArrival(Datagram datagram, const THSimLinkConditions& conditions)
{
    // Negative settings count as zero. With delay 10, jitter 5 and reorder delay 50, a copy takes
    // 10 to 15 ms, or 60 to 65 ms if held back.
    std::int64_t delay = std::max<std::int64_t>(conditions.delayMillis, 0);
    delay += m_random.between(0, std::max<std::int64_t>(conditions.jitterMillis, 0));
    if (m_random.chance(conditions.reorder)) {
        delay += std::max<std::int64_t>(conditions.reorderDelayMillis, 0);
    }
    // No socket is captured: the receiver is looked up on arrival, so one closed or bound in the
    // meantime is taken into account. The network itself must outlive the scheduled call.
    m_simulator.scheduleAfter(delay, [this, d = std::move(datagram)]() mutable { arrive(std::move(d)); });
}

void THSimNetwork::arrive(Datagram datagram)
{
    // Enter private networks through their NATs' outside addresses.
    THIPv4Endpoint to = datagram.to;
    std::uint32_t realm = datagram.realm;
    // Each pass goes one NAT deeper: the outside endpoint becomes the inside one and the search
    // continues in that NAT's realm. The source stays as it was on the wire, which is what the
    // filtering rules compare.
    while (THSimNat* nat = natAt(realm, to.address)) {
        const auto inside = nat->translateInbound(datagram.from, to.port, m_simulator.nowMillis());
        if (!inside) {
            drop(THSimDropReason::NatRefused, datagram.from, datagram.to, datagram.bytes);
            return;
        }
        to = *inside;
        realm = nat->realm();
    }
    THSimUdpSocket* socket = socketAt(realm, to);
    if (!socket) {
        drop(THSimDropReason::Unreachable, datagram.from, datagram.to, datagram.bytes);
        return;
    }
    ++m_stats.delivered;
    // Reports the inside endpoint as destination, while drops report the one on the wire. It has
    // to run before the bytes are moved out on the next line.
    notify(THSimDatagramFate::Delivered, THSimDropReason::None, datagram.from, to, datagram.bytes);
    socket->deliver(std::move(datagram.bytes), datagram.from);
}
