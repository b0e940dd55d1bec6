#pragma once

// The raw baselines the loopback benchmarks set their figures against, all
// measured in the same run: two plain UDP sockets on 127.0.0.1 on one thread
// (a ping-pong, a blast) and the line crypto of one packet on its own. Shared
// so that every benchmark compares with the same physical limit.

#include "BenchLoopbackNodes.h"
#include "BenchLoopbackRuntime.h"
#include "THPacket.h"
#include "crypto/GCMAES256.h"
#include "log/CLCLogger.h"
#include "log/THDiscardingLogSink.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace benchloop {

inline constexpr int kRoundTripWarmup = 200;
inline constexpr int kRoundTrips = 3000;
inline constexpr int kCryptoRounds = 20000;

// User plus system CPU time of the process so far.
inline double cpuMillis()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto millis = [](const timeval& t) { return double(t.tv_sec) * 1000 + double(t.tv_usec) / 1000; };
    return millis(usage.ru_utime) + millis(usage.ru_stime);
}

// ---------------------------------------------------------------------------
// Raw UDP baselines: two plain sockets on 127.0.0.1, same thread, same
// ppoll() wake-ups, no framing and no crypto.

struct RawPair
{
    RawPair()
    {
        for (int* fd : { &a, &b }) {
            *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            // The transport's receive buffer, so both sides queue alike.
            int bytes = THIPv4Transport::receiveBufferBytes;
            ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
            sockaddr_in address = LoopUdpSocket::toSockaddr({ kLoopback, 0 });
            if (::bind(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                std::perror("bind");
                std::exit(2);
            }
        }
        addressA = boundAddress(a);
        addressB = boundAddress(b);
    }
    ~RawPair()
    {
        ::close(a);
        ::close(b);
    }
    RawPair(const RawPair&) = delete;
    RawPair& operator=(const RawPair&) = delete;

    static sockaddr_in boundAddress(int fd)
    {
        sockaddr_in bound {};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        return bound;
    }

    int a = -1, b = -1;
    sockaddr_in addressA {}, addressB {};
};

// Milliseconds per round trip of one datagram of `size` bytes and its echo.
inline std::vector<double> rawPingPong(std::size_t size)
{
    RawPair pair;
    std::vector<std::uint8_t> out(size, 0x5a), in(65536);
    std::vector<double> times;
    for (int i = 0; i < kRoundTripWarmup + kRoundTrips; ++i) {
        auto start = SteadyClock::now();
        ::sendto(
            pair.a, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&pair.addressB), sizeof pair.addressB);
        bool answered = false;
        while (!answered) {
            pollfd fds[2] = { { pair.a, POLLIN, 0 }, { pair.b, POLLIN, 0 } };
            timespec timeout { 1, 0 };
            if (::ppoll(fds, 2, &timeout, nullptr) <= 0) {
                std::fprintf(stderr, "raw ping-pong lost a datagram\n");
                std::exit(1);
            }
            if (fds[1].revents & POLLIN) {
                sockaddr_in from {};
                socklen_t length = sizeof from;
                ssize_t got = ::recvfrom(pair.b, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (got > 0) {
                    ::sendto(pair.b, in.data(), static_cast<std::size_t>(got), 0,
                        reinterpret_cast<const sockaddr*>(&from), length);
                }
            }
            if (fds[0].revents & POLLIN) {
                answered = ::recv(pair.a, in.data(), in.size(), 0) > 0;
            }
        }
        if (i >= kRoundTripWarmup) {
            times.push_back(millisBetween(start, SteadyClock::now()));
        }
    }
    return times;
}

struct BlastResult
{
    double millis = 0;
    double cpuMillis = 0;
    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
};

// Waits for what is still on its way (until `count` arrived or nothing came
// for 100 ms: the rest was dropped) and sets the blast's times.
template <typename Drain>
void finishBlast(const RawPair& pair, int count, Drain& drain, BlastResult& result, SteadyClock::time_point start,
    SteadyClock::time_point last, double startCpu)
{
    while (result.received < static_cast<std::uint64_t>(count)) {
        pollfd fd { pair.b, POLLIN, 0 };
        if (::poll(&fd, 1, 100) <= 0) {
            break;
        }
        drain();
        last = SteadyClock::now();
    }
    result.millis = millisBetween(start, last);
    result.cpuMillis = cpuMillis() - startCpu;
}

// `count` datagrams of `size` bytes, sent as fast as one thread can while
// draining the receiver every burst (a sender that never read would only
// measure the receive buffer overflowing).
inline BlastResult rawBlast(std::size_t size, int count)
{
    constexpr int kBurst = 64;
    RawPair pair;
    std::vector<std::uint8_t> out(size, 0x5a), in(65536);
    BlastResult result;
    auto drain = [&] {
        for (;;) {
            ssize_t got = ::recv(pair.b, in.data(), in.size(), 0);
            if (got < 0) {
                return;
            }
            ++result.received;
            result.bytes += static_cast<std::uint64_t>(got);
        }
    };
    double startCpu = cpuMillis();
    auto start = SteadyClock::now();
    auto last = start;
    for (int i = 0; i < count; ++i) {
        out[0] = static_cast<std::uint8_t>(i);
        while (::sendto(pair.a, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&pair.addressB),
                   sizeof pair.addressB)
            < 0) {
            drain(); // the send queue is full: make room
        }
        if (i % kBurst == kBurst - 1) {
            drain();
            last = SteadyClock::now();
        }
    }
    finishBlast(pair, count, drain, result, start, last, startCpu);
    return result;
}

