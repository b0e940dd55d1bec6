/*
 * Runs IPv4 transports against real UDP sockets on the loopback address. A packet sent on a path
 * leaves through that path's transport, and the receiving transport parses it and hands it to its
 * delegate, which stores it for the test. Reception depends on the Qt event loop, so tests wait
 * with runLoopUntil before they look at the stored packets.
 */
#include "EventLoopWait.h"
#include "THHex.h"
#include "THNodeContext.h"
#include "THPacket.h"
#include "THQtRuntime.h"
#include "log/THMemoryLogSink.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"
#include "transport/THTransportDelegate.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t Loopback = 0x7f000001;

struct Recorder : THTransportDelegate
{
    void transportHandlePacket(THTransport&, THPacket packet) override { packets.push_back(std::move(packet)); }
    void transportDidChangeActive(THTransport&) override { }
    std::vector<THPacket> packets;
};

// One node on the real runtime (POSIX UDP on the Qt loop) whose log the test
// reads, with an IPv4 transport listening on 127.0.0.1.
struct LoopbackNode
{
    LoopbackNode()
    {
        THRuntime runtime = THQtRuntime::make("zolan-test", false);
        auto sink = std::make_unique<THMemoryLogSink>();
        // The plain pointer is taken before the sink is moved away, as the test has no other way
        // to reach it afterwards.
        log = sink.get();
        runtime.logSink = std::move(sink);
        context = std::make_unique<THNodeContext>(std::move(runtime));
        transport = std::make_unique<THIPv4Transport>(*context);
        // Set before listening starts, so no packet can arrive without a receiver. Port 0 lets the
        // system choose a free port, which keeps nodes from colliding.
        transport->setDelegate(&recorder);
        started = transport->startOnPort(0, Loopback);
    }

    // The path belongs to this node's transport but names the other node's port, so what is sent
    // on it comes from this node.
    std::shared_ptr<THIPV4Path> pathTo(const LoopbackNode& other)
    {
        return THIPV4Path::make(transport.get(), "127.0.0.1", other.transport->port());
    }

    THMemoryLogSink* log = nullptr;
    std::unique_ptr<THNodeContext> context;
    std::unique_ptr<THIPv4Transport> transport;
    Recorder recorder;
    bool started = false;
};

TEST(THIPv4TransportUdp, TwoTransportsExchangePacketsOverLoopback)
{
    LoopbackNode a;
    LoopbackNode b;
    ASSERT_TRUE(a.started);
    ASSERT_TRUE(b.started);
    EXPECT_TRUE(a.transport->available());
    EXPECT_TRUE(a.log->contains(fmt::format("Now listening on {}", a.transport->port())));

    THPacket hello(nlohmann::json { { "type", "link" }, { "c", 1 } });
    hello.setBody(thBytes("from a"));
    a.pathTo(b)->sendPacket(hello);
    ASSERT_TRUE(runLoopUntil([&] { return b.recorder.packets.size() == 1; }));
    const THPacket& got = b.recorder.packets[0];
    EXPECT_EQ(got.json(), hello.json());
    EXPECT_EQ(thString(got.body()), "from a");
    ASSERT_TRUE(got.returnPath());
    // The port is a's own, which shows that the return path was built from the sender's address.
    EXPECT_EQ(got.returnPath()->information(),
        (nlohmann::json { { "type", "ipv4" }, { "ip", "127.0.0.1" }, { "port", a.transport->port() } }));

    // Answer on the path the packet came in on: an open-style packet this
    // time, whose cipher set byte must survive the round trip.
    THPacket open;
    // Without JSON, a header length of 1 marks the first body byte, 0x2a, as the cipher set.
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    open.setBody(dataFromHexString("2a0102"));
    got.returnPath()->sendPacket(open);
    ASSERT_TRUE(runLoopUntil([&] { return a.recorder.packets.size() == 1; }));
    EXPECT_EQ(a.recorder.packets[0].jsonLength(), 1);
    EXPECT_EQ(hexString(a.recorder.packets[0].body()), "2a0102");
    EXPECT_EQ(a.recorder.packets[0].returnPath()->information()["port"], b.transport->port());
}

TEST(THIPv4TransportUdp, BadDatagramIsLoggedAndDroppedAndTheNextOneStillArrives)
{
    LoopbackNode a;
    LoopbackNode b;
    ASSERT_TRUE(a.started && b.started);
    THIPv4Endpoint toB { Loopback, b.transport->port() };

    // Header length 0x0500 with three bytes after it, then a good packet.
    ASSERT_TRUE(a.transport->send(dataFromHexString("0500616263"), toB));
    // 0x0500 announces 1280 header bytes where only three follow. This packet is sent second, so
    // its arrival as the sole recorded one shows that the bad datagram was dropped and reading
    // went on.
    THPacket after(nlohmann::json { { "c", 2 } });
    a.pathTo(b)->sendPacket(after);
    ASSERT_TRUE(runLoopUntil([&] { return b.recorder.packets.size() == 1; }));
    EXPECT_EQ(b.recorder.packets[0].json()["c"], 2);
    EXPECT_TRUE(b.log->contains(
        fmt::format("Unexpected or unparseable packet from 127.0.0.1:{}: 5 bytes", a.transport->port())));
    EXPECT_TRUE(b.log->contains("Invalid JSON header length"));
}

TEST(THIPv4TransportUdp, BindingATakenPortFailsAndIsReported)
{
    LoopbackNode a;
    ASSERT_TRUE(a.started);
    LoopbackNode taken;
    THIPv4Transport second(*taken.context);
    // Removes the "Now listening on" line from this node's own start, which would otherwise fail
    // the last check.
    taken.log->clear();
    EXPECT_FALSE(second.startOnPort(a.transport->port(), Loopback));
    EXPECT_EQ(second.port(), 0);
    EXPECT_FALSE(second.available());
    ASSERT_FALSE(taken.log->lines().empty());
    EXPECT_EQ(taken.log->lines().back().level, CLCLevel::Error);
    EXPECT_FALSE(taken.log->contains("Now listening on"));
}

} // namespace
