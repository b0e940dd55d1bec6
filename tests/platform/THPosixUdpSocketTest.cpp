#include "THPosixUdpSocket.h"

#include "EventLoopWait.h"

#include <QTimer>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t Loopback = 0x7f000001;

struct Received
{
    THBytes datagram;
    THIPv4Endpoint from;
};

// A socket bound to 127.0.0.1 on a system-chosen port that records what it
// receives.
struct BoundSocket
{
    std::unique_ptr<THPosixUdpSocket> socket = std::make_unique<THPosixUdpSocket>();
    std::vector<Received> received;

    BoundSocket()
    {
        std::string error;
        EXPECT_TRUE(socket->bind({ Loopback, 0 }, error)) << error;
        socket->setReceiveHandler([this](THMutableByteView datagram, THIPv4Endpoint from) {
            received.push_back({ THBytes(datagram.begin(), datagram.end()), from });
        });
    }

    THIPv4Endpoint endpoint() const { return socket->localEndpoint(); }
};

TEST(THPosixUdpSocket, BindToPortZeroReportsTheChosenPort)
{
    BoundSocket a;
    EXPECT_EQ(a.endpoint().address, Loopback);
    EXPECT_NE(a.endpoint().port, 0);
}

TEST(THPosixUdpSocket, TwoSocketsExchangeDatagramsBothWaysWithTheRightSender)
{
    BoundSocket a;
    BoundSocket b;

    ASSERT_TRUE(a.socket->sendTo(thBytes("hello b"), b.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return b.received.size() == 1; }));
    EXPECT_EQ(thString(b.received[0].datagram), "hello b");
    EXPECT_EQ(b.received[0].from, a.endpoint());

    ASSERT_TRUE(b.socket->sendTo(thBytes("hello a"), b.received[0].from));
    ASSERT_TRUE(runLoopUntil([&] { return a.received.size() == 1; }));
    EXPECT_EQ(thString(a.received[0].datagram), "hello a");
    EXPECT_EQ(a.received[0].from, b.endpoint());
}

