// Finding friends on one network without a seed, on the simulator: devices
// announce themselves on a simulated LAN segment; friends heard this way are
// contacted and come online, strangers are only listed, the setting switches
// it all at once, and a flood of announcements costs bounded work.

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityRegistry.h"
#include "ZLFriendsSimSupport.h"
#include "cipher/THCipherSet3a.h"
#include "crypto/SHA256.h"
#include "shell/ZLLocalDiscovery.h"

#include <set>

using namespace ZLFriendsTest;
using State = ZLFriend::State;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.9.21");
const std::uint32_t kAddressB = thSimIPv4("10.0.9.22");
const std::uint32_t kAddressC = thSimIPv4("10.0.9.23");

// One LAN segment for the discovery sockets: what one member sends to the
// group reaches every other open member a millisecond later, from the
// sender's interface address.
class SimLan
{
public:
    explicit SimLan(THSimulator& sim)
        : m_sim(sim)
    {
    }

    class Socket : public ZLLocalDiscoverySocket
    {
    public:
        explicit Socket(SimLan& lan)
            : m_lan(lan)
        {
        }
        ~Socket() override { close(); }
        bool open(std::uint32_t group, std::uint16_t port, std::string&) override
        {
            EXPECT_EQ(group >> 24, 239u) << "an administratively scoped group";
            m_port = port;
            m_lan.m_members.insert(this);
            return true;
        }
        void setReceiveHandler(ReceiveHandler handler) override { m_handler = std::move(handler); }
        void setInterfaces(const std::vector<std::uint32_t>& addresses) override { m_interfaces = addresses; }
        bool sendToGroup(THByteView datagram) override
        {
            for (std::uint32_t address : m_interfaces) {
                m_lan.deliver(THBytes(datagram.begin(), datagram.end()), { address, m_port }, this);
            }
            ++sent;
            return !m_interfaces.empty();
        }
        void close() override
        {
            m_lan.m_members.erase(this);
            m_handler = nullptr;
        }
        int sent = 0;
        const std::vector<std::uint32_t>& interfaces() const { return m_interfaces; }

    private:
        friend class SimLan;
        SimLan& m_lan;
        std::uint16_t m_port = 0;
        std::vector<std::uint32_t> m_interfaces;
        ReceiveHandler m_handler;
    };

    ZLLocalDiscovery::SocketFactory factory()
    {
        return [this] { return std::make_unique<Socket>(*this); };
    }

    // A datagram from a host that is not one of ours (the flooder).
    void deliver(THBytes datagram, THIPv4Endpoint from, Socket* except = nullptr)
    {
        for (Socket* member : m_members) {
            if (member == except) {
                continue;
            }
            m_sim.scheduleAfter(1, [this, member, datagram, from] {
                if (m_members.count(member) && member->m_handler) {
                    member->m_handler(datagram, from);
                }
            });
        }
    }

    std::size_t members() const { return m_members.size(); }

private:
    THSimulator& m_sim;
    std::set<Socket*> m_members;
};

// A made-up device's announcement: a random 3a key, so its parts and
// hashname are consistent.
std::string strangerAnnouncement(THSimulator& sim)
{
    THBytes key(32);
    for (auto& byte : key) {
        byte = static_cast<std::uint8_t>(sim.random().below(256));
    }
    ZLLocalAnnouncement announcement;
    announcement.parts = { { "3a", hexString(SHA256::hash(key)) } };
    announcement.keys = { { "3a", base64Encode(key) } };
    announcement.hashname = THIdentity::hashnameForParts(announcement.parts);
    announcement.port = 42424;
    return announcement.encode();
}

THBytes bytesOf(const std::string& text)
{
    return THBytes(text.begin(), text.end());
}

bool friendOnline(SimDevice& at, SimDevice& other)
{
    auto record = at.friendOf(other);
    return record && record->status() == ZLPresence::Online;
}

// The simulated network with an interface list the test changes.
class ChangingNetwork : public THNetwork
{
public:
    explicit ChangingNetwork(std::unique_ptr<THNetwork> inner)
        : m_inner(std::move(inner))
    {
    }
    std::unique_ptr<THUdpSocket> createUdpSocket() override { return m_inner->createUdpSocket(); }
    std::vector<THNetworkInterface> interfaces() override { return list; }
    static THNetworkInterface up(std::uint32_t address, bool loopback = false)
    {
        THNetworkInterface interface;
        interface.address = address;
        interface.up = interface.running = true;
        interface.loopback = loopback;
        return interface;
    }
    std::vector<THNetworkInterface> list;

private:
    std::unique_ptr<THNetwork> m_inner;
};

