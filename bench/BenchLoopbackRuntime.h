#pragma once

// The runtime the loopback benchmarks run their nodes on: one thread's
// epoll loop carrying every node's timers and posted work, non-blocking UDP
// sockets on it, the wall and monotonic clocks, the kernel's random bytes and
// a log sink on standard error. Not Qt's: the benchmarks want a loop whose
// own cost is one epoll_wait() per wake-up whatever the number of sockets
// (the seed load generator holds thousands), so every figure is the nodes'
// work plus kernel loopback.

#include "runtime/THClock.h"
#include "runtime/THLogSink.h"
#include "runtime/THNetwork.h"
#include "runtime/THRandomSource.h"
#include "runtime/THScheduler.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace benchloop {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint32_t kLoopback = 0x7f000001;

// One thread's event loop: timers of every node on it, posted work, and the
// readable sockets. Timers carry their owner so a node that goes away takes
// its pending work with it.
class PollLoop
{
public:
    PollLoop()
        : m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (m_epoll < 0) {
            std::perror("epoll_create1");
            std::abort();
        }
    }
    ~PollLoop() { ::close(m_epoll); }
    PollLoop(const PollLoop&) = delete;
    PollLoop& operator=(const PollLoop&) = delete;

    THTimerId addTimer(
        const void* owner, std::int64_t delayMillis, std::int64_t intervalMillis, std::function<void()> task)
    {
        THTimerId id = ++m_lastId;
        ++stats.timersStarted;
        if (!task) {
            return id;
        }
        auto due = SteadyClock::now() + std::chrono::milliseconds(std::max<std::int64_t>(delayMillis, 0));
        m_timers.emplace(id, Timer { owner, due, intervalMillis, std::move(task) });
        m_queue.insert({ due, id });
        m_byOwner[owner].insert(id);
        return id;
    }

    void cancel(THTimerId id)
    {
        auto it = m_timers.find(id);
        if (it == m_timers.end()) {
            return;
        }
        m_queue.erase({ it->second.due, id });
        forgetOwned(it->second.owner, id);
        m_timers.erase(it);
    }

    void post(const void* owner, std::function<void()> task) { m_posted.push_back({ owner, std::move(task) }); }

    // Drops every timer and posted task of `owner`.
    void dropOwner(const void* owner)
    {
        if (auto owned = m_byOwner.find(owner); owned != m_byOwner.end()) {
            for (THTimerId id : owned->second) {
                if (auto it = m_timers.find(id); it != m_timers.end()) {
                    m_queue.erase({ it->second.due, id });
                    m_timers.erase(it);
                }
            }
            m_byOwner.erase(owned);
        }
        std::erase_if(m_posted, [owner](const auto& entry) { return entry.first == owner; });
    }

    // What the loop did, to tell its share of a figure from the node's.
    struct Stats
    {
        std::uint64_t wakeups = 0;
        std::uint64_t timersStarted = 0;
    };
    Stats stats;

    void watch(int fd, std::function<void()> readable)
    {
        bool known = m_watched.count(fd) != 0;
        m_watched[fd] = std::move(readable);
        if (!known) {
            epoll_event event {};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        }
    }
    void unwatch(int fd)
    {
        if (m_watched.erase(fd) != 0) {
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        }
    }

    // Handles events until `done` holds or `limit` has passed; says whether
    // `done` holds.
    // `between`, when given, runs before each round of events (an
    // application topping up what it writes).
    bool runUntil(
        const std::function<bool()>& done, std::chrono::milliseconds limit, const std::function<void()>& between = {})
    {
        const auto deadline = SteadyClock::now() + limit;
        while (!done()) {
            if (SteadyClock::now() >= deadline) {
                return false;
            }
            if (between) {
                between();
            }
            runOnce(deadline);
        }
        return true;
    }