TEST(THPosixUdpSocket, LargestAndEmptyDatagramsArriveIntact)
{
    BoundSocket a;
    BoundSocket b;
    // 65535 minus the IPv4 and UDP headers.
    THBytes largest(65507);
    for (std::size_t i = 0; i < largest.size(); ++i) {
        largest[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    ASSERT_TRUE(a.socket->sendTo(largest, b.endpoint()));
    ASSERT_TRUE(a.socket->sendTo(THBytes {}, b.endpoint()));

    ASSERT_TRUE(runLoopUntil([&] { return b.received.size() == 2; }));
    EXPECT_EQ(b.received[0].datagram, largest);
    EXPECT_TRUE(b.received[1].datagram.empty());
}

TEST(THPosixUdpSocket, SendFailureIsReported)
{
    BoundSocket a;
    BoundSocket b;
    THBytes tooLarge(70000, 0x55);
    EXPECT_FALSE(a.socket->sendTo(tooLarge, b.endpoint()));

    a.socket->close();
    EXPECT_FALSE(a.socket->sendTo(thBytes("after close"), b.endpoint()));

    THPosixUdpSocket neverBound;
    EXPECT_FALSE(neverBound.sendTo(thBytes("unbound"), b.endpoint()));
}

struct BindFailure
{
    const char* name;
    // Given a port already bound on 127.0.0.1, the endpoint to try.
    THIPv4Endpoint (*endpoint)(std::uint16_t takenPort);
};

class THPosixUdpSocketBindFailure : public testing::TestWithParam<BindFailure>
{
};

TEST_P(THPosixUdpSocketBindFailure, FailsWithTheSystemsReason)
{
    BoundSocket taken;
    THIPv4Endpoint target = GetParam().endpoint(taken.endpoint().port);

    THPosixUdpSocket socket;
    std::string error;
    EXPECT_FALSE(socket.bind(target, error));
    EXPECT_NE(error.find(thEndpointString(target)), std::string::npos) << error;
    // The reason text follows the endpoint.
    EXPECT_GT(error.size(), thEndpointString(target).size() + 8) << error;
    EXPECT_EQ(socket.localEndpoint(), THIPv4Endpoint {});

    // A failed bind leaves the socket usable for another try.
    std::string retryError;
    EXPECT_TRUE(socket.bind({ Loopback, 0 }, retryError)) << retryError;
}

INSTANTIATE_TEST_SUITE_P(Causes, THPosixUdpSocketBindFailure,
    testing::Values(BindFailure { "PortTaken",
                        [](std::uint16_t port) {
                            return THIPv4Endpoint { Loopback, port };
                        } },
        BindFailure { "PortTakenOnLoopbackWhenBindingAny",
            [](std::uint16_t port) {
                return THIPv4Endpoint { 0, port };
            } },
        // TEST-NET-1 is never assigned to this host.
        BindFailure { "AddressNotLocal",
            [](std::uint16_t) {
                return THIPv4Endpoint { 0xc0000201, 0 };
            } }),
    [](const testing::TestParamInfo<BindFailure>& info) { return std::string(info.param.name); });

TEST(THPosixUdpSocket, BindingTwiceIsRefused)
{
    BoundSocket a;
    std::string error;
    EXPECT_FALSE(a.socket->bind({ Loopback, 0 }, error));
    EXPECT_FALSE(error.empty());
}

TEST(THPosixUdpSocket, BurstArrivesCompleteWithALargeReceiveBuffer)
{
    constexpr int Count = 500;
    BoundSocket receiver;
    int granted = receiver.socket->setReceiveBufferSize(4 * 1024 * 1024);
    // Each small datagram costs the kernel about 1 KiB of buffer accounting;
    // a host whose rmem_max is below that cannot hold the burst.
    if (granted < Count * 2048) {
        GTEST_SKIP() << "receive buffer granted only " << granted << " bytes (net.core.rmem_max too low)";
    }
    BoundSocket sender;

    // Sent before the loop runs: all of them sit in the buffer and must be
    // drained, not one per loop turn or fewer.
    for (int i = 0; i < Count; ++i) {
        THBytes datagram = thBytes("burst " + std::to_string(i));
        ASSERT_TRUE(sender.socket->sendTo(datagram, receiver.endpoint())) << i;
    }

    ASSERT_TRUE(runLoopUntil([&] { return receiver.received.size() == Count; }))
        << receiver.received.size() << " of " << Count;
    std::set<std::string> texts;
    for (const Received& r : receiver.received) {
        texts.insert(thString(r.datagram));
        EXPECT_EQ(r.from, sender.endpoint());
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(Count));
    // Loopback keeps one sender's order, and so must reading many per call.
    for (int i = 0; i < Count; ++i) {
        EXPECT_EQ(thString(receiver.received[static_cast<std::size_t>(i)].datagram), "burst " + std::to_string(i));
    }
}

TEST(THPosixUdpSocket, ReceiveBufferSizeCanBeSetBeforeBinding)
{
    THPosixUdpSocket socket;
    EXPECT_GT(socket.setReceiveBufferSize(256 * 1024), 0);
    std::string error;
    EXPECT_TRUE(socket.bind({ Loopback, 0 }, error)) << error;
}

TEST(THPosixUdpSocket, HandlerMayCloseTheSocketMidBatch)
{
    BoundSocket a;
    BoundSocket b;
    int delivered = 0;
    b.socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint) {
        ++delivered;
        b.socket->close();
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(a.socket->sendTo(thBytes("x"), b.endpoint()));
    }
    ASSERT_TRUE(runLoopUntil([&] { return delivered > 0; }));

    // A later datagram on a fresh socket shows the loop went on.
    BoundSocket c;
    ASSERT_TRUE(a.socket->sendTo(thBytes("after"), c.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return c.received.size() == 1; }));
    EXPECT_EQ(delivered, 1);
}