// Discovery alone on a node whose interfaces come and go.
struct LoneDiscovery
{
    LoneDiscovery(THSimulator& sim, SimLan& lan, std::uint32_t address, THIPv4Endpoint transport)
    {
        THRuntime runtime = sim.makeRuntime("lone", { address });
        auto changing = std::make_unique<ChangingNetwork>(std::move(runtime.network));
        network = changing.get();
        network->list = { ChangingNetwork::up(thSimIPv4("127.0.0.1"), true), ChangingNetwork::up(address) };
        runtime.network = std::move(changing);
        node = std::make_unique<THNodeContext>(std::move(runtime));
        auto local = std::make_shared<THIdentity>(*node);
        local->addCipherSet(THCipherSet3a::initWithPublicKey(THBytes(32, 7)));
        node->setLocalIdentity(local);
        app = std::make_unique<ZLAppContext>(*node, std::vector<std::string> {}, std::vector<std::string> {});
        discovery = std::make_unique<ZLLocalDiscovery>(
            *app,
            [&lan, this] {
                auto socket = std::make_unique<SimLan::Socket>(lan);
                lastSocket = socket.get();
                return socket;
            },
            transport, [](const ZLLocalAnnouncement&, const THIPv4Endpoint&, std::int64_t) { return false; });
    }
    ~LoneDiscovery()
    {
        discovery.reset();
        app.reset();
        node.reset();
    }
    ChangingNetwork* network = nullptr;
    SimLan::Socket* lastSocket = nullptr;
    std::unique_ptr<THNodeContext> node;
    std::unique_ptr<ZLAppContext> app;
    std::unique_ptr<ZLLocalDiscovery> discovery;
};

class ZLLocalDiscoverySim : public THSimSeedTest
{
};

} // namespace

