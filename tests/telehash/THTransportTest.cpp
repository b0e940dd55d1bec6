/*
 * Runs the IPv4 transport against a fake node whose network hands out a fake socket, so tests can
 * script bind errors, granted buffers, interface lists and incoming datagrams without touching a
 * real network. Most tests build the node first, then the transport on its context, and read
 * results back from the fake socket, the node's log or a recording delegate. The cases follow the
 * transport from parsing JSON paths, through starting, sending and receiving, to availability,
 * interface gathering and destruction. Addresses given as numbers put the first octet in the
 * highest byte, so 0x7f000001 is 127.0.0.1.
 */
#include "THHex.h"
#include "THTransportFakes.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <gtest/gtest.h>

namespace {

// One row of the refusal table. The JSON must be well formed, because the test parses it with the
// throwing form of parse; only its shape or values may be wrong.
struct PathJsonCase
{
    // Becomes the test's name suffix, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char* name;
    const char* json;
};

class THIPv4TransportPathToRefusalTest : public ::testing::TestWithParam<PathJsonCase>
{
};

// A refusal has two halves: a null path for the caller and a log line for whoever reads the log.
// The transport is never started here, so pathTo must judge the JSON without a bound socket.
TEST_P(THIPv4TransportPathToRefusalTest, RefusesAndLogs)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    auto json = nlohmann::json::parse(GetParam().json);
    EXPECT_EQ(transport.pathTo(json), nullptr);
    EXPECT_TRUE(node.log->contains("Refusing unusable ipv4 path"));
}

INSTANTIATE_TEST_SUITE_P(Table, THIPv4TransportPathToRefusalTest,
    ::testing::Values(PathJsonCase { "missingIp", R"({"type":"ipv4","port":4000})" },
        PathJsonCase { "missingPort", R"({"type":"ipv4","ip":"1.2.3.4"})" },
        PathJsonCase { "threeOctets", R"({"type":"ipv4","ip":"1.2.3","port":4000})" },
        PathJsonCase { "octetTooLarge", R"({"type":"ipv4","ip":"256.0.0.1","port":4000})" },
        PathJsonCase { "portZero", R"({"type":"ipv4","ip":"1.2.3.4","port":0})" },
        PathJsonCase { "portTooLarge", R"({"type":"ipv4","ip":"1.2.3.4","port":70000})" },
        PathJsonCase { "portWrapsTo16Bits", R"({"type":"ipv4","ip":"1.2.3.4","port":65537})" },
        PathJsonCase { "portNegative", R"({"type":"ipv4","ip":"1.2.3.4","port":-4000})" },
        PathJsonCase { "portFraction", R"({"type":"ipv4","ip":"1.2.3.4","port":4000.5})" },
        PathJsonCase { "portString", R"({"type":"ipv4","ip":"1.2.3.4","port":"4000"})" },
        PathJsonCase { "ipNumber", R"({"type":"ipv4","ip":16909060,"port":4000})" },
        PathJsonCase { "ipNull", R"({"type":"ipv4","ip":null,"port":4000})" },
        PathJsonCase { "otherType", R"({"type":"ipv6","ip":"1.2.3.4","port":4000})" },
        PathJsonCase { "typeNotString", R"({"type":4,"ip":"1.2.3.4","port":4000})" },
        PathJsonCase { "notAnObject", R"(["1.2.3.4",4000])" },
        PathJsonCase { "unspecified", R"({"type":"ipv4","ip":"0.0.0.0","port":4000})" },
        PathJsonCase { "multicast", R"({"type":"ipv4","ip":"224.0.0.1","port":4000})" },
        PathJsonCase { "broadcast", R"({"type":"ipv4","ip":"255.255.255.255","port":4000})" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THIPv4Transport, PathToBuildsAPathOnItself)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    // The second text leaves the type out. That is accepted, unlike a wrong type, and
    // information() must still report "ipv4" for it.
    for (const char* text :
        { R"({"type":"ipv4","ip":"208.68.163.247","port":42424})", R"({"ip":"208.68.163.247","port":42424})" }) {
        auto path = transport.pathTo(nlohmann::json::parse(text));
        ASSERT_TRUE(path) << text;
        EXPECT_EQ(path->transport(), &transport);
        // The extra parentheses keep the commas inside the braces from being read as further macro
        // arguments.
        EXPECT_EQ(path->information(),
            (nlohmann::json { { "type", "ipv4" }, { "ip", "208.68.163.247" }, { "port", 42424 } }));
    }
}

TEST(THIPv4Transport, SendRefusesUnsendableEndpoints)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    THBytes datagram { 0, 0 };
    // Before start: nothing goes out.
    EXPECT_FALSE(transport.send(datagram, THIPv4Endpoint { 0x7f000001u, 4000 }));
    ASSERT_TRUE(transport.start());
    for (THIPv4Endpoint to : { THIPv4Endpoint { 0, 4000 }, THIPv4Endpoint { 0xe0000001u, 4000 },
             THIPv4Endpoint { 0xffffffffu, 4000 }, THIPv4Endpoint { 0x7f000001u, 0 } }) {
        EXPECT_FALSE(transport.send(datagram, to)) << thEndpointString(to);
    }
    EXPECT_TRUE(node.network->lastSocket->sent.empty());
    // The same datagram to a usable endpoint does go out, which shows that the refusals above came
    // from the endpoints and not from a dead socket.
    EXPECT_TRUE(transport.send(datagram, THIPv4Endpoint { 0x7f000001u, 4000 }));
    EXPECT_EQ(node.network->lastSocket->sent.size(), 1u);
}