// A handler may run a nested event loop (a modal dialog) that reads more
// datagrams before it returns; the bytes it was lent must stay its own.
TEST(THPosixUdpSocket, NestedReadLeavesTheOuterDatagramIntact)
{
    BoundSocket a;
    BoundSocket b;
    std::vector<std::string> seen;
    bool nested = false;
    b.socket->setReceiveHandler([&](THMutableByteView datagram, THIPv4Endpoint) {
        if (nested) {
            seen.push_back(thString(datagram));
            return;
        }
        nested = true;
        EXPECT_TRUE(a.socket->sendTo(thBytes("second, longer"), b.endpoint()));
        EXPECT_TRUE(runLoopUntil([&] { return seen.size() == 1; }));
        seen.push_back("outer " + thString(datagram));
    });
    ASSERT_TRUE(a.socket->sendTo(thBytes("first"), b.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string> { "second, longer", "outer first" }));

    // Reading goes on normally once the nested loop is over.
    ASSERT_TRUE(a.socket->sendTo(thBytes("third"), b.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen.back(), "third");
}

TEST(THPosixUdpSocket, HandlerMayDestroyTheSocketMidBatch)
{
    BoundSocket a;
    auto b = std::make_unique<BoundSocket>();
    THIPv4Endpoint bEndpoint = b->endpoint();
    int delivered = 0;
    b->socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint) {
        ++delivered;
        b.reset();
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(a.socket->sendTo(thBytes("x"), bEndpoint));
    }
    ASSERT_TRUE(runLoopUntil([&] { return delivered > 0; }));

    BoundSocket c;
    ASSERT_TRUE(a.socket->sendTo(thBytes("after"), c.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return c.received.size() == 1; }));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(b, nullptr);
}

// Answers sent from a receive handler are queued and leave together once
// the batch is handled; large ones go at once. None may be lost, repeated or
// overtaken, however the burst falls into batches.
TEST(THPosixUdpSocket, AnswersFromHandlersArriveCompleteAndInOrder)
{
    BoundSocket a;
    BoundSocket b;
    constexpr int kCount = 3 * THPosixUdpSocket::SendBatch + 5;
    b.socket->setReceiveHandler([&](THMutableByteView received, THIPv4Endpoint from) {
        THBytes datagram(received.begin(), received.end());
        int n = datagram[0] | (datagram[1] << 8);
        // Every seventh answer is too large to be queued.
        datagram.resize(n % 7 == 0 ? THPosixUdpSocket::MaxQueuedDatagramSize + 100 : 64, 0x5a);
        EXPECT_TRUE(b.socket->sendTo(datagram, from));
    });
    a.socket->setReceiveBufferSize(1 << 20);
    for (int i = 0; i < kCount; ++i) {
        THBytes datagram { static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8) };
        ASSERT_TRUE(a.socket->sendTo(datagram, b.endpoint()));
    }
    ASSERT_TRUE(runLoopUntil([&] { return a.received.size() >= std::size_t(kCount); }));
    ASSERT_EQ(a.received.size(), std::size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
        const THBytes& answer = a.received[std::size_t(i)].datagram;
        ASSERT_GE(answer.size(), 2u);
        EXPECT_EQ(answer[0] | (answer[1] << 8), i);
        EXPECT_EQ(answer.size(), i % 7 == 0 ? THPosixUdpSocket::MaxQueuedDatagramSize + 100 : 64u);
        EXPECT_EQ(a.received[std::size_t(i)].from, b.endpoint());
    }
}