// The same blast with the kernel's batching for one flow: each burst leaves
// as one send the kernel cuts into datagrams (UDP segmentation offload), and
// the receiver reads them coalesced (UDP GRO), cutting them apart by the
// segment size the kernel reports. On loopback the burst then crosses the
// stack once instead of once a datagram: this is the floor for a sender that
// batches what it sends to one peer, as the production socket does.
inline BlastResult rawBlastSegmented(std::size_t size, int count)
{
    constexpr int kBurst = 16;
    RawPair pair;
    int on = 1;
    ::setsockopt(pair.b, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    std::vector<std::uint8_t> out(size * kBurst, 0x5a), in(65536);
    BlastResult result;
    auto drain = [&] {
        for (;;) {
            iovec vector { in.data(), in.size() };
            alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))] = {};
            msghdr header {};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            ssize_t got = ::recvmsg(pair.b, &header, 0);
            if (got < 0) {
                return;
            }
            int segment = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
                }
            }
            auto length = static_cast<std::uint64_t>(got);
            result.received += segment > 0 ? (length + std::uint64_t(segment) - 1) / std::uint64_t(segment) : 1;
            result.bytes += length;
        }
    };
    auto sendBurst = [&](int datagrams) {
        iovec vector { out.data(), size * std::size_t(datagrams) };
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr header {};
        header.msg_name = &pair.addressB;
        header.msg_namelen = sizeof pair.addressB;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto segment = static_cast<std::uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        return ::sendmsg(pair.a, &header, 0) >= 0;
    };
    double startCpu = cpuMillis();
    auto start = SteadyClock::now();
    auto last = start;
    for (int i = 0; i < count; i += kBurst) {
        int datagrams = std::min(kBurst, count - i);
        while (!sendBurst(datagrams)) {
            if (errno != EAGAIN && errno != ENOBUFS) {
                std::fprintf(stderr, "segmented send refused: %s\n", std::strerror(errno));
                result.millis = result.cpuMillis = 0;
                return result;
            }
            drain();
        }
        drain();
        last = SteadyClock::now();
    }
    finishBlast(pair, count, drain, result, start, last, startCpu);
    return result;
}

// ---------------------------------------------------------------------------
// Line-packet crypto: AES-256-GCM alone over the bytes one packet of the
// channel seals (its inner packet: a channel header and the body), encrypted
// in place at the sender and decrypted in place at the receiver. Nothing of
// the line's own work (writing the header, the IV, buffers) is counted.

inline double linePacketCryptoMicros(std::size_t innerBodyBytes)
{
    THDiscardingLogSink discard;
    CLCLogger quiet(discard);
    THPacket packet;
    packet.header().set("c", std::uint64_t { 1 });
    packet.header().set("seq", std::uint64_t { 12345 });
    packet.header().set("ack", std::uint64_t { 12340 });
    packet.header().set("n", std::uint64_t { 12345 });
    packet.setBody(THBytes(innerBodyBytes, 0x42));
    THBytes text = *packet.encode(quiet);
    THBytes key(32, 1);
    GCMAES256Encryptor encryptor(key);
    GCMAES256Decryptor decryptor(key);
    std::uint8_t iv[16] = {};
    std::uint8_t tag[16] = {};
    std::size_t failed = 0;
    auto start = SteadyClock::now();
    for (int i = 0; i < kCryptoRounds; ++i) {
        // A fresh IV a packet, as a line uses.
        std::memcpy(iv, &i, sizeof i);
        encryptor.encryptInPlace(THByteView(iv, sizeof iv), text, tag);
        failed += decryptor.decryptInPlace(THByteView(iv, sizeof iv), text, THByteView(tag, sizeof tag)) ? 0 : 1;
    }
    double micros = millisBetween(start, SteadyClock::now()) * 1000.0 / kCryptoRounds;
    if (failed != 0 || text[2] != '{') {
        std::fprintf(stderr, "line packets did not decrypt\n");
    }
    return micros;
}

} // namespace benchloop
