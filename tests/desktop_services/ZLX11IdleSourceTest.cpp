// Idle time from the X server, against a real X server (Xvfb on a display
// of the test's own), and its place behind the bus services.

#include "ZLX11IdleSource.h"

#include "ZLDBusIdleSource.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// An Xvfb server on a free display number, ended with the test.
class XvfbServer
{
public:
    // Tries display numbers 90 to 129 in turn and keeps the first whose socket appears. A number
    // with a socket or lock file already in /tmp counts as taken. If none works, m_pid stays -1
    // and running() is false.
    XvfbServer()
    {
        for (int number = 90; number < 130 && m_pid <= 0; ++number) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            if (std::filesystem::exists(socket) || std::filesystem::exists(lock)) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            pid_t pid = fork();
            if (pid == 0) {
                execlp("Xvfb", "Xvfb", display.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                    static_cast<char*>(nullptr));
                // Reached when execlp fails, since on success it does not return. _exit ends the
                // child without running exit handlers or flushing stdio buffers copied from the
                // test process.
                _exit(127);
            }
            if (pid < 0) {
                return;
            }
            // Waits for at most 100 polls of 50 ms, about 5 seconds.
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    // The child has ended and been reaped, so its number is forgotten: neither
                    // branch below may signal or wait for it again.
                    pid = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (pid > 0 && std::filesystem::exists(socket)) {
                m_pid = pid;
                m_display = display;
            } else if (pid > 0) {
                // Still alive but without a socket: ended and reaped before the next number is
                // tried.
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~XvfbServer()
    {
        // The check matters because kill with -1 would signal every process this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool running() const { return m_pid > 0; }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

class FixedIdle : public ZLIdleSource
{
public:
    std::optional<double> idleSeconds() override { return 42.0; }
};

} // namespace

TEST(X11IdleSource, CountsUpWhileNothingHappensOnTheServer)
{
    XvfbServer server;
    if (!server.running()) {
        GTEST_SKIP() << "Xvfb is not installed or did not start";
    }
    ZLX11IdleSource source(server.display());
    auto first = source.idleSeconds();
    ASSERT_TRUE(first) << "the screen-saver extension did not answer";
    EXPECT_GE(*first, 0.0);
    // 200 ms more than the one second checked below, which leaves room for rounding.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    auto later = source.idleSeconds();
    ASSERT_TRUE(later);
    EXPECT_GE(*later - *first, 1.0);
}

TEST(X11IdleSource, NoDisplayIsUnknown)
{
    ZLX11IdleSource nowhere(":1000");
    EXPECT_FALSE(nowhere.idleSeconds());
    EXPECT_FALSE(nowhere.idleSeconds()) << "a failed connection is not retried into an answer";
}

// With no bus service answering, the fallback's count is the answer.
TEST(DBusIdleSource, FallsBackToTheGivenSourceWhenNoServiceAnswers)
{
    // Declared before withFallback, which gets its address, so it is destroyed after it.
    FixedIdle fallback;
    ZLDBusIdleSource withFallback(QDBusConnection::sessionBus(), &fallback);
    EXPECT_DOUBLE_EQ(withFallback.idleSeconds().value_or(-1), 42.0);
    ZLDBusIdleSource without;
    EXPECT_FALSE(without.idleSeconds());
}