// What a handler queued before closing or destroying its socket still leaves.
TEST(THPosixUdpSocket, AnswersQueuedBeforeCloseOrDestructionStillLeave)
{
    for (bool destroy : { false, true }) {
        SCOPED_TRACE(destroy ? "destroyed" : "closed");
        BoundSocket a;
        auto b = std::make_unique<BoundSocket>();
        THIPv4Endpoint bEndpoint = b->endpoint();
        b->socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint from) {
            EXPECT_TRUE(b->socket->sendTo(thBytes("last words"), from));
            if (destroy) {
                b.reset();
            } else {
                b->socket->close();
            }
        });
        ASSERT_TRUE(a.socket->sendTo(thBytes("x"), bEndpoint));
        ASSERT_TRUE(runLoopUntil([&] { return a.received.size() == 1; }));
        EXPECT_EQ(thString(a.received[0].datagram), "last words");
        EXPECT_EQ(b == nullptr, destroy);
    }
}

// A handler may run a nested event loop (a modal dialog). What is sent
// meanwhile must leave while that loop runs, not once the handler returns.
TEST(THPosixUdpSocket, SendsDuringANestedLoopInAHandlerLeaveAtOnce)
{
    BoundSocket a;
    BoundSocket b;
    bool heardInside = false;
    b.socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint from) {
        QTimer::singleShot(0, [&, from] { EXPECT_TRUE(b.socket->sendTo(thBytes("from a timer"), from)); });
        heardInside = runLoopUntil([&] { return !a.received.empty(); }, 2000);
    });
    ASSERT_TRUE(a.socket->sendTo(thBytes("x"), b.endpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return !a.received.empty(); }));
    EXPECT_TRUE(heardInside);
    EXPECT_EQ(thString(a.received[0].datagram), "from a timer");
}

// A plain kernel socket on 127.0.0.1 that does not take coalesced reads:
// whatever reaches it arrives one datagram at a time.
struct PlainSocket
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::vector<THBytes> received;

    PlainSocket()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(Loopback);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~PlainSocket() { ::close(fd); }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    THIPv4Endpoint endpoint() const
    {
        sockaddr_in bound {};
        socklen_t length = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        return { ntohl(bound.sin_addr.s_addr), ntohs(bound.sin_port) };
    }

    void drain()
    {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (got < 0) {
                return;
            }
            received.emplace_back(buffer.begin(), buffer.begin() + got);
        }
    }
};

// Datagram `index` of a test burst: its index, then a filler that differs
// from datagram to datagram, so that a datagram cut at the wrong place or
// glued to its neighbour shows.
THBytes burstDatagram(std::size_t index, std::size_t size)
{
    THBytes datagram(size);
    for (std::size_t i = 0; i < size; ++i) {
        datagram[i] = static_cast<std::uint8_t>(i < 2 ? index >> (8 * i) : index * 7 + i);
    }
    return datagram;
}

