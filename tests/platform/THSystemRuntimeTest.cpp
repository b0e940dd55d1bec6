#include "EventLoopWait.h"
#include "THLinuxNetwork.h"
#include "THQtRuntime.h"
#include "THSystemClock.h"
#include "THSystemRandom.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(THSystemClock, WallTimeIsMillisecondsSince1970)
{
    THSystemClock clock;
    std::int64_t expected
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    // Generous: only catches a wrong unit or epoch, not scheduling delays.
    EXPECT_NEAR(static_cast<double>(clock.wallMillis()), static_cast<double>(expected), 60'000.0);
    EXPECT_EQ(clock.wallSeconds(), clock.wallMillis() / 1000);
}

TEST(THSystemClock, MonotonicTimeNeverGoesBackAndAdvancesWithTheLoop)
{
    THSystemClock clock;
    std::int64_t start = clock.monotonicMillis();
    std::int64_t previous = start;
    for (int i = 0; i < 10000; ++i) {
        std::int64_t now = clock.monotonicMillis();
        ASSERT_GE(now, previous);
        previous = now;
    }
    bool fired = false;
    QTimer::singleShot(20, [&] { fired = true; });
    ASSERT_TRUE(runLoopUntil([&] { return fired; }));
    EXPECT_GE(clock.monotonicMillis() - start, 19);
}

TEST(THSystemRandom, FillsEveryByteWithFreshValues)
{
    THSystemRandom random;
    std::vector<std::uint8_t> a(4096, 0);
    std::vector<std::uint8_t> b(4096, 0);
    random.fill(a.data(), a.size());
    random.fill(b.data(), b.size());
    EXPECT_NE(a, b);
    // 4096 uniform bytes hit nearly all 256 values; a fill that left the
    // buffer (or its tail) untouched does not.
    EXPECT_GT(std::set<std::uint8_t>(a.begin(), a.end()).size(), 200u);
    EXPECT_GT(std::set<std::uint8_t>(a.end() - 512, a.end()).size(), 150u);

    random.fill(nullptr, 0);
}

TEST(THSystemRandom, LargeRequestIsFilledCompletely)
{
    // Beyond what one getrandom call returns at once (32 MiB - 1).
    THSystemRandom random;
    std::vector<std::uint8_t> big(33 * 1024 * 1024, 0);
    random.fill(big.data(), big.size());
    auto tail = big.end() - 4096;
    EXPECT_GT(std::count_if(tail, big.end(), [](std::uint8_t v) { return v != 0; }), 3900);
}

// Small requests come from a pool refilled in one call: across many refills,
// and at every request size the pool serves, no draw repeats another (a pool
// that handed bytes out twice or skipped its refill would).
TEST(THSystemRandom, PooledDrawsNeverRepeat)
{
    THSystemRandom random;
    const std::size_t sizes[] = { 16, 1, 33, 16, 7, THSystemRandom::kPooledRequestLimit, 16, 200 };
    std::set<std::string> seen;
    std::size_t drawn = 0;
    for (int round = 0; drawn < 64 * 1024; ++round) {
        for (std::size_t size : sizes) {
            std::vector<std::uint8_t> draw(size + 2, 0xa5);
            random.fill(draw.data() + 1, size);
            // Exactly the requested bytes are written.
            ASSERT_EQ(draw.front(), 0xa5);
            ASSERT_EQ(draw.back(), 0xa5);
            drawn += size;
            if (size >= 16) {
                EXPECT_TRUE(seen.emplace(reinterpret_cast<const char*>(draw.data() + 1), size).second)
                    << "a " << size << "-byte draw repeated in round " << round;
            }
        }
    }
}

// A forked child must not repeat the bytes its parent draws next (the same
// IV under the same key would follow), even with a pool filled before fork.
TEST(THSystemRandom, ForkedChildDrawsOtherBytesThanItsParent)
{
    THSystemRandom random;
    std::uint8_t warm[16];
    random.fill(warm, sizeof warm);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::uint8_t mine[64];
        random.fill(mine, sizeof mine);
        ssize_t written = ::write(fds[1], mine, sizeof mine);
        ::_exit(written == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
    }
    ::close(fds[1]);
    std::uint8_t ours[64];
    random.fill(ours, sizeof ours);
    std::uint8_t theirs[64];
    std::size_t got = 0;
    while (got < sizeof theirs) {
        ssize_t n = ::read(fds[0], theirs + got, sizeof theirs - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, sizeof theirs);
    EXPECT_NE(std::memcmp(ours, theirs, sizeof ours), 0);
}

TEST(THLinuxNetwork, InterfacesListLoopbackAsLoopback)
{
    THLinuxNetwork network;
    std::vector<THNetworkInterface> interfaces = network.interfaces();
    auto lo = std::find_if(
        interfaces.begin(), interfaces.end(), [](const THNetworkInterface& i) { return i.name == "lo"; });
    ASSERT_NE(lo, interfaces.end());
    EXPECT_EQ(lo->address, 0x7f000001u);
    EXPECT_EQ(lo->netmask, 0xff000000u);
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->up);
    EXPECT_TRUE(lo->running);
    for (const THNetworkInterface& i : interfaces) {
        EXPECT_FALSE(i.name.empty());
        EXPECT_NE(i.address, 0u) << i.name;
    }
}

TEST(THQtRuntime, MakesAWorkingContext)
{
    THNodeContext context(THQtRuntime::make("zolan-test", false));
    EXPECT_GT(context.clock().wallSeconds(), 1'600'000'000);

    std::uint8_t bytes[32] = {};
    context.random().fill(bytes, sizeof bytes);

    std::unique_ptr<THUdpSocket> a = context.network().createUdpSocket();
    std::unique_ptr<THUdpSocket> b = context.network().createUdpSocket();
    std::string error;
    ASSERT_TRUE(a->bind({ 0x7f000001, 0 }, error)) << error;
    ASSERT_TRUE(b->bind({ 0x7f000001, 0 }, error)) << error;
    THBytes got;
    b->setReceiveHandler(
        [&](THMutableByteView datagram, THIPv4Endpoint) { got.assign(datagram.begin(), datagram.end()); });

    // The datagram goes out from a scheduled task, as the node's code does.
    context.scheduler().startTimer(1, [&] { a->sendTo(thBytes("via runtime"), b->localEndpoint()); });
    ASSERT_TRUE(runLoopUntil([&] { return !got.empty(); }));
    EXPECT_EQ(thString(got), "via runtime");
    context.logSink().write(7, "platform test log line");
}

} // namespace
