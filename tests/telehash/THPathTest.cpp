/*
 * Checks IPv4 paths: which addresses count as local, which address and port texts are refused, how
 * paths compare, and how a path works with its transport. Paths made with a null transport are
 * enough for the address rules. The sending and port tests use a fake node whose network records
 * sockets and datagrams, so nothing touches a real network. A path asks its transport for the
 * bound port and hands it encoded packets, and it must cope with the transport being destroyed
 * first.
 */
#include "THTransportFakes.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <gtest/gtest.h>

namespace {

struct LocalCase
{
    const char* ip;
    bool local;
};

class THIPV4PathLocalTest : public ::testing::TestWithParam<LocalCase>
{
};

TEST_P(THIPV4PathLocalTest, PrivateAndLoopbackRangesAreLocal)
{
    auto path = THIPV4Path::make(nullptr, GetParam().ip, 42424);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->isLocal(), GetParam().local) << GetParam().ip;
}

INSTANTIATE_TEST_SUITE_P(Table, THIPV4PathLocalTest,
    ::testing::Values(LocalCase { "10.1.2.3", true }, LocalCase { "10.255.255.255", true },
        LocalCase { "172.16.0.1", true }, LocalCase { "172.31.255.254", true }, LocalCase { "192.168.0.1", true },
        LocalCase { "127.0.0.1", true }, LocalCase { "127.200.1.1", true }, LocalCase { "172.32.0.1", false },
        LocalCase { "172.15.255.255", false }, LocalCase { "11.0.0.1", false }, LocalCase { "9.255.255.255", false },
        LocalCase { "160.0.0.1", false }, LocalCase { "192.169.0.1", false }, LocalCase { "192.167.255.255", false },
        LocalCase { "128.0.0.1", false }));

struct MakeCase
{
    const char* name;
    const char* ip;
    // Wider than a real port so that 70000 arrives intact; in 16 bits it would wrap to 4464 and
    // look valid.
    std::uint32_t port;
};

class THIPV4PathMakeRefusalTest : public ::testing::TestWithParam<MakeCase>
{
};

// make and addressTo must refuse the same inputs, so neither can let through an address the other
// rejects.
TEST_P(THIPV4PathMakeRefusalTest, RefusesInsteadOfReadingZero)
{
    EXPECT_EQ(THIPV4Path::make(nullptr, GetParam().ip, GetParam().port), nullptr);
    EXPECT_FALSE(THIPV4Path::addressTo(GetParam().ip, GetParam().port));
}

// Besides malformed text, well-formed addresses are refused when their first octet is 0 or is 224
// and above, and so is port 0.
INSTANTIATE_TEST_SUITE_P(Table, THIPV4PathMakeRefusalTest,
    ::testing::Values(MakeCase { "emptyIp", "", 42424 }, MakeCase { "threeOctets", "1.2.3", 42424 },
        MakeCase { "octetTooLarge", "256.0.0.1", 42424 }, MakeCase { "trailingDot", "1.2.3.4.", 42424 },
        MakeCase { "hostName", "localhost", 42424 }, MakeCase { "spaces", " 1.2.3.4", 42424 },
        MakeCase { "portZero", "1.2.3.4", 0 }, MakeCase { "portTooLarge", "1.2.3.4", 70000 },
        MakeCase { "unspecified", "0.0.0.0", 42424 }, MakeCase { "thisNetwork", "0.1.2.3", 42424 },
        MakeCase { "multicast", "224.0.0.1", 42424 }, MakeCase { "multicastTop", "239.255.255.250", 42424 },
        MakeCase { "reserved", "240.0.0.1", 42424 }, MakeCase { "broadcast", "255.255.255.255", 42424 }),
    [](const auto& info) { return std::string(info.param.name); });

// The accepted side of the refusal table: first octets 1 to 223 and ports 1 to 65535.
TEST(THIPV4Path, BuildsFromTextAtTheEdgesOfTheRanges)
{
    auto low = THIPV4Path::make(nullptr, "1.0.0.0", 1);
    ASSERT_TRUE(low);
    EXPECT_EQ(low->information(), (nlohmann::json { { "type", "ipv4" }, { "ip", "1.0.0.0" }, { "port", 1 } }));
    auto high = THIPV4Path::make(nullptr, "223.255.255.255", 65535);
    ASSERT_TRUE(high);
    // The first octet is the top byte of the number: 223 is 0xdf, hence 0xdfffffff.
    EXPECT_EQ(high->endpoint(), (THIPv4Endpoint { 0xdfffffffu, 65535 }));
    EXPECT_EQ(high->ip(), "223.255.255.255");
    EXPECT_EQ(high->port(), 65535);
}

