/*
 * Announces this device to a multicast group at intervals and sorts what others announce there.
 * start() opens the socket, encodes the announcement once and sets two timers, one to send and one
 * to watch the network interfaces; stop() undoes this, and start() may follow again. A datagram
 * passes through receive() in a fixed order: own echo, rate limit, parsing, then the known-device
 * handler or the nearby list. Drops are counted and reported together, so a flood on the network
 * does not become a flood in the log.
 */
#include "ZLLocalDiscovery.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "events/ZLAppContext.h"
#include "runtime/THClock.h"

#include <algorithm>

ZLLocalDiscovery::ZLLocalDiscovery(ZLAppContext& app, SocketFactory socketFactory, THIPv4Endpoint transport,
    KnownHandler heardKnown, ZLNearbyDevices nearby)
    : m_app(app)
    , m_socketFactory(std::move(socketFactory))
    , m_transport(transport)
    , m_heardKnown(std::move(heardKnown))
    , m_nearby(std::move(nearby))
    , m_events(app.notificationCenter(), "ZLLocalDiscovery", this)
    , m_alive(std::make_shared<bool>(true))
{
}

// The flag is cleared before stop() so that stop() posts no event in the name of an object being
// destroyed.
ZLLocalDiscovery::~ZLLocalDiscovery()
{
    *m_alive = false;
    stop();
}

std::int64_t ZLLocalDiscovery::now() const
{
    return m_app.node().clock().monotonicMillis();
}

// Returns true at once when already running. On failure m_socket stays empty and no timer is set,
// so a later call can try again.
bool ZLLocalDiscovery::start()
{
    static constexpr std::string_view method = "start";
    if (m_socket) {
        return true;
    }
    const auto& local = m_app.node().localIdentity();
    if (!local || !m_socketFactory) {
        return false;
    }
    m_events.methodCall(method);
    auto socket = m_socketFactory();
    std::string error;
    if (!socket || !socket->open(kGroup, kPort, error)) {
        m_events.warning(method, "local discovery cannot listen on {}: {}",
            thEndpointString(THIPv4Endpoint { kGroup, kPort }), socket ? error : "no socket");
        return false;
    }
    m_socket = std::move(socket);
    // Must be set before the first announce() below and before datagrams arrive, since receive()
    // recognises our own echo by it. It is not encoded again while running.
    m_announcement = ZLLocalAnnouncement::of(*local, m_transport.port).encode();
    std::weak_ptr<bool> alive = m_alive;
    m_socket->setReceiveHandler([this, alive](THBytes datagram, THIPv4Endpoint from) {
        if (!alive.expired()) {
            receive(datagram, from);
        }
    });
    // Together with the forced check, this passes the interface list to the new socket even when
    // the list is empty and would compare as unchanged. The forced check also sends the first
    // announcement.
    m_interfaces.clear();
    checkInterfaces(true);
    THScheduler& scheduler = m_app.node().scheduler();
    m_announceTimer = scheduler.startRepeatingTimer(kAnnounceIntervalMillis, [this, alive] {
        if (!alive.expired()) {
            announce();
        }
    });
    m_interfaceTimer = scheduler.startRepeatingTimer(kInterfaceCheckMillis, [this, alive] {
        if (!alive.expired()) {
            checkInterfaces(false);
        }
    });
    m_events.info(method, "announcing on {} every {} s", thEndpointString(THIPv4Endpoint { kGroup, kPort }),
        kAnnounceIntervalMillis / 1000);
    return true;
}

// Runs from the destructor too, whether or not start() succeeded. Resetting the timer ids keeps a
// second call from cancelling them again.
void ZLLocalDiscovery::stop()
{
    THScheduler& scheduler = m_app.node().scheduler();
    scheduler.cancelTimer(m_announceTimer);
    scheduler.cancelTimer(m_interfaceTimer);
    m_announceTimer = THNoTimer;
    m_interfaceTimer = THNoTimer;
    if (m_socket) {
        // The handler goes before the socket closes, so no datagram is delivered to a half-stopped
        // object.
        m_socket->setReceiveHandler(nullptr);
        m_socket->close();
        m_socket.reset();
        if (*m_alive) {
            m_events.info("stop", "local discovery stopped");
        }
    }
    m_interfaces.clear();
    m_nearby.clear();
}

std::vector<ZLNearbyDevices::Entry> ZLLocalDiscovery::nearbyDevices()
{
    return m_nearby.entries(now());
}

