#include "THPosixUdpSocket.h"

#include "EventLoopWait.h"

#include <QTimer>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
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