// Answers queued while a batch is handled leave in as few messages as the
// kernel's segmentation allows; every receiver must still get exactly its
// own datagrams, whole and in order, whether it reads them coalesced (the
// socket itself) or one at a time (a plain socket).
TEST(THPosixUdpSocket, QueuedAnswersArriveAsTheDatagramsTheyWere)
{
    struct Send
    {
        int to; // 0: a coalescing reader, 1: a plain socket
        std::size_t size;
    };
    auto same = [](int count, int to, std::size_t size) {
        return std::vector<Send>(std::size_t(count), Send { to, size });
    };
    auto join = [](std::vector<std::vector<Send>> parts) {
        std::vector<Send> all;
        for (auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    struct Case
    {
        const char* name;
        std::vector<Send> sends;
    };
    const std::vector<Case> cases {
        { "one size to one peer, over several flushes", same(3 * THPosixUdpSocket::SendBatch + 3, 0, 1000) },
        { "one size to the plain socket", same(20, 1, 1000) },
        { "a shorter datagram ends a run", join({ same(3, 0, 1000), same(1, 0, 400), same(3, 0, 1000) }) },
        { "a longer datagram starts a run",
            join({ same(3, 0, 400), same(3, 0, 1000), same(2, 1, 400), same(2, 1, 900) }) },
        { "peers taking turns",
            join({ same(1, 0, 800), same(1, 1, 800), same(2, 0, 800), same(2, 1, 800), same(1, 0, 800) }) },
        { "empty datagrams", join({ same(2, 0, 0), same(3, 0, 600), same(1, 0, 0), same(2, 1, 0) }) },
        { "larger than a segment",
            join({ same(3, 0, THPosixUdpSocket::MaxSegmentSize + 1), same(2, 0, THPosixUdpSocket::MaxSegmentSize),
                same(2, 1, THPosixUdpSocket::MaxQueuedDatagramSize) }) },
        { "the largest segment", same(40, 0, THPosixUdpSocket::MaxSegmentSize) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundSocket trigger;
        BoundSocket sender;
        BoundSocket coalescing;
        coalescing.socket->setReceiveBufferSize(1 << 20);
        PlainSocket plain;
        std::vector<THBytes> expected[2];
        bool answered = false;
        sender.socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint) {
            answered = true;
            for (std::size_t i = 0; i < c.sends.size(); ++i) {
                THBytes datagram = burstDatagram(i, c.sends[i].size);
                expected[c.sends[i].to].push_back(datagram);
                EXPECT_TRUE(
                    sender.socket->sendTo(datagram, c.sends[i].to == 0 ? coalescing.endpoint() : plain.endpoint()));
            }
        });
        ASSERT_TRUE(trigger.socket->sendTo(thBytes("go"), sender.endpoint()));
        ASSERT_TRUE(runLoopUntil([&] {
            plain.drain();
            return answered && coalescing.received.size() >= expected[0].size()
                && plain.received.size() >= expected[1].size();
        }));
        std::vector<THBytes> got;
        for (const Received& r : coalescing.received) {
            got.push_back(r.datagram);
            EXPECT_EQ(r.from, sender.endpoint());
        }
        EXPECT_EQ(got, expected[0]);
        EXPECT_EQ(plain.received, expected[1]);
    }
}

// Makes the calling thread's sockets live in a network namespace of their
// own whose loopback has a small MTU, until destroyed (sockets made
// meanwhile stay there). Needs the right to make namespaces (root).
class SmallMtuNamespace
{
public:
    explicit SmallMtuNamespace(int mtu)
    {
        int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || ::unshare(CLONE_NEWNET) != 0) {
            if (original >= 0) {
                ::close(original);
            }
            return;
        }
        m_original = original;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request {};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        request.ifr_mtu = mtu;
        bool ready = ::ioctl(fd, SIOCSIFMTU, &request) == 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        m_ready = ready && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
    }
    ~SmallMtuNamespace()
    {
        if (m_original >= 0) {
            ::setns(m_original, CLONE_NEWNET);
            ::close(m_original);
        }
    }
    SmallMtuNamespace(const SmallMtuNamespace&) = delete;
    SmallMtuNamespace& operator=(const SmallMtuNamespace&) = delete;

    bool ready() const { return m_ready; }

private:
    int m_original = -1;
    bool m_ready = false;
};

// A path whose MTU is below the segment size makes the kernel refuse a
// segmented send. The datagrams must then leave one by one (fragmented, as
// any datagram larger than the MTU is), not be dropped with the message.
TEST(THPosixUdpSocket, SegmentedSendRefusedByThePathLeavesDatagramByDatagram)
{
    std::unique_ptr<SmallMtuNamespace> space = std::make_unique<SmallMtuNamespace>(1200);
    if (!space->ready()) {
        GTEST_SKIP() << "cannot make a network namespace here (needs root)";
    }
    BoundSocket trigger;
    BoundSocket sender;
    BoundSocket receiver;
    space.reset(); // the sockets stay in the namespace
    std::vector<THBytes> expected;
    int rounds = 0;
    sender.socket->setReceiveHandler([&](THMutableByteView, THIPv4Endpoint) {
        ++rounds;
        for (std::size_t i = 0; i < 5; ++i) {
            expected.push_back(burstDatagram(expected.size(), 1400));
            EXPECT_TRUE(sender.socket->sendTo(expected.back(), receiver.endpoint()));
        }
    });
    // Twice: once refused and resent, once one by one from the start.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(trigger.socket->sendTo(thBytes("go"), sender.endpoint()));
        ASSERT_TRUE(runLoopUntil([&] { return rounds == round && receiver.received.size() >= expected.size(); }))
            << receiver.received.size() << " of " << expected.size();
    }
    std::vector<THBytes> got;
    for (const Received& r : receiver.received) {
        got.push_back(r.datagram);
    }
    EXPECT_EQ(got, expected);
}

