/*
 * Runs HTTP fetches on worker threads and hands results to callbacks on the loop thread. fetch
 * files the callback under a token and queues a job; a worker takes it in work, run carries it
 * through its hops, and the result is posted back to deliver. Each hop parses the URL, resolves
 * and checks the host, then lets curl connect only to the checked address. The queue, stop flag
 * and list of running jobs are guarded by m_mutex; the callbacks belong to the loop thread and
 * need no lock. An atomic flag per job carries cancellation across threads.
 */
#include "ZLCurlHTTPFetcher.h"

#include "runtime/THScheduler.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <netdb.h>
#include <optional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Global curl setup must happen once per process, however many fetchers are created.
std::once_flag curlInitOnce;

// One resolved address: the raw bytes in network order, 4 for IPv4 or 16 for IPv6, and the
// printable form used in the curl pin and in error messages.
struct Address
{
    std::string bytes;
    std::string text;
};

// State of a single hop, handed to the curl callbacks by pointer. run makes a new one for each
// hop, so the body of a redirect response never mixes with the final one.
struct Transfer
{
    std::string body;
    std::size_t cap = 0;
    bool truncated = false;
    const std::atomic<bool>* cancelled = nullptr;
    const ZLNetworkAddressPolicy* policy = nullptr;
    // The address this hop was checked for; the socket must go there.
    std::string pinned;
    bool refusedSocket = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // body never grows past cap, so this subtraction cannot wrap. With a cap of 100 and 90 bytes
    // held, a chunk of 30 adds 10, sets truncated and ends the transfer; a chunk of exactly 10
    // fits and is not a truncation.
    std::size_t room = transfer->cap - transfer->body.size();
    if (bytes > room) {
        // The rest is not read: a short count ends the transfer.
        transfer->body.append(data, room);
        transfer->truncated = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// curl calls this regularly, also while no data arrives, and a nonzero return aborts the transfer.
// That is how cancel and the destructor stop a request that is already running.
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->cancelled->load() ? 1 : 0;
}

// The last check: whatever curl was told, it may only connect to the
// address that was checked for this hop.
curl_socket_t openSocket(void* user, curlsocktype, struct curl_sockaddr* address)
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string bytes;
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        bytes.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        bytes.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
    }
    auto span = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // An address family other than the two above leaves bytes empty and is refused. The flag is
    // needed because curl reports a refused socket as an ordinary connection failure, and run
    // could not tell the two apart.
    if (bytes.empty() || bytes != transfer->pinned || !transfer->policy->isAllowed(span)) {
        transfer->refusedSocket = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype, address->protocol);
}

struct URLParts
{
    std::string scheme;
    std::string host;
    long port = 0;
};

std::optional<URLParts> parseURL(const std::string& url, std::string& error)
{
    CURLU* handle = curl_url();
    if (!handle) {
        error = "out of memory";
        return std::nullopt;
    }
    std::optional<URLParts> parts;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // Without CURLU_DEFAULT_PORT a URL that names no port would fail here; with it, https yields
    // 443 and http yields 80. The port is needed later to build the pin.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK
        || curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK
        || curl_url_get(handle, CURLUPART_HOST, &host, 0) != CURLUE_OK
        || curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
        error = "not a well-formed URL";
    } else if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
        error = "only http and https are fetched";
    } else {
        parts = URLParts { scheme, host, std::strtol(port, nullptr, 10) };
        // curl returns an IPv6 literal in brackets, but getaddrinfo expects it without them.
        if (parts->host.size() > 2 && parts->host.front() == '[' && parts->host.back() == ']') {
            parts->host = parts->host.substr(1, parts->host.size() - 2);
            // A zone index names a local interface: never public.
            if (parts->host.find('%') != std::string::npos) {
                error = "refused address " + parts->host + " (link-local)";
                parts.reset();
            }
        }
    }
    // Pointers that were never filled in are still null, which curl_free accepts, so every outcome
    // shares this cleanup.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return parts;
}