TEST(THIPv4Transport, StartBindsAsksForABigReceiveBufferAndBecomesAvailable)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    // The transport takes its socket from the network when it is constructed, so the fake can be
    // set up here, before start.
    auto* socket = node.network->lastSocket;
    // Less than the 2 MiB (2097152 bytes) or more that is asked for. The log line has to give what
    // was granted, not what was requested.
    socket->grantedBuffer = 425984;
    EXPECT_FALSE(transport.available());
    EXPECT_EQ(transport.port(), 0);

    ASSERT_TRUE(transport.startOnPort(0));
    EXPECT_EQ(socket->askedBuffer, THIPv4Transport::receiveBufferBytes);
    EXPECT_GE(THIPv4Transport::receiveBufferBytes, 2 * 1024 * 1024);
    // Port 0 leaves the choice to the socket, and port() must then give the chosen number instead
    // of the 0 passed in.
    EXPECT_EQ(transport.port(), socket->chosenPort);
    EXPECT_TRUE(transport.available());
    EXPECT_TRUE(node.log->contains(fmt::format("Now listening on {}", socket->chosenPort)));
    EXPECT_TRUE(node.log->contains("Receive buffer is 425984 bytes"));
}

TEST(THIPv4Transport, BindFailureIsReportedNotHiddenBehindListening)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    THRecordingTransportDelegate delegate;
    transport.setDelegate(&delegate);
    auto* socket = node.network->lastSocket;
    // Must be set before startOnPort, which is where the bind happens.
    socket->bindError = "Address already in use";

    EXPECT_FALSE(transport.startOnPort(4000));
    EXPECT_FALSE(transport.available());
    EXPECT_EQ(transport.port(), 0);
    ASSERT_FALSE(node.log->lines().empty());
    // The error has to be the last line logged, so nothing after the failed bind may read like
    // progress.
    EXPECT_EQ(node.log->lines().back().level, CLCLevel::Error);
    EXPECT_EQ(node.log->lines().back().text, "Address already in use");
    EXPECT_FALSE(node.log->contains("Now listening on"));

    // Nothing is sent or delivered by a transport that never bound.
    auto path = THIPV4Path::make(&transport, "127.0.0.1", 5000);
    // Sending through a path ends at the transport that the path was made with, so an unbound
    // transport must drop the packet there.
    path->sendPacket(THPacket(nlohmann::json { { "c", 1 } }));
    EXPECT_TRUE(socket->sent.empty());
    transport.refreshAvailability();
    // The delegate hears of the unavailable state once, although available() was already false
    // before the refresh.
    EXPECT_EQ(delegate.activeChanges, std::vector<bool> { false });
}

