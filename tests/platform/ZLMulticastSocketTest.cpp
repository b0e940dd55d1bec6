#include "ZLMulticastSocket.h"

#include "EventLoopWait.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t Loopback = 0x7f000001;
constexpr std::uint32_t TestGroup = (239u << 24) | (255u << 16) | (77u << 8) | 200u;

// A port of this run's own, so parallel runs of the suite do not hear each
// other.
std::uint16_t testPort()
{
    return static_cast<std::uint16_t>(40000 + ::getpid() % 20000);
}

struct Member
{
    std::unique_ptr<ZLMulticastSocket> socket = std::make_unique<ZLMulticastSocket>();
    std::vector<std::pair<std::string, THIPv4Endpoint>> received;

    Member()
    {
        std::string error;
        EXPECT_TRUE(socket->open(TestGroup, testPort(), error)) << error;
        socket->setReceiveHandler([this](THBytes datagram, THIPv4Endpoint from) {
            received.emplace_back(std::string(datagram.begin(), datagram.end()), from);
        });
        socket->setInterfaces({ Loopback });
    }
};

THByteView view(const std::string& text)
{
    return THByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

} // namespace

// Two devices on one host share the port; each hears the other (and itself,
// which discovery recognises and skips) from the sending interface.
TEST(ZLMulticastSocket, MembersOnOneHostAllHearTheGroup)
{
    Member a;
    Member b;
    if (!a.socket->sendToGroup(view("hello group"))) {
        GTEST_SKIP() << "no multicast on the loopback interface here";
    }
    ASSERT_TRUE(runLoopUntil([&] { return a.received.size() == 1 && b.received.size() == 1; }));
    for (const auto* member : { &a, &b }) {
        EXPECT_EQ(member->received[0].first, "hello group");
        EXPECT_EQ(member->received[0].second.address, Loopback);
    }
}

// Without interfaces nothing is sent and the group is left; after close
// nothing is heard.
TEST(ZLMulticastSocket, NoInterfacesSendNothingAndClosedHearsNothing)
{
    Member a;
    Member b;
    if (!a.socket->sendToGroup(view("probe"))) {
        GTEST_SKIP() << "no multicast on the loopback interface here";
    }
    ASSERT_TRUE(runLoopUntil([&] { return b.received.size() == 1; }));
    a.socket->setInterfaces({});
    EXPECT_FALSE(a.socket->sendToGroup(view("to nobody")));
    b.socket->close();
    EXPECT_FALSE(b.socket->sendToGroup(view("closed")));
    Member c;
    ASSERT_TRUE(c.socket->sendToGroup(view("after close")));
    ASSERT_TRUE(runLoopUntil([&] { return c.received.size() == 1; }));
    runLoopUntil([] { return false; }, 100);
    EXPECT_EQ(b.received.size(), 1u);
    EXPECT_EQ(a.received.size(), 1u) << "a left the group with its last interface";
    EXPECT_EQ(c.received.size(), 1u);
}