TEST(THIPV4Path, EqualityIsByInformationNotFlags)
{
    auto a = THIPV4Path::make(nullptr, "192.168.1.5", 4000);
    auto b = THIPV4Path::make(nullptr, "192.168.1.5", 4000);
    auto otherPort = THIPV4Path::make(nullptr, "192.168.1.5", 4001);
    // Priority and availability now differ between a and b, and equality must ignore both.
    b->setPriority(7);
    b->setAvailable(true);
    EXPECT_TRUE(*a == *b);
    EXPECT_FALSE(*a == *otherPort);
}

// A path of another kind with the same address text in its JSON.
class OtherPath : public THPath
{
public:
    OtherPath()
        : THPath(nullptr)
    {
    }
    std::string typeName() const override { return "relay"; }
    // Carries the same "ip" as the IPv4 path in the test below, so a comparison by address text
    // alone would wrongly match.
    nlohmann::json information() const override { return { { "type", "relay" }, { "ip", "10.0.0.1" } }; }
    void sendPacket(const THPacket&) override { }
};

TEST(THIPV4Path, IsLocalToTheSameAddressOfTheSameKindOnly)
{
    auto a = THIPV4Path::make(nullptr, "10.0.0.1", 4000);
    // Differs from a in its port only, which does not count for pathIsLocalTo.
    auto samePortless = THIPV4Path::make(nullptr, "10.0.0.1", 5000);
    auto otherIp = THIPV4Path::make(nullptr, "10.0.0.2", 4000);
    OtherPath other;
    EXPECT_TRUE(a->pathIsLocalTo(*samePortless));
    EXPECT_FALSE(a->pathIsLocalTo(*otherIp));
    EXPECT_FALSE(a->pathIsLocalTo(other));
    // Asked the other way round because a different class answers; OtherPath overrides neither
    // pathIsLocalTo nor isLocal, so the inherited answers must be false.
    EXPECT_FALSE(other.pathIsLocalTo(*a));
    EXPECT_FALSE(other.isLocal());
}

TEST(THIPV4Path, InterfacePathReportsTheListeningPort)
{
    THFakeNode node;
    // Has to be filled before gathering, which is when the interfaces are read.
    node.network->interfaceList = { thFakeInterface("eth0", "192.168.1.20") };
    THIPv4Transport transport(*node.context);
    auto gathered = transport.gatherAvailableInterfacesApprovedBy(&THIPv4Transport::defaultInterfaceApproval);
    ASSERT_TRUE(gathered);
    ASSERT_EQ(gathered->size(), 1u);
    auto path = gathered->front();
    EXPECT_EQ(path->port(), 0); // not yet bound: nothing to report

    // The fake socket takes this port when the transport starts, so it is set before start().
    node.network->lastSocket->chosenPort = 51234;
    ASSERT_TRUE(transport.start());
    // The path gathered before the start reports the new port, so it looks the port up each time
    // instead of keeping the 0 it gave earlier.
    EXPECT_EQ(path->port(), 51234);
    EXPECT_EQ(
        path->information(), (nlohmann::json { { "type", "ipv4" }, { "ip", "192.168.1.20" }, { "port", 51234 } }));
}

TEST(THIPV4Path, SendPacketEncodesAndHandsTheBytesToItsTransport)
{
    THFakeNode node;
    THIPv4Transport transport(*node.context);
    ASSERT_TRUE(transport.start());
    auto path = THIPV4Path::make(&transport, "127.0.0.1", 4000);
    THPacket packet(nlohmann::json { { "type", "link" }, { "c", 1 } });
    packet.setBody({ 0x01, 0x02 });
    path->sendPacket(packet);

    auto& sent = node.network->lastSocket->sent;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, (THIPv4Endpoint { 0x7f000001u, 4000 }));
    // Encoding the same packet again gives the expected datagram, so the path must add or change
    // nothing.
    EXPECT_EQ(sent[0].datagram, *packet.encode(node.context->defaultLogger()));
    // The log names the size, never the bytes themselves.
    EXPECT_TRUE(node.log->contains(
        fmt::format("THIPV4Path Sending to {}: {} bytes", path->information().dump(), sent[0].datagram.size())));
    // "link" is a value in the packet's header, so finding it would mean that packet content
    // reached the log.
    EXPECT_FALSE(node.log->contains("link"));
}

TEST(THIPV4Path, OutlivingItsTransportIsHarmless)
{
    THFakeNode node;
    // Declared outside the inner block so that the path lives on when the transport is destroyed
    // at its closing brace.
    std::shared_ptr<THIPV4Path> path;
    {
        THIPv4Transport transport(*node.context);
        ASSERT_TRUE(transport.start());
        path = THIPV4Path::make(&transport, "10.0.0.1", 4000);
        EXPECT_EQ(path->transport(), &transport);
    }
    // The path must notice that its transport is gone and return null, not keep the old pointer.
    EXPECT_EQ(path->transport(), nullptr);
    // Nothing is asserted here; the send only has to return without using the destroyed transport.
    path->sendPacket(THPacket(nlohmann::json { { "c", 1 } }));
}

} // namespace