private:
    struct Timer
    {
        const void* owner;
        SteadyClock::time_point due;
        std::int64_t intervalMillis; // 0: once
        std::function<void()> task;
    };

    void runOnce(SteadyClock::time_point deadline)
    {
        auto posted = std::move(m_posted);
        m_posted.clear();
        for (auto& [owner, task] : posted) {
            (void)owner;
            if (task) {
                task();
            }
        }
        runDueTimers();

        auto now = SteadyClock::now();
        auto wake = deadline;
        if (!m_queue.empty()) {
            wake = std::min(wake, m_queue.begin()->first);
        }
        if (!m_posted.empty()) {
            wake = now;
        }
        auto wait = std::max(wake - now, SteadyClock::duration::zero());
        timespec timeout {};
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
        m_events.resize(std::max<std::size_t>(64, std::min<std::size_t>(m_watched.size(), 1024)));
        int ready = ::epoll_pwait2(m_epoll, m_events.data(), static_cast<int>(m_events.size()), &timeout, nullptr);
        ++stats.wakeups;
        for (int i = 0; i < ready; ++i) {
            // Looked up again: an earlier handler may have closed it.
            auto it = m_watched.find(m_events[static_cast<std::size_t>(i)].data.fd);
            if (it != m_watched.end()) {
                auto handler = it->second;
                handler();
            }
        }
    }

    void runDueTimers()
    {
        const auto now = SteadyClock::now();
        while (!m_queue.empty() && m_queue.begin()->first <= now) {
            THTimerId id = m_queue.begin()->second;
            m_queue.erase(m_queue.begin());
            auto it = m_timers.find(id);
            if (it == m_timers.end()) {
                continue;
            }
            // The task may start or cancel timers (this one included), so it
            // runs from a local copy and the table is looked up afterwards.
            std::function<void()> task = std::move(it->second.task);
            std::int64_t interval = it->second.intervalMillis;
            if (interval <= 0) {
                forgetOwned(it->second.owner, id);
                m_timers.erase(it);
                task();
                continue;
            }
            task();
            auto again = m_timers.find(id);
            if (again != m_timers.end()) {
                again->second.task = std::move(task);
                again->second.due = now + std::chrono::milliseconds(interval);
                m_queue.insert({ again->second.due, id });
            }
        }
    }

    void forgetOwned(const void* owner, THTimerId id)
    {
        if (auto owned = m_byOwner.find(owner); owned != m_byOwner.end()) {
            owned->second.erase(id);
            if (owned->second.empty()) {
                m_byOwner.erase(owned);
            }
        }
    }

    int m_epoll = -1;
    std::unordered_map<THTimerId, Timer> m_timers;
    std::unordered_map<const void*, std::unordered_set<THTimerId>> m_byOwner;
    std::set<std::pair<SteadyClock::time_point, THTimerId>> m_queue;
    std::vector<std::pair<const void*, std::function<void()>>> m_posted;
    std::unordered_map<int, std::function<void()>> m_watched;
    std::vector<epoll_event> m_events;
    THTimerId m_lastId = THNoTimer;
};

// One node's view of the shared loop; its timers die with it.
class LoopScheduler : public THScheduler
{
public:
    explicit LoopScheduler(PollLoop& loop)
        : m_loop(loop)
    {
    }
    ~LoopScheduler() override { m_loop.dropOwner(this); }

    THTimerId startTimer(std::int64_t delayMillis, std::function<void()> task) override
    {
        return m_loop.addTimer(this, delayMillis, 0, std::move(task));
    }
    THTimerId startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task) override
    {
        // A zero interval would spin the loop.
        return m_loop.addTimer(this, intervalMillis, std::max<std::int64_t>(intervalMillis, 1), std::move(task));
    }
    void cancelTimer(THTimerId timer) override { m_loop.cancel(timer); }
    void post(std::function<void()> task) override { m_loop.post(this, std::move(task)); }

private:
    PollLoop& m_loop;
};

// Datagrams a node handed to the kernel, to learn the sizes the baselines
// must use.
struct SendCounters
{
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
};

// A non-blocking UDP socket read by the poll loop, the same way the
// production socket is read by Qt's notifier: drain up to a bound per wake-up,
// one handler call per datagram.
class LoopUdpSocket : public THUdpSocket
{
public:
    static constexpr int kMaxDatagramsPerWake = 4096;

    LoopUdpSocket(PollLoop& loop, SendCounters& counters)
        : m_loop(loop)
        , m_counters(counters)
    {
    }
    ~LoopUdpSocket() override { close(); }

