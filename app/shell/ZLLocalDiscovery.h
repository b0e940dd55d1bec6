#pragma once

#include "ZLLocalAnnouncement.h"
#include "ZLLocalDiscoverySocket.h"
#include "ZLNearbyDevices.h"
#include "events/ZLEventSource.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ZLAppContext;

// Finds devices on the local network without any seed: announces this
// device to a multicast group every 30 s and soon after the interface list
// changes, and listens for the announcements of others. Those it hears go
// to `heardKnown` (the friend contact); what that does not claim goes into a
// small list of nearby devices shown when the user asks, and is never
// contacted from here.
//
// Everything a flood can make it do is bounded: datagrams are dropped
// before parsing beyond a few per second per sender and a few dozen per
// second in all, parsing costs hashing only, the nearby list has a cap, and
// refusals are logged at most once per kLogIntervalMillis.
class ZLLocalDiscovery
{
public:
    // 239.255.0.0/16 is the organisation-local scope, which routers keep
    // inside the site, and the datagrams carry TTL 1, so no router forwards
    // them at all. (224.0.0.0/24 would be link-local by itself, but its
    // addresses are handed out to routing protocols.)
    static constexpr std::uint32_t kGroup = (239u << 24) | (255u << 16) | (77u << 8) | 18u; // 239.255.77.18
    static constexpr std::uint16_t kPort = 47718;
    static constexpr std::int64_t kAnnounceIntervalMillis = 30 * 1000;
    // Reading the interface list is cheap; a change is announced soon.
    static constexpr std::int64_t kInterfaceCheckMillis = 5 * 1000;
    // Datagrams looked at per one-second window: per sender address, in all,
    // and how many different senders are counted in one window.
    static constexpr unsigned kMaxPerSourcePerSecond = 4;
    static constexpr unsigned kMaxPerSecond = 64;
    static constexpr std::size_t kMaxSourcesPerSecond = 64;
    static constexpr std::int64_t kLogIntervalMillis = 10 * 1000;

    using SocketFactory = std::function<std::unique_ptr<ZLLocalDiscoverySocket>()>;
    // True when the announcement was ours or a known device's.
    using KnownHandler
        = std::function<bool(const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& from, std::int64_t now)>;

    // The telehash transport announced: its port, and the address it is
    // bound to (0: every interface). A transport bound to one address is
    // announced on that address's interface only, where it can be reached.
    ZLLocalDiscovery(ZLAppContext& app, SocketFactory socketFactory, THIPv4Endpoint transport, KnownHandler heardKnown,
        ZLNearbyDevices nearby = ZLNearbyDevices());
    ~ZLLocalDiscovery();

    ZLLocalDiscovery(const ZLLocalDiscovery&) = delete;
    ZLLocalDiscovery& operator=(const ZLLocalDiscovery&) = delete;

    // Starts announcing and listening; false (with the reason logged) when
    // the socket cannot be opened. Harmless when running.
    bool start();
    // Stops at once: the socket is closed, the timers cancelled and the
    // nearby list forgotten.
    void stop();
    bool running() const { return m_socket != nullptr; }

    // The strangers' devices heard lately, most recent first.
    std::vector<ZLNearbyDevices::Entry> nearbyDevices();

    // Counters for tests and the debug view.
    struct Counts
    {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        std::uint64_t throttled = 0;
        std::uint64_t refused = 0;
        std::uint64_t accepted = 0;
    };
    const Counts& counts() const { return m_counts; }

private:
    void announce();
    void checkInterfaces(bool force);
    void receive(const THBytes& datagram, const THIPv4Endpoint& from);
    bool admit(std::uint32_t source, std::int64_t now);
    void logDrops(std::int64_t now);
    std::int64_t now() const;

    ZLAppContext& m_app;
    SocketFactory m_socketFactory;
    THIPv4Endpoint m_transport;
    KnownHandler m_heardKnown;
    ZLNearbyDevices m_nearby;
    ZLEventSource m_events;
    std::unique_ptr<ZLLocalDiscoverySocket> m_socket;
    std::vector<std::uint32_t> m_interfaces;
    std::string m_announcement;
    THTimerId m_announceTimer = THNoTimer;
    THTimerId m_interfaceTimer = THNoTimer;
    // The current one-second window of the rate limits.
    std::int64_t m_windowStart = 0;
    unsigned m_windowCount = 0;
    std::map<std::uint32_t, unsigned> m_windowSources;
    // Refusals since the last log line about them.
    std::int64_t m_lastDropLog = std::numeric_limits<std::int64_t>::min() / 2;
    std::uint64_t m_throttledSinceLog = 0;
    std::uint64_t m_refusedSinceLog = 0;
    std::string m_lastRefusal;
    Counts m_counts;
    std::shared_ptr<bool> m_alive;
};
