#pragma once

#include "chat/ZLHTTPFetcher.h"
#include "chat/ZLNetworkAddressPolicy.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class THScheduler;

// Fetches link previews with libcurl on worker threads and posts each
// result back to the loop. A link comes from a peer, so every fetch keeps
// to rules that stop it being aimed at the user's own network:
//
// - http and https only; proxies from the environment are ignored;
// - each hop's host is resolved once, here, every address it resolves to
//   must be public (ZLNetworkAddressPolicy), and curl is pinned to the
//   checked address (CURLOPT_RESOLVE) and checked again when it opens the
//   socket, so a second DNS answer cannot differ;
// - redirects are followed here, one hop at a time under the same checks,
//   at most kMaxRedirects of them;
// - the whole fetch, redirects included, ends after the time limit, and
//   the body is kept only up to the request's cap (the rest is not read).
class ZLCurlHTTPFetcher : public ZLHTTPFetcher
{
public:
    static constexpr int kMaxRedirects = 5;
    static constexpr std::int64_t kTimeLimitMillis = 15 * 1000;
    // With the test option: slow servers are tested in seconds.
    static constexpr std::int64_t kTestTimeLimitMillis = 3 * 1000;
    static constexpr int kWorkers = 3;

    struct Options
    {
        // Treats exactly 127.0.0.2 as public and shortens the time limit
        // (test servers; the desktop never sets it).
        bool allowTestAddress = false;
    };

    // `loop` must accept post() from other threads (THQtScheduler does) and
    // outlive this fetcher.
    ZLCurlHTTPFetcher(THScheduler& loop, Options options);
    ~ZLCurlHTTPFetcher() override;

    ZLCurlHTTPFetcher(const ZLCurlHTTPFetcher&) = delete;
    ZLCurlHTTPFetcher& operator=(const ZLCurlHTTPFetcher&) = delete;

    Token fetch(ZLHTTPFetchRequest request, Callback callback) override;
    void cancel(Token token) override;

    std::size_t pendingCount() const { return m_callbacks.size(); }

private:
    struct Job
    {
        Token token;
        ZLHTTPFetchRequest request;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    void work();
    ZLHTTPFetchResult run(const Job& job) const;
    void deliver(Token token, ZLHTTPFetchResult result);

    THScheduler& m_loop;
    ZLNetworkAddressPolicy m_policy;
    std::int64_t m_timeLimitMillis;

    // Loop thread only.
    std::map<Token, std::pair<Callback, std::shared_ptr<std::atomic<bool>>>> m_callbacks;
    Token m_lastToken = 0;
    // What posted results check: gone with the fetcher.
    std::shared_ptr<ZLCurlHTTPFetcher*> m_self;

    // Shared with the workers.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_stopping = false;
    std::vector<std::shared_ptr<std::atomic<bool>>> m_running;
    std::vector<std::thread> m_workers;
};