// Two friends whose seed is gone find each other through the announcements
// and come online for each other; a stranger on the same segment is listed
// by both and contacted by neither.
TEST_P(ZLLocalDiscoverySim, FriendsMeetWithoutASeedAndStrangersAreOnlyListed)
{
    THSimulator sim(seed());
    // Before the devices: their sockets leave it when they stop.
    SimLan lan(sim);
    auto seedNode = std::make_unique<THSwitchSimNode>(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    SimDevice c(sim, "c", kAddressC, "F1", "F2");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));

    a.stop();
    b.stop();
    seedNode.reset();
    for (SimDevice* device : { &a, &b, &c }) {
        ASSERT_TRUE(device->start());
        device->controller->enableLocalDiscovery(lan.factory());
        ASSERT_TRUE(device->controller->localDiscovery()) << device->name;
    }
    EXPECT_EQ(lan.members(), 3u);
    ASSERT_TRUE(sim.runUntil([&] { return friendOnline(a, b) && friendOnline(b, a); }, 90'000))
        << "friends found each other on the LAN";
    EXPECT_TRUE(a.online() && b.online());

    // Everyone has announced at least twice by now.
    sim.runFor(ZLLocalDiscovery::kAnnounceIntervalMillis + 1000);
    for (SimDevice* device : { &a, &b }) {
        auto nearby = device->controller->localDiscovery()->nearbyDevices();
        ASSERT_EQ(nearby.size(), 1u) << device->name << ": only the stranger is listed";
        EXPECT_EQ(nearby[0].announcement.hashname, c.deviceHashname);
        EXPECT_EQ(nearby[0].endpoint.address, kAddressC);
        auto heard = device->node->identities().find(c.deviceHashname);
        EXPECT_TRUE(!heard || !heard->currentLine()) << device->name << " opened no line to the stranger";
    }
    auto atC = c.controller->localDiscovery()->nearbyDevices();
    EXPECT_EQ(atC.size(), 2u) << "c lists both, being friends with neither";
    for (SimDevice* device : { &a, &b }) {
        auto heard = c.node->identities().find(device->deviceHashname);
        EXPECT_TRUE(!heard || !heard->currentLine()) << "c was not contacted by " << device->name;
    }
}

// "discoverLocalPeers" switches announcing and listening off and on at once,
// and is kept across a restart.
TEST_P(ZLLocalDiscoverySim, TheSettingSwitchesAtOnce)
{
    THSimulator sim(seed());
    // Before the devices: their sockets leave it when they stop.
    SimLan lan(sim);
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(a.start());
    EXPECT_EQ(a.db().getConfigValueForKey("discoverLocalPeers"), "YES") << "on unless the user turns it off";
    a.controller->enableLocalDiscovery(lan.factory());
    ASSERT_TRUE(a.controller->localDiscovery());
    ASSERT_EQ(lan.members(), 1u);
    lan.deliver(bytesOf(strangerAnnouncement(sim)), { kAddressC, ZLLocalDiscovery::kPort });
    sim.runFor(10);
    EXPECT_EQ(a.controller->localDiscovery()->nearbyDevices().size(), 1u);

    a.controller->setDiscoverLocalPeers(false);
    EXPECT_FALSE(a.controller->localDiscovery());
    EXPECT_EQ(lan.members(), 0u) << "nothing listens";
    EXPECT_EQ(a.db().getConfigValueForKey("discoverLocalPeers"), "NO");

    a.stop();
    ASSERT_TRUE(a.start());
    a.controller->enableLocalDiscovery(lan.factory());
    EXPECT_FALSE(a.controller->localDiscovery()) << "off stays off";
    EXPECT_EQ(lan.members(), 0u);

    a.controller->setDiscoverLocalPeers(true);
    ASSERT_TRUE(a.controller->localDiscovery());
    EXPECT_EQ(lan.members(), 1u);
    EXPECT_EQ(a.controller->localDiscovery()->counts().sent, 1u) << "announced at once";
    EXPECT_TRUE(a.controller->localDiscovery()->nearbyDevices().empty()) << "the old list was forgotten";
}

// A flood of made-up devices, from one address and from many: what is parsed
// per second is capped, the list stays at its cap, and a friend heard during
// the flood from its own address is still contacted.
TEST_P(ZLLocalDiscoverySim, AFloodCostsBoundedWork)
{
    THSimulator sim(seed());
    // Before the devices: their sockets leave it when they stop.
    SimLan lan(sim);
    auto seedNode = std::make_unique<THSwitchSimNode>(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    a.stop();
    b.stop();
    seedNode.reset();

    ASSERT_TRUE(a.start());
    a.controller->enableLocalDiscovery(lan.factory());
    ZLLocalDiscovery& discovery = *a.controller->localDiscovery();

    const int seconds = 10;
    const int perSecond = 500;
    std::vector<std::string> flood;
    for (int i = 0; i < 300; ++i) {
        flood.push_back(strangerAnnouncement(sim));
    }
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < perSecond; ++i) {
            // Half from one host, half from a hundred others.
            std::uint32_t host = i % 2 ? thSimIPv4("10.0.9.66") : thSimIPv4("10.0.10.0") + 1 + i % 100;
            lan.deliver(bytesOf(flood[(s * perSecond + i) % flood.size()]), { host, ZLLocalDiscovery::kPort });
            if (i % 5 == 0) {
                lan.deliver(bytesOf(std::string(3000, '{')), { host, ZLLocalDiscovery::kPort });
            }
        }
        if (s == seconds / 2) {
            ASSERT_TRUE(b.start());
            b.controller->enableLocalDiscovery(lan.factory());
        }
        sim.runFor(1000);
        ASSERT_LE(discovery.nearbyDevices().size(), ZLNearbyDevices::kDefaultCapacity);
    }
    const auto& counts = discovery.counts();
    EXPECT_GE(counts.received, std::uint64_t(seconds * perSecond));
    EXPECT_LE(counts.accepted + counts.refused, std::uint64_t((seconds + 1) * ZLLocalDiscovery::kMaxPerSecond))
        << "parsing is capped per second";
    EXPECT_GT(counts.throttled, std::uint64_t(seconds * perSecond / 2));
    EXPECT_EQ(discovery.nearbyDevices().size(), ZLNearbyDevices::kDefaultCapacity);
    EXPECT_TRUE(sim.runUntil([&] { return friendOnline(a, b) && friendOnline(b, a); }, 90'000))
        << "the friend got through the flood";
}

// Announcements every 30 s and soon after the interface list changes, on
// the interfaces that are up and not loopback (only the transport's own
// when it is bound to one address), and never more than that.
TEST_P(ZLLocalDiscoverySim, AnnouncesOnScheduleAndAfterNetworkChanges)
{
    THSimulator sim(seed());
    SimLan lan(sim);
    const std::uint32_t first = thSimIPv4("10.0.9.31");
    const std::uint32_t second = thSimIPv4("10.0.20.31");
    LoneDiscovery lone(sim, lan, first, { 0, 42424 });
    ASSERT_TRUE(lone.discovery->start());
    SimLan::Socket& socket = *lone.lastSocket;
    EXPECT_EQ(socket.interfaces(), std::vector<std::uint32_t> { first }) << "loopback is left out";
    EXPECT_EQ(socket.sent, 1) << "announced at start";
    sim.runFor(ZLLocalDiscovery::kAnnounceIntervalMillis - 10);
    EXPECT_EQ(socket.sent, 1);
    sim.runFor(20);
    EXPECT_EQ(socket.sent, 2);

    lone.network->list.push_back(ChangingNetwork::up(second));
    sim.runFor(ZLLocalDiscovery::kInterfaceCheckMillis + 10);
    EXPECT_EQ(socket.interfaces(), (std::vector<std::uint32_t> { first, second }));
    EXPECT_EQ(socket.sent, 3) << "a new network hears of us soon";

    lone.network->list.clear();
    sim.runFor(ZLLocalDiscovery::kInterfaceCheckMillis + 10);
    EXPECT_TRUE(socket.interfaces().empty());
    const int sentBefore = socket.sent;
    sim.runFor(3 * ZLLocalDiscovery::kAnnounceIntervalMillis);
    EXPECT_EQ(socket.sent, sentBefore) << "no interface, nothing sent";

    lone.network->list = { ChangingNetwork::up(first), ChangingNetwork::up(second) };
    const std::int64_t start = sim.nowMillis();
    sim.runFor(10 * ZLLocalDiscovery::kAnnounceIntervalMillis);
    const int periods = int((sim.nowMillis() - start) / ZLLocalDiscovery::kAnnounceIntervalMillis);
    EXPECT_LE(socket.sent - sentBefore, periods + 2) << "at most every 30 s, plus the change";
    lone.discovery->stop();

    LoneDiscovery bound(sim, lan, first, { second, 42424 });
    ASSERT_TRUE(bound.discovery->start());
    bound.network->list.push_back(ChangingNetwork::up(second));
    sim.runFor(ZLLocalDiscovery::kInterfaceCheckMillis + 10);
    EXPECT_EQ(bound.lastSocket->interfaces(), std::vector<std::uint32_t> { second })
        << "a bound transport is announced where it listens";
}

// Our own announcement coming back is skipped before any work; one sender
// gets at most its share of each second; refusals do not fill the list.
TEST_P(ZLLocalDiscoverySim, OwnEchoSkippedAndEachSenderThrottled)
{
    THSimulator sim(seed());
    SimLan lan(sim);
    LoneDiscovery lone(sim, lan, thSimIPv4("10.0.9.31"), { 0, 42424 });
    ASSERT_TRUE(lone.discovery->start());
    ZLLocalDiscovery& discovery = *lone.discovery;
    const std::string own = ZLLocalAnnouncement::of(*lone.node->localIdentity(), 42424).encode();
    for (int i = 0; i < 20; ++i) {
        lan.deliver(bytesOf(own), { thSimIPv4("10.0.9.31"), ZLLocalDiscovery::kPort });
    }
    sim.runFor(10);
    EXPECT_EQ(discovery.counts().accepted + discovery.counts().throttled + discovery.counts().refused, 0u);

    for (int i = 0; i < 20; ++i) {
        lan.deliver(bytesOf(strangerAnnouncement(sim)), { thSimIPv4("10.0.9.40"), ZLLocalDiscovery::kPort });
        lan.deliver(bytesOf(std::string("{\"lan\":\"zolan\"}")), { thSimIPv4("10.0.9.41"), ZLLocalDiscovery::kPort });
    }
    sim.runFor(10);
    EXPECT_EQ(discovery.counts().accepted, ZLLocalDiscovery::kMaxPerSourcePerSecond);
    EXPECT_EQ(discovery.counts().refused, ZLLocalDiscovery::kMaxPerSourcePerSecond);
    EXPECT_EQ(discovery.counts().throttled, 2u * (20 - ZLLocalDiscovery::kMaxPerSourcePerSecond));
    EXPECT_EQ(discovery.nearbyDevices().size(), ZLLocalDiscovery::kMaxPerSourcePerSecond);
    sim.runFor(1000);
    lan.deliver(bytesOf(strangerAnnouncement(sim)), { thSimIPv4("10.0.9.40"), ZLLocalDiscovery::kPort });
    sim.runFor(10);
    EXPECT_EQ(discovery.counts().accepted, ZLLocalDiscovery::kMaxPerSourcePerSecond + 1) << "a new second";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLLocalDiscoverySim, ::testing::ValuesIn(simSeeds()), simSeedName);