// Every address the name resolves to, once; all must be public (a name
// that also points inward is refused rather than trusted to pick well).
std::optional<Address> resolveChecked(const std::string& host, const ZLNetworkAddressPolicy& policy, std::string& error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        error = "cannot resolve " + host;
        return std::nullopt;
    }
    std::optional<Address> chosen;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        std::string bytes;
        if (entry->ai_family == AF_INET) {
            bytes.assign(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr), 4);
        } else if (entry->ai_family == AF_INET6) {
            bytes.assign(
                reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr), 16);
        } else {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(entry->ai_family, bytes.data(), text, sizeof text);
        auto refusal = policy.refusal(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (refusal) {
            error = "refused address " + std::string(text) + " (" + *refusal + ")";
            freeaddrinfo(found);
            return std::nullopt;
        }
        // The first usable address wins, but the loop goes on, because a later entry can still get
        // the whole name refused.
        if (!chosen) {
            chosen = Address { bytes, text };
        }
    }
    freeaddrinfo(found);
    if (!chosen) {
        error = "cannot resolve " + host;
    }
    return chosen;
}

// Other 3xx codes, such as 304, are not followed; run returns them as the final response.
bool isRedirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

ZLCurlHTTPFetcher::ZLCurlHTTPFetcher(THScheduler& loop, Options options)
    : m_loop(loop)
    , m_policy(options.allowTestAddress)
    , m_timeLimitMillis(options.allowTestAddress ? kTestTimeLimitMillis : kTimeLimitMillis)
    , m_self(std::make_shared<ZLCurlHTTPFetcher*>(this))
{
    // This has to finish before the first worker starts, since the workers use curl at once. The
    // threads start in the body, when all members they touch are initialised.
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    for (int i = 0; i < kWorkers; ++i) {
        m_workers.emplace_back([this] { work(); });
    }
}

// Stops the workers without calling the callbacks still waiting. Raising the running flags makes
// progress abort transfers under way, so the joins need not wait for the full time limit.
ZLCurlHTTPFetcher::~ZLCurlHTTPFetcher()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
        for (auto& flag : m_running) {
            flag->store(true);
        }
    }
    m_wake.notify_all();
    for (auto& worker : m_workers) {
        worker.join();
    }
    // Reset after the joins, because workers read m_self when they post. Results already posted
    // then find their weak pointer expired and do nothing.
    m_self.reset();
}

// Loop thread only, as it touches m_callbacks without a lock. Tokens count up from 1, and the
// cancel flag is shared between the map entry and the job.
ZLHTTPFetcher::Token ZLCurlHTTPFetcher::fetch(ZLHTTPFetchRequest request, Callback callback)
{
    Token token = ++m_lastToken;
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_callbacks[token] = { std::move(callback), cancelled };
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(Job { token, std::move(request), cancelled });
    }
    m_wake.notify_one();
    return token;
}

// Once this returns the callback will not run: a queued job is skipped, a running one aborted, and
// a result already posted finds no entry in deliver. Unknown or finished tokens are ignored.
void ZLCurlHTTPFetcher::cancel(Token token)
{
    auto found = m_callbacks.find(token);
    if (found == m_callbacks.end()) {
        return;
    }
    found->second.second->store(true);
    m_callbacks.erase(found);
}

void ZLCurlHTTPFetcher::deliver(Token token, ZLHTTPFetchResult result)
{
    auto found = m_callbacks.find(token);
    if (found == m_callbacks.end()) {
        return;
    }
    // Taken out of the map before the call, so the callback may itself call fetch or cancel
    // without disturbing an entry in use here.
    auto callback = std::move(found->second.first);
    m_callbacks.erase(found);
    callback(std::move(result));
}