    bool bind(const THIPv4Endpoint& local, std::string& error) override
    {
        if (!ensureSocket(error)) {
            return false;
        }
        sockaddr_in address = toSockaddr(local);
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = "bind failed";
            return false;
        }
        sockaddr_in bound {};
        socklen_t length = sizeof bound;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length);
        m_local = { ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port) };
        m_loop.watch(m_fd, [this] { readPending(); });
        return true;
    }
    THIPv4Endpoint localEndpoint() const override { return m_local; }
    void setReceiveHandler(ReceiveHandler handler) override { m_handler = std::move(handler); }
    int setReceiveBufferSize(int bytes) override
    {
        std::string ignored;
        if (!ensureSocket(ignored)) {
            return 0;
        }
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        int granted = 0;
        socklen_t length = sizeof granted;
        ::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
        return granted;
    }
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override
    {
        if (m_fd < 0) {
            return false;
        }
        sockaddr_in address = toSockaddr(to);
        ssize_t sent = ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
            reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent < 0 || static_cast<std::size_t>(sent) != datagram.size()) {
            return false;
        }
        ++m_counters.datagrams;
        m_counters.bytes += datagram.size();
        return true;
    }
    void close() override
    {
        if (m_fd >= 0) {
            m_loop.unwatch(m_fd);
            ::close(m_fd);
            m_fd = -1;
        }
    }

    static sockaddr_in toSockaddr(const THIPv4Endpoint& endpoint)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(endpoint.address);
        address.sin_port = htons(endpoint.port);
        return address;
    }

private:
    bool ensureSocket(std::string& error)
    {
        if (m_fd < 0) {
            m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        }
        if (m_fd < 0) {
            error = "socket failed";
        }
        return m_fd >= 0;
    }

    void readPending()
    {
        for (int count = 0; count < kMaxDatagramsPerWake && m_fd >= 0; ++count) {
            sockaddr_in from {};
            socklen_t fromLength = sizeof from;
            THBytes& buffer = receiveBuffer();
            ssize_t got
                = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (m_handler) {
                m_handler(THMutableByteView(buffer.data(), static_cast<std::size_t>(got)),
                    { ntohl(from.sin_addr.s_addr), ntohs(from.sin_port) });
            }
        }
    }

    PollLoop& m_loop;
    SendCounters& m_counters;
    int m_fd = -1;
    THIPv4Endpoint m_local;
    ReceiveHandler m_handler;

    // One per thread, not per socket: the handler is lent it only for its
    // call, and a load generator holds thousands of sockets.
    static THBytes& receiveBuffer()
    {
        thread_local THBytes buffer(65536);
        return buffer;
    }
};

class LoopNetwork : public THNetwork
{
public:
    LoopNetwork(PollLoop& loop, SendCounters& counters)
        : m_loop(loop)
        , m_counters(counters)
    {
    }
    std::unique_ptr<THUdpSocket> createUdpSocket() override
    {
        return std::make_unique<LoopUdpSocket>(m_loop, m_counters);
    }
    std::vector<THNetworkInterface> interfaces() override
    {
        return { THNetworkInterface { "lo", kLoopback, 0xff000000, true, true, true } };
    }

private:
    PollLoop& m_loop;
    SendCounters& m_counters;
};

class SystemClock : public THClock
{
public:
    std::int64_t wallMillis() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t monotonicMillis() const override
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
    }
};

// The kernel's random bytes, as production draws them (key material and IVs
// cost what they cost there).
class KernelRandom : public THRandomSource
{
public:
    void fill(std::uint8_t* out, std::size_t length) override
    {
        while (length > 0) {
            ssize_t got = ::getrandom(out, length, 0);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::perror("getrandom");
                std::abort();
            }
            out += got;
            length -= static_cast<std::size_t>(got);
        }
    }
};

// Only warnings and worse are formatted (the logger filters first); they go
// to standard error so a misbehaving run shows why.
class StderrLogSink : public THLogSink
{
public:
    explicit StderrLogSink(std::string name)
        : m_name(std::move(name))
    {
    }
    void write(int level, std::string_view line) override
    {
        std::fprintf(stderr, "[%s %d] %.*s\n", m_name.c_str(), level, static_cast<int>(line.size()), line.data());
    }

private:
    std::string m_name;
};

} // namespace benchloop