namespace {

// A started transport on the fake network, its delegate recording packets.
struct ListeningTransport
{
    // Declared before the transport, which is initialised from its context and must also be
    // destroyed first.
    THFakeNode node;
    THIPv4Transport transport { *node.context };
    THRecordingTransportDelegate delegate;

    ListeningTransport()
    {
        transport.setDelegate(&delegate);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(transport.start());
    }
    void deliver(const std::string& hex, THIPv4Endpoint from)
    {
        node.network->lastSocket->deliver(dataFromHexString(hex), from);
    }
};

} // namespace

TEST(THIPv4Transport, ReceivedPacketCarriesItsReturnPath)
{
    ListeningTransport t;
    // The first two bytes are the header length, 0x0021 or 33. The next 33 bytes are the JSON
    // {"c":1,"type":"link","seed":true}, and the one byte left over, ab, is the body.
    t.deliver("00217b2263223a312c2274797065223a226c696e6b222c2273656564223a747275657dab",
        THIPv4Endpoint { 0xc0a80105u, 4000 });
    ASSERT_EQ(t.delegate.packets.size(), 1u);
    const THPacket& packet = t.delegate.packets[0];
    EXPECT_EQ(packet.json()["type"], "link");
    EXPECT_EQ(hexString(packet.body()), "ab");
    ASSERT_TRUE(packet.returnPath());
    EXPECT_EQ(packet.returnPath()->transport(), &t.transport);
    EXPECT_EQ(packet.returnPath()->information(),
        (nlohmann::json { { "type", "ipv4" }, { "ip", "192.168.1.5" }, { "port", 4000 } }));
}

TEST(THIPv4Transport, LinePacketReachesADelegateWithoutItsOwnLinePathAsAPacket)
{
    ListeningTransport t;
    // Header length 0: a line packet, its body the line id and sealed bytes.
    t.deliver("0000a1b2c3", THIPv4Endpoint { 0x0a000002u, 7000 });
    // A bare length of 0 is a poke and goes nowhere.
    t.deliver("0000", THIPv4Endpoint { 0x0a000002u, 7000 });
    // Two datagrams went in and one packet came out: the poke must not reach the delegate even as
    // an empty packet.
    ASSERT_EQ(t.delegate.packets.size(), 1u);
    const THPacket& packet = t.delegate.packets[0];
    EXPECT_EQ(packet.jsonLength(), 0);
    EXPECT_FALSE(packet.hasJson());
    EXPECT_EQ(hexString(packet.body()), "a1b2c3");
    ASSERT_TRUE(packet.returnPath());
    EXPECT_EQ(packet.returnPath()->information(),
        (nlohmann::json { { "type", "ipv4" }, { "ip", "10.0.0.2" }, { "port", 7000 } }));
}

TEST(THIPv4Transport, UnparseableDatagramIsLoggedBySizeAndDropped)
{
    ListeningTransport t;
    // The first five bytes after the length, "secre", are not JSON, so parsing fails. The size
    // logged is the whole datagram: 2 length bytes and 7 of text make 9.
    t.deliver("000573656372657421", THIPv4Endpoint { 0x0a000001u, 5555 }); // length 5, "secret!"
    EXPECT_TRUE(t.delegate.packets.empty());
    EXPECT_TRUE(t.node.log->contains("Unexpected or unparseable packet from 10.0.0.1:5555: 9 bytes"));
    // What a peer sent stays out of the log; the line gives only the sender and the size.
    EXPECT_FALSE(t.node.log->contains("secret"));
    EXPECT_FALSE(t.node.log->contains("c2VjcmV0")); // nor its Base64
    EXPECT_TRUE(t.node.network->lastSocket->sent.empty());
}

struct AvailabilityCase
{
    const char* name;
    std::vector<THNetworkInterface> interfaces;
    // 0 binds to every interface; any other value ties availability to the interface that has this
    // address.
    std::uint32_t bindAddress;
    bool available;
};

class THIPv4TransportAvailabilityTest : public ::testing::TestWithParam<AvailabilityCase>
{
};