void ZLCurlHTTPFetcher::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            // The condition is tested before sleeping and after each wakeup, so neither an early
            // notify nor a spurious wakeup does harm.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // Recorded under the same lock that took the job off the queue, so the destructor
            // finds every unfinished job either in m_queue or in m_running.
            m_running.push_back(job.cancelled);
        }
        ZLHTTPFetchResult result;
        if (!job.cancelled->load()) {
            result = run(job);
        }
        std::lock_guard lock(m_mutex);
        std::erase(m_running, job.cancelled);
        if (m_stopping) {
            return;
        }
        // A cancel that comes after this test is still caught by deliver, which looks the token up
        // on the loop thread.
        if (job.cancelled->load()) {
            continue;
        }
        std::weak_ptr<ZLCurlHTTPFetcher*> self = m_self;
        // The mutex is still held here, so post must queue the task and not run it inline: a
        // callback that calls fetch would lock the mutex again. Locking the weak pointer keeps
        // only the stored pointer alive, not the fetcher, so the fetcher must be destroyed on the
        // loop thread.
        m_loop.post([self, token = job.token, result = std::move(result)]() mutable {
            if (auto fetcher = self.lock()) {
                (*fetcher)->deliver(token, std::move(result));
            }
        });
    }
}

ZLHTTPFetchResult ZLCurlHTTPFetcher::run(const Job& job) const
{
    ZLHTTPFetchResult result;
    // One deadline covers all hops: if the first takes 4 of 15 seconds, the next gets at most 11.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_timeLimitMillis);
    std::string url = job.request.url;
    // Hop 0 is the original request, so a limit of 5 redirects allows six requests.
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        std::string error;
        auto parts = parseURL(url, error);
        if (!parts) {
            result.error = error;
            return result;
        }
        auto address = resolveChecked(parts->host, m_policy, error);
        if (!address) {
            result.error = error;
            return result;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Needed before setting the timeout below, because curl takes a timeout of 0 to mean no
        // limit.
        if (remaining <= 0) {
            result.error = "time limit reached";
            return result;
        }
        Transfer transfer;
        transfer.cap = job.request.maxBodyBytes;
        transfer.cancelled = job.cancelled.get();
        transfer.policy = &m_policy;
        transfer.pinned = address->bytes;

        CURL* curl = curl_easy_init();
        if (!curl) {
            result.error = "out of memory";
            return result;
        }
        bool v6 = address->bytes.size() == 16;
        // CURLOPT_RESOLVE takes host:port:address, with an IPv6 address in brackets. The entry
        // makes curl use the checked address while the URL keeps the host name for the Host header
        // and TLS.
        std::string pin
            = parts->host + ":" + std::to_string(parts->port) + ":" + (v6 ? "[" + address->text + "]" : address->text);
        curl_slist* resolve = curl_slist_append(nullptr, pin.c_str());
        curl_slist* headers = nullptr;
        if (job.request.acceptJSON) {
            headers = curl_slist_append(headers, "Accept: application/json");
            headers = curl_slist_append(headers, "Content-Type: application/json");
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // If curl followed redirects itself, the new host would skip parseURL and resolveChecked.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // A proxy would resolve the name and connect on its own, past the pin and the socket
        // check.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
        // Keeps curl from using signals for timeouts, which is unsuitable in a process with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        // curl calls the progress function only when this is 0.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZolanMessenger link preview");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 0L);

        CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        char* contentType = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType);
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        // Both strings belong to the handle, so they are copied before cleanup. The redirect URL
        // is already absolute, even if the server sent a relative Location.
        std::string next = location ? location : "";
        std::string type = contentType ? contentType : "";
        const char* curlError = curl_easy_strerror(code);
        curl_easy_cleanup(curl);
        curl_slist_free_all(resolve);
        curl_slist_free_all(headers);

        // The specific causes come first, since a refused socket or a cancel also leaves a curl
        // error code that would otherwise be reported as a plain failure.
        if (transfer.refusedSocket) {
            result.error = "refused address " + address->text;
            return result;
        }
        if (job.cancelled->load()) {
            result.error = "cancelled";
            return result;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            result.error = "time limit reached";
            return result;
        }
        // Reaching the body cap shows up as a write error, yet the part kept is a valid result.
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.truncated)) {
            result.error = curlError;
            return result;
        }
        if (isRedirect(status) && !next.empty()) {
            url = next;
            continue;
        }
        // ok means that a response arrived, not that it was a success: a 404 also gets here, with
        // its code in status.
        result.ok = true;
        result.status = static_cast<int>(status);
        result.finalURL = url;
        result.contentType = type;
        result.body = std::move(transfer.body);
        result.truncated = transfer.truncated;
        return result;
    }
    result.error = "too many redirects";
    return result;
}
