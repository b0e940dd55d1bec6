// The real preview fetcher against a small server on 127.0.0.2 (the test
// address): results come back on the loop thread, bodies stop at their cap,
// and a cancelled or abandoned fetch stops its transfer and never answers.

#include "ZLCurlHTTPFetcher.h"

#include "EventLoopWait.h"
#include "THQtScheduler.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Accepts connections on 127.0.0.2; answers each request with `response`,
// or, when it is empty, stays silent and notes when the client hangs up.
class LoopbackServer
{
public:
    explicit LoopbackServer(std::string response)
        : m_response(std::move(response))
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port is left at zero, so bind() lets the kernel pick a free one, and getsockname()
        // below reads it back for url().
        sockaddr_in address {};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 8);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The thread starts last, when the socket is listening and m_port is set. The members
        // declared after m_thread, such as m_stop, are already initialised here because the
        // constructor body runs after all of them.
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer()
    {
        // The order matters: the flag lets serve() leave its polling loops, join() waits for that,
        // and the listener is closed only once no thread can still be polling it.
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(m_port) + path; }
    // Both counters are raised on the server thread and read on the test's thread, hence the
    // atomics.
    std::atomic<int> accepted { 0 };
    std::atomic<int> hungUp { 0 };

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready { m_listener, POLLIN, 0 };
            // A timeout and an error both lead back to the m_stop check, so an idle server notices
            // within about 20 ms that it should end.
            if (poll(&ready, 1, 20) <= 0) {
                continue;
            }
            int client = accept(m_listener, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            ++accepted;
            std::string request;
            char buffer[4096];
            // The blank line ends the request header. TCP may deliver it in pieces, so the search
            // covers everything read so far.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = read(client, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // MSG_NOSIGNAL turns a client that has hung up into an error from send(), where a
            // SIGPIPE would end the whole test process.
            if (!m_response.empty()) {
                // The client may stop reading at its cap.
                (void)send(client, m_response.data(), m_response.size(), MSG_NOSIGNAL);
            } else {
                while (!m_stop) {
                    pollfd peer { client, POLLIN, 0 };
                    // A readable socket whose read() gives zero or an error means the client is
                    // gone. Further bytes are thrown away and the wait goes on, so a connection
                    // counts at most once in hungUp.
                    if (poll(&peer, 1, 20) > 0 && read(client, buffer, sizeof buffer) <= 0) {
                        ++hungUp;
                        break;
                    }
                }
            }
            close(client);
        }
    }

    std::string m_response;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop { false };
};

std::string response(std::size_t bodyBytes)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(bodyBytes)
        + "\r\nConnection: close\r\n\r\n" + std::string(bodyBytes, 'x');
}

TEST(ZLCurlHTTPFetcher, AnswersOnTheLoopThreadWithTheBodyCutAtItsCap)
{
    // The server offers 262144 bytes against a cap of 1000, so the body must be cut for the size
    // check below to hold.
    LoopbackServer server(response(256 * 1024));
    THQtScheduler loop;
    ZLCurlHTTPFetcher fetcher(loop, { .allowTestAddress = true });
    std::optional<ZLHTTPFetchResult> got;
    std::thread::id answeredOn;
    ZLHTTPFetchRequest request;
    request.url = server.url("/page");
    request.maxBodyBytes = 1000;
    fetcher.fetch(request, [&](ZLHTTPFetchResult result) {
        answeredOn = std::this_thread::get_id();
        got = std::move(result);
    });
    EXPECT_FALSE(got) << "answered inside fetch()";
    ASSERT_TRUE(runLoopUntil([&] { return got.has_value(); }, 10000));
    // runLoopUntil() is called on this thread, so equal ids show that the answer came through the
    // loop and not from a worker thread.
    EXPECT_EQ(answeredOn, std::this_thread::get_id());
    EXPECT_TRUE(got->ok) << got->error;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body.size(), 1000u);
    EXPECT_TRUE(got->truncated);
    EXPECT_EQ(fetcher.pendingCount(), 0u);
}

TEST(ZLCurlHTTPFetcher, CancelStopsTheTransferAndNothingAnswers)
{
    LoopbackServer server("");
    THQtScheduler loop;
    ZLCurlHTTPFetcher fetcher(loop, { .allowTestAddress = true });
    bool answered = false;
    auto token = fetcher.fetch({ server.url("/silent") }, [&](ZLHTTPFetchResult) { answered = true; });
    // Waiting for the connection first matters: a fetch cancelled before it connects would leave
    // the server with nothing to count in hungUp.
    ASSERT_TRUE(runLoopUntil([&] { return server.accepted == 1; }, 10000));
    auto cancelledAt = std::chrono::steady_clock::now();
    fetcher.cancel(token);
    ASSERT_TRUE(runLoopUntil([&] { return server.hungUp == 1; }, 10000));
    std::printf("cancelled transfer closed after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelledAt)
                .count()));
    // The condition never holds, so the loop runs for its whole time limit and a late answer has a
    // chance to show itself.
    runLoopUntil([] { return false; }, 200);
    EXPECT_FALSE(answered);
    EXPECT_EQ(fetcher.pendingCount(), 0u);
}

TEST(ZLCurlHTTPFetcher, DestroyingTheFetcherStopsTransfersInFlight)
{
    LoopbackServer server("");
    THQtScheduler loop;
    // The callback refers to this flag, so it is declared outside the block and outlives the
    // fetcher.
    bool answered = false;
    {
        ZLCurlHTTPFetcher fetcher(loop, { .allowTestAddress = true });
        fetcher.fetch({ server.url("/a") }, [&](ZLHTTPFetchResult) { answered = true; });
        ASSERT_TRUE(runLoopUntil([&] { return server.accepted == 1; }, 10000));
    }
    runLoopUntil([] { return false; }, 200);
    EXPECT_FALSE(answered);
    EXPECT_EQ(server.hungUp, 1);
}

TEST(ZLCurlHTTPFetcher, TheTestAddressNeedsTheOption)
{
    LoopbackServer server(response(10));
    THQtScheduler loop;
    ZLCurlHTTPFetcher fetcher(loop, {});
    std::optional<ZLHTTPFetchResult> got;
    fetcher.fetch({ server.url("/page") }, [&](ZLHTTPFetchResult result) { got = std::move(result); });
    ASSERT_TRUE(runLoopUntil([&] { return got.has_value(); }, 10000));
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->error, "refused address 127.0.0.2 (loopback)");
    // The server counts a connection as soon as it accepts it, so zero shows the address was
    // refused before any connection was made.
    EXPECT_EQ(server.accepted, 0);
}

} // namespace