TEST_P(THIPv4TransportAvailabilityTest, ComesFromTheInterfaceList)
{
    const AvailabilityCase& c = GetParam();
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    THRecordingTransportDelegate delegate;
    transport.setDelegate(&delegate);
    ASSERT_TRUE(transport.startOnPort(0, c.bindAddress));
    // Replaced after the bind, so the result must come from the refresh reading the list again and
    // not from something remembered at start.
    node.network->interfaceList = c.interfaces;

    transport.refreshAvailability();
    EXPECT_EQ(transport.available(), c.available);
    // Exactly one entry, for true as well as false, so startOnPort must not add a notification of
    // its own.
    EXPECT_EQ(delegate.activeChanges, std::vector<bool> { c.available });
    EXPECT_TRUE(node.log->contains(fmt::format("Interface ipv4 changed available = {}", c.available ? 1 : 0)));
}

const THNetworkInterface lo = thFakeInterface("lo", "127.0.0.1", true, true, true);

INSTANTIATE_TEST_SUITE_P(Table, THIPv4TransportAvailabilityTest,
    ::testing::Values(AvailabilityCase { "nothing", {}, 0, false },
        AvailabilityCase { "loopbackOnly", { lo }, 0, false },
        AvailabilityCase { "ethernetUp", { lo, thFakeInterface("eth0", "192.168.1.2") }, 0, true },
        AvailabilityCase { "ethernetDown", { lo, thFakeInterface("eth0", "192.168.1.2", false, false) }, 0, false },
        AvailabilityCase { "noCarrier", { lo, thFakeInterface("eth0", "192.168.1.2", true, false) }, 0, false },
        AvailabilityCase { "wifiUpEthernetDown",
            { thFakeInterface("eth0", "192.168.1.2", false, false), thFakeInterface("wlan0", "10.0.0.9") }, 0, true },
        AvailabilityCase { "boundToLoopback", { lo }, 0x7f000001u, true },
        AvailabilityCase { "boundToTheUpInterface", { thFakeInterface("eth0", "192.168.1.2") }, 0xc0a80102u, true },
        AvailabilityCase { "boundToAnotherInterface",
            { thFakeInterface("eth0", "192.168.1.2"), thFakeInterface("eth1", "192.168.2.2", false, false) },
            0xc0a80202u, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THIPv4Transport, GatheringSkipsDeadInterfacesAndKeepsOrder)
{
    THFakeNode node;
    node.network->interfaceList
        = { lo, thFakeInterface("eth0", "192.168.1.2", false, false), thFakeInterface("enp3s0", "192.168.1.3"),
              thFakeInterface("docker0", "172.17.0.1", true, false), thFakeInterface("wlp2s0", "10.0.0.9") };
    THIPv4Transport transport(*node.context);

    // The default rule leaves loopback out; eth0 and docker0 go because they are not running. The
    // transport has not been started, so gathering needs no bound socket.
    auto paths = transport.gatherAvailableInterfacesApprovedBy(&THIPv4Transport::defaultInterfaceApproval);
    ASSERT_TRUE(paths);
    std::vector<std::string> ips;
    for (const auto& path : *paths) {
        ips.push_back(path->ip());
        EXPECT_EQ(path->transport(), &transport);
    }
    EXPECT_EQ(ips, (std::vector<std::string> { "192.168.1.3", "10.0.0.9" }));

    // A name rule sees only the interfaces that are up and running.
    std::vector<std::string> asked;
    // The caller's rule replaces the default one, so it can let loopback in. It is asked in list
    // order and never about eth0 or docker0.
    auto named = transport.gatherAvailableInterfacesApprovedBy([&asked](const std::string& name) {
        asked.push_back(name);
        return name == "lo";
    });
    ASSERT_TRUE(named);
    EXPECT_EQ(asked, (std::vector<std::string> { "lo", "enp3s0", "wlp2s0" }));
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(named->front()->ip(), "127.0.0.1");
}

TEST(THIPv4Transport, DestructionSaysSo)
{
    THFakeNode node;
    {
        // The inner scope destroys the transport while the node, and with it the log, is still
        // alive to be read.
        THIPv4Transport transport(*node.context);
        ASSERT_TRUE(transport.start());
    }
    EXPECT_TRUE(node.log->contains("Listener is gone!"));
}

} // namespace