// Picks the interfaces to announce on. A transport bound to one address limits this to the
// interface with that address, while address 0 admits each one that is up, running and not
// loopback.
void ZLLocalDiscovery::checkInterfaces(bool force)
{
    if (!m_socket) {
        return;
    }
    std::vector<std::uint32_t> addresses;
    for (const auto& interface : m_app.node().network().interfaces()) {
        // Loopback is no network to find anyone on.
        if (interface.up && interface.running && !interface.loopback && interface.address != 0
            && (m_transport.address == 0 || interface.address == m_transport.address)) {
            addresses.push_back(interface.address);
        }
    }
    // Sorted and without duplicates, the list compares equal whatever order the system reports: B,
    // A, A and A, B both become A, B.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    if (!force && addresses == m_interfaces) {
        return;
    }
    if (!force) {
        m_events.info("checkInterfaces", "the network changed: {} interface(s)", addresses.size());
    }
    m_interfaces = addresses;
    m_socket->setInterfaces(m_interfaces);
    // A new network hears of us now rather than in up to 30 s.
    announce();
}

// Does nothing without a socket or an interface, so the timer may keep running while the device is
// offline. The count rises only when the socket reports the send as done.
void ZLLocalDiscovery::announce()
{
    if (!m_socket || m_interfaces.empty()) {
        return;
    }
    if (m_socket->sendToGroup(
            THByteView(reinterpret_cast<const std::uint8_t*>(m_announcement.data()), m_announcement.size()))) {
        ++m_counts.sent;
    }
}

// Decides whether a datagram may be parsed, within limits on the total, on distinct sources and on
// each source. Only admitted datagrams use up the budget, so one noisy sender cannot take more
// than its own share.
bool ZLLocalDiscovery::admit(std::uint32_t source, std::int64_t now)
{
    // A window starts with a datagram, not on the clock's full second: opened at 5000, it still
    // covers 5999, and 6000 opens a new one. A time before the start also resets it.
    if (now - m_windowStart >= 1000 || now < m_windowStart) {
        m_windowStart = now;
        m_windowCount = 0;
        m_windowSources.clear();
    }
    if (m_windowCount >= kMaxPerSecond) {
        return false;
    }
    auto it = m_windowSources.find(source);
    if (it == m_windowSources.end()) {
        // Bounds the map's size even when source addresses keep changing.
        if (m_windowSources.size() >= kMaxSourcesPerSecond) {
            return false;
        }
        it = m_windowSources.emplace(source, 0).first;
    }
    if (it->second >= kMaxPerSourcePerSecond) {
        return false;
    }
    ++it->second;
    ++m_windowCount;
    return true;
}

void ZLLocalDiscovery::receive(const THBytes& datagram, const THIPv4Endpoint& from)
{
    ++m_counts.received;
    const std::int64_t at = now();
    // Our own announcement comes back to us over the multicast loop.
    if (datagram.size() == m_announcement.size()
        && std::equal(datagram.begin(), datagram.end(), m_announcement.begin(), m_announcement.end(),
            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
        return;
    }
    // Checked after our own echo, which therefore uses no budget, and before parsing, which is the
    // costly part.
    if (!admit(from.address, at)) {
        ++m_counts.throttled;
        ++m_throttledSinceLog;
        logDrops(at);
        return;
    }
    std::string why;
    auto announcement = ZLLocalAnnouncement::parse(datagram, why);
    if (!announcement) {
        ++m_counts.refused;
        ++m_refusedSinceLog;
        m_lastRefusal = why + " (from " + thIPv4String(from.address) + ")";
        logDrops(at);
        return;
    }
    ++m_counts.accepted;
    // The handler returns true for a device it has taken care of, which then stays off the nearby
    // list.
    if (m_heardKnown && m_heardKnown(*announcement, from, at)) {
        return;
    }
    // The address comes from the datagram, the port from its contents: the sender's transport
    // listens on another port than the one the datagram left from.
    m_nearby.heard(*announcement, THIPv4Endpoint { from.address, announcement->port }, at);
}

// Called on each drop, but writes at most once per interval. Drops in between stay in the counters
// and appear in the next report, which comes with the first drop after the interval has passed.
void ZLLocalDiscovery::logDrops(std::int64_t now)
{
    if (now - m_lastDropLog < kLogIntervalMillis) {
        return;
    }
    m_lastDropLog = now;
    if (m_refusedSinceLog) {
        m_events.warning(
            "receive", "dropped {} malformed local announcement(s); last: {}", m_refusedSinceLog, m_lastRefusal);
    }
    if (m_throttledSinceLog) {
        m_events.warning("receive", "dropped {} local announcement(s) over the rate limits", m_throttledSinceLog);
    }
    m_refusedSinceLog = 0;
    m_throttledSinceLog = 0;
}