// What the kernel coalesces into one read (here a segmented send from
// another program) reaches the handler as the datagrams that were sent.
TEST(THPosixUdpSocket, CoalescedReadIsCutIntoItsDatagrams)
{
    BoundSocket receiver;
    PlainSocket sender;
    int none = 0;
    if (::setsockopt(sender.fd, IPPROTO_UDP, UDP_SEGMENT, &none, sizeof none) != 0) {
        GTEST_SKIP() << "this kernel has no UDP segmentation offload";
    }
    std::vector<THBytes> expected;
    THBytes all;
    for (std::size_t i = 0; i < 6; ++i) {
        expected.push_back(burstDatagram(i, i < 5 ? 1000 : 300));
        all.insert(all.end(), expected.back().begin(), expected.back().end());
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(Loopback);
    to.sin_port = htons(receiver.endpoint().port);
    iovec vector { all.data(), all.size() };
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr header {};
    header.msg_name = &to;
    header.msg_namelen = sizeof to;
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* segment = CMSG_FIRSTHDR(&header);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    std::uint16_t size = 1000;
    std::memcpy(CMSG_DATA(segment), &size, sizeof size);
    ASSERT_EQ(::sendmsg(sender.fd, &header, 0), static_cast<ssize_t>(all.size())) << std::strerror(errno);

    ASSERT_TRUE(runLoopUntil([&] { return receiver.received.size() >= expected.size(); }));
    std::vector<THBytes> got;
    for (const Received& r : receiver.received) {
        got.push_back(r.datagram);
        EXPECT_EQ(r.from, sender.endpoint());
    }
    EXPECT_EQ(got, expected);
}

TEST(THPosixUdpSocket, HandlerMayReplaceItself)
{
    BoundSocket a;
    BoundSocket b;
    std::vector<std::string> seen;
    b.socket->setReceiveHandler([&](THMutableByteView datagram, THIPv4Endpoint) {
        // Replacing the handler destroys this closure's stored copy; the
        // captured state must still be usable after.
        std::string text = thString(datagram);
        b.socket->setReceiveHandler(
            [&](THMutableByteView next, THIPv4Endpoint) { seen.push_back("second " + thString(next)); });
        seen.push_back("first " + text);
    });
    ASSERT_TRUE(a.socket->sendTo(thBytes("1"), b.endpoint()));
    ASSERT_TRUE(a.socket->sendTo(thBytes("2"), b.endpoint()));

    ASSERT_TRUE(runLoopUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen, (std::vector<std::string> { "first 1", "second 2" }));
}

TEST(THPosixUdpSocket, ClosedSocketCanBindAgain)
{
    BoundSocket a;
    THPosixUdpSocket socket;
    std::string error;
    ASSERT_TRUE(socket.bind({ Loopback, 0 }, error)) << error;
    std::uint16_t firstPort = socket.localEndpoint().port;
    socket.close();
    EXPECT_EQ(socket.localEndpoint(), THIPv4Endpoint {});

    // The port is free again once closed.
    ASSERT_TRUE(socket.bind({ Loopback, firstPort }, error)) << error;
    std::vector<std::string> seen;
    socket.setReceiveHandler([&](THMutableByteView datagram, THIPv4Endpoint) { seen.push_back(thString(datagram)); });
    ASSERT_TRUE(a.socket->sendTo(thBytes("again"), socket.localEndpoint()));
    ASSERT_TRUE(runLoopUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], "again");
}

} // namespace
