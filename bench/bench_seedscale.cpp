// One zolan-node process as a seed on loopback, and many client nodes in
// this process holding lines to it (each with its own identity and socket,
// spread over source addresses of 127.0.0.0/8, kept alive by the normal
// link pings). Printed, in one run:
//
//   1. lines held at each count of --lines (default 100, 1000, 10000): the
//      seed's resident memory and CPU share while idle, memory per line,
//      the time to set all lines up, and whether any line was reset
//      (goal: 10,000 idle lines under 200 MB, memory per line flat from
//      1,000 to 10,000, idle CPU under 5 % of one core at 10,000)
//   2. opens accepted from many clients at once (2a, an RSA decryption and
//      a signature each) vs the raw RSA decryption rate measured here
//      (goal: at least 90 %)
//   3. a flood of forged opens from 127.0.0.2 at ten times that acceptance
//      rate while an honest client on 127.0.0.3 sets up its line (goal:
//      within 2 s, and the seed's memory stays flat)
//
// Client keys are made once and kept in --key-cache DIR (default
// $XDG_CACHE_HOME/zolan-bench, else ~/.cache/zolan-bench); the seed's key
// too. Goals are printed, never asserted.
//
// Usage: bench_seedscale [--node PATH] [--lines 100,1000,10000]
//            [--key-cache DIR] [--idle-seconds 30] [--accept-clients 200]
//            [--parts lines,accept,flood] [--seed-verbose]

#include "BenchLoopbackNodes.h"
#include "BenchLoopbackRuntime.h"
#include "THBase64.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "control/THPathHandler.h"
#include "crypto/ECDH.h"
#include "crypto/RSA.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <vector>

namespace {

using namespace benchloop;
namespace fs = std::filesystem;

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The result is in host byte order, so ipv4(127, 0, 0, 2) is 0x7F000002. Nothing masks the
// arguments: each must stay within 0 to 255, or it spills into the octet to its left.
std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// ---------------------------------------------------------------------------
// Arguments.

struct Options
{
    std::string node = ZOLAN_BINARY_DIR "/cli/zolan-node";
    // Must be in ascending order: reportLines adds clients from one count to the next and takes
    // the last entry as the largest. parseOptions sorts what --lines gives.
    std::vector<std::size_t> lines { 100, 1000, 10000 };
    fs::path keyCache;
    int idleSeconds = 30;
    std::size_t acceptClients = 200;
    std::set<std::string> parts { "lines", "accept", "flood" };
    // The seed logs everything (to see what it does; it costs CPU).
    bool seedVerbose = false;
};

// Empty items are dropped, so "100,,1000," gives two items and an empty text gives none.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// Settles the default key directory first, so that --key-cache can replace it. An option with its
// value missing and an unknown option both end the program with status 2.
Options parseOptions(int argc, char** argv)
{
    Options options;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
        options.keyCache = fs::path(xdg) / "zolan-bench";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        options.keyCache = fs::path(home) / ".cache" / "zolan-bench";
    } else {
        options.keyCache = fs::temp_directory_path() / "zolan-bench";
    }
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Captures i by reference and moves it on to the value, so the for loop's own ++i then
        // lands on the next option. Call it once for each option that takes a value.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (name == "--node") {
            options.node = value();
        } else if (name == "--lines") {
            options.lines.clear();
            for (const auto& item : splitList(value())) {
                options.lines.push_back(std::stoul(item));
            }
            std::sort(options.lines.begin(), options.lines.end());
        } else if (name == "--key-cache") {
            options.keyCache = value();
        } else if (name == "--idle-seconds") {
            options.idleSeconds = std::stoi(value());
        } else if (name == "--accept-clients") {
            options.acceptClients = std::stoul(value());
        } else if (name == "--seed-verbose") {
            options.seedVerbose = true;
        } else if (name == "--parts") {
            auto items = splitList(value());
            // The given names replace the default set. They are not checked here: main only looks
            // up the three names it knows, so any other name selects nothing.
            options.parts = std::set<std::string>(items.begin(), items.end());
        } else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return options;
}

// ---------------------------------------------------------------------------
// Client keys, made once and cached.

// 3a key pairs (cheap to make; the many lines use these): 64 bytes each,
// secret then public.
std::vector<std::shared_ptr<THCipherSet3a>> clientKeys3a(const fs::path& dir, std::size_t count)
{
    fs::create_directories(dir);
    fs::path file = dir / "clients-3a.keys";
    std::vector<std::shared_ptr<THCipherSet3a>> keys;
    // Records are read from the start of the file, so index n gives the same key in each run,
    // however many keys are asked for. The file holds the secret first while initWithPublicKey
    // takes the public key first, hence the second half of the record is passed before the first.
    if (std::ifstream in(file, std::ios::binary); in) {
        std::vector<std::uint8_t> pair(64);
        while (keys.size() < count && in.read(reinterpret_cast<char*>(pair.data()), 64)) {
            keys.push_back(
                THCipherSet3a::initWithPublicKey(THByteView(pair).subspan(32, 32), THByteView(pair).first(32)));
        }
    }
    if (keys.size() < count) {
        KernelRandom random;
        // Opened for appending: the keys already there keep their index, and only the missing ones
        // are made. With 100 cached and 1000 wanted, 900 are added.
        std::ofstream out(file, std::ios::binary | std::ios::app);
        while (keys.size() < count) {
            auto set = THCipherSet3a::generateKeys(random);
            out.write(reinterpret_cast<const char*>(set->secretKey().data()), 32);
            auto publicKey = set->publicKey();
            out.write(reinterpret_cast<const char*>(publicKey.data()), 32);
            keys.push_back(set);
        }
    }
    return keys;
}

// 2a key pairs (RSA-2048, slow to make): a 4-byte length and the private
// key's DER each.
std::vector<std::shared_ptr<THCipherSet2a>> clientKeys2a(const fs::path& dir, std::size_t count)
{
    fs::create_directories(dir);
    fs::path file = dir / "clients-2a.keys";
    std::vector<std::shared_ptr<THCipherSet2a>> keys;
    if (std::ifstream in(file, std::ios::binary); in) {
        std::uint32_t length = 0;
        // The order of the tests matters: once enough keys are loaded, no further length is read.
        // The bound on the length keeps a damaged file from asking for a huge buffer. The length
        // is in the machine's own byte order, as it is written below.
        while (keys.size() < count && in.read(reinterpret_cast<char*>(&length), 4) && length < 65536) {
            THBytes der(length);
            if (!in.read(reinterpret_cast<char*>(der.data()), length)) {
                break;
            }
            // Only the private key's DER is stored, so the public argument stays empty.
            keys.push_back(THCipherSet2a::initWithPublicKey({}, der));
        }
    }
    if (keys.size() < count) {
        std::fprintf(stderr, "making %zu RSA client keys (cached in %s)...\n", count - keys.size(), dir.c_str());
        KernelRandom random;
        std::ofstream out(file, std::ios::binary | std::ios::app);
        while (keys.size() < count) {
            auto set = THCipherSet2a::generateKeys(random);
            // The DER's size differs from key to key, which is why each record carries its length,
            // unlike the fixed 64 bytes of the 3a file.
            THBytes der = set->rsaKeys().privateKeyDer();
            auto length = static_cast<std::uint32_t>(der.size());
            out.write(reinterpret_cast<const char*>(&length), 4);
            out.write(reinterpret_cast<const char*>(der.data()), length);
            keys.push_back(set);
        }
    }
    return keys;
}

// ---------------------------------------------------------------------------
// The seed process.

struct ProcessFigures
{
    double rssMB = 0;
    double cpuSeconds = 0;
};

// Runs the node as a child process, with its stdout events read through the caller's loop and its
// stderr in a log file. The constructor returns only once the child has reported itself ready, so
// ready() and endpoint() can be used at once; the destructor stops the child and waits for its
// end. The loop is held by reference and must outlive this object.
class SeedProcess
{
public:
    SeedProcess(const Options& options, PollLoop& loop)
        : m_loop(loop)
    {
        fs::path key = options.keyCache / "seed.json";
        // The seed's key is made on the first run only, so later runs start the same identity.
        if (!fs::exists(key)) {
            fs::create_directories(options.keyCache);
            // The single quotes keep spaces in either path from splitting the shell command.
            std::string command = "'" + options.node + "' keygen --out '" + key.string() + "' --csid 2a,3a";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "keygen failed: %s\n", command.c_str());
                std::exit(2);
            }
        }
        m_port = freePort();
        // The process id in the name keeps two runs on one machine from writing to the same log.
        m_logPath = fs::temp_directory_path() / ("bench_seedscale_seed_" + std::to_string(::getpid()) + ".log");
        int in[2], out[2];
        // Close-on-exec matters for the child: it keeps only the copies that dup2 puts on
        // descriptors 0 and 1. Otherwise it would also inherit the write end of its own stdin and
        // could never see that pipe end.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            std::perror("pipe");
            std::exit(2);
        }
        std::string port = std::to_string(m_port);
        std::string keyPath = key.string();
        m_pid = ::fork();
        // In the child. When verbose is off, the null in that place ends execl's argument list
        // early, and the null after it goes unread.
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int log = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 2);
            ::execl(options.node.c_str(), options.node.c_str(), "run", "--identity", keyPath.c_str(), "--ip",
                "127.0.0.1", "--port", port.c_str(), options.seedVerbose ? "--verbose" : static_cast<char*>(nullptr),
                static_cast<char*>(nullptr));
            // Reached only when execl fails. _Exit is used because the child still has a copy of
            // the parent's stdio buffers and exit handlers, which must not run twice. The parent
            // notices by the ready event not coming.
            std::_Exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        // Set non-blocking next, because readEvents reads until nothing is left: on a blocking
        // pipe its last read would halt the whole loop, clients included.
        m_stdout = out[0];
        ::fcntl(m_stdout, F_SETFL, O_NONBLOCK);
        m_loop.watch(m_stdout, [this] { readEvents(); });
        // m_ready is filled by readEvents, which runs from inside this wait.
        if (!m_loop.runUntil([this] { return !m_ready.is_null(); }, std::chrono::seconds(30))) {
            std::fprintf(stderr, "the seed did not start (log: %s)\n", m_logPath.c_str());
            std::exit(2);
        }
    }
    ~SeedProcess()
    {
        // The loop must drop the descriptor before it is closed, since its number could be given
        // to another file. The pipes stay open until waitpid has returned, so the seed does not
        // lose its stdin or stdout while it shuts down.
        m_loop.unwatch(m_stdout);
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        ::close(m_stdin);
        ::close(m_stdout);
    }

    const nlohmann::json& ready() const { return m_ready; }
    THIPv4Endpoint endpoint() const { return { kLoopback, m_port }; }
    // Counts events since the seed started, over all parts of the run. It does not go down when a
    // line ends, and a line set up again counts again.
    std::size_t linesReported() const { return m_lineEvents; }
    const fs::path& logPath() const { return m_logPath; }
    pid_t pid() const { return m_pid; }

    // Takes both figures from /proc. Memory is the value at this moment, but CPU time is the total
    // since the seed started, so callers take one reading before and one after and subtract.
    ProcessFigures figures() const
    {
        ProcessFigures figures;
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            // The kernel gives this in kB: 204800 becomes 200 MB.
            if (line.rfind("VmRSS:", 0) == 0) {
                figures.rssMB = std::stod(line.substr(6)) / 1024.0;
            }
        }
        std::ifstream statFile("/proc/" + std::to_string(m_pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // Fields after the command name (which may hold spaces): state is
        // field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::vector<std::string> fields(
            (std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
        // The list starts at field 3, so field n is at index n - 3: utime (14) at 11 and stime
        // (15) at 12. Both are in clock ticks: with 100 ticks a second, 250 + 50 ticks are 3
        // seconds.
        if (fields.size() > 12) {
            double ticks = double(::sysconf(_SC_CLK_TCK));
            figures.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
        }
        return figures;
    }

    // Lines of the seed's log containing `fragment`.
    std::vector<std::string> logLines(const std::string& fragment) const
    {
        // Reads the whole log again on each call, so the result covers everything since the seed
        // started. To find new lines, a caller compares the counts of two calls.
        std::vector<std::string> found;
        std::ifstream log(m_logPath);
        for (std::string line; std::getline(log, line);) {
            if (line.find(fragment) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    static std::uint16_t freePort()
    {
        // Binding to port 0 lets the kernel choose a free UDP port, which getsockname then reads
        // back. The socket is closed so that the seed can bind that port itself.
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = LoopUdpSocket::toSockaddr({ kLoopback, 0 });
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Called by the loop when the seed's stdout has data. Empties the pipe into m_pending and
    // handles each complete line; a line cut off by the end of a read stays there until its rest
    // arrives.
    void readEvents()
    {
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(m_stdout, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            m_pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = m_pending.find('\n')) != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                // Line events are only counted, by a search for the quoted word, with no JSON
                // parsing. This test comes first, so output holding that word is never taken as
                // the ready event.
                if (line.find("\"line\"") != std::string::npos) {
                    ++m_lineEvents;
                } else if (m_ready.is_null() && line.find("\"ready\"") != std::string::npos) {
                    // Parsed without exceptions: bad JSON gives a discarded value. It is turned
                    // back into null, because the constructor waits for "not null" and would
                    // otherwise go on with a useless description.
                    m_ready = nlohmann::json::parse(line, nullptr, false);
                    if (m_ready.is_discarded()) {
                        m_ready = nullptr;
                    }
                }
            }
        }
    }

    PollLoop& m_loop;
    pid_t m_pid = -1;
    // Nothing is written to it; it is held so that the seed's stdin stays open while the seed
    // runs.
    int m_stdin = -1;
    int m_stdout = -1;
    std::uint16_t m_port = 0;
    fs::path m_logPath;
    std::string m_pending;
    // Null until the ready event has been read; set once, as later ready events are ignored.
    nlohmann::json m_ready;
    std::size_t m_lineEvents = 0;
};

// ---------------------------------------------------------------------------
// Client nodes.

class QuietSink : public THLogSink
{
public:
    void write(int, std::string_view) override { }
};

// A complete node of its own: context, identity, switch and UDP transport, all driven by the
// shared loop. The constructor prepares everything but sends no open to the seed; open() does
// that. The callback in open() holds `this`, so a client must not move, which is why the lists
// keep clients by unique_ptr.
struct Client
{
    Client(PollLoop& loop, SendCounters& counters, std::shared_ptr<THCipherSet> key, std::uint32_t address,
        const SeedProcess& seed)
    {
        THRuntime runtime;
        runtime.clock = std::make_unique<SystemClock>();
        runtime.scheduler = std::make_unique<LoopScheduler>(loop);
        runtime.random = std::make_unique<KernelRandom>();
        runtime.network = std::make_unique<LoopNetwork>(loop, counters);
        runtime.logSink = std::make_unique<QuietSink>();
        context = std::make_unique<THNodeContext>(std::move(runtime));
        context->defaultLogger().setFilter(CLCLevel::Error);
        local = std::make_shared<THIdentity>(*context);
        local->addCipherSet(std::move(key));
        context->defaultSwitch().setIdentity(local);
        auto owned = std::make_shared<THIPv4Transport>(*context);
        // Port 0 gives each client a port of its own, so several clients can share one source
        // address.
        if (!owned->startOnPort(0, address)) {
            std::fprintf(stderr, "cannot bind %s\n", thIPv4String(address).c_str());
            std::exit(2);
        }
        transport = owned.get();
        context->defaultSwitch().addTransport(owned);
        context->defaultSwitch().start();
        // The seed as a device knows it: from its description.
        const auto& ready = seed.ready();
        THParts parts = ready["parts"].get<THParts>();
        for (const auto& [csid, text] : ready["keys"].items()) {
            auto der = base64Decode(text.get<std::string>());
            std::shared_ptr<THCipherSet> set;
            if (csid == "2a" && der) {
                set = THCipherSet2a::initWithPublicKey(*der);
            } else if (csid == "3a" && der) {
                set = THCipherSet3a::initWithPublicKey(*der);
            }
            // A client has a single cipher set, and only the seed key of that same set is of use
            // to it: a 3a client skips the seed's 2a key. A set id other than these two leaves
            // `set` null and is skipped too.
            if (set && local->cipherPart(csid)) {
                seedIdentity = context->identities().identityFromParts(parts, set);
            }
        }
        if (!seedIdentity) {
            std::fprintf(stderr, "client: the seed's description does not load\n");
            std::exit(2);
        }
        seedIdentity->setIsSeed(true);
        seedIdentity->addPath(std::make_shared<THIPV4Path>(transport, seed.endpoint()));
    }

    // Opens the line; `done` hears whether it came up.
    void open(std::function<void(bool)> done)
    {
        context->defaultSwitch().openLine(seedIdentity, [this, done](const std::shared_ptr<THIdentity>& up) {
            // A null identity means that the attempt failed. On success the current line is kept,
            // so that holdsLine can later tell it from a replacement.
            if (up) {
                line = seedIdentity->currentLine();
            }
            done(up != nullptr);
        });
    }

    // Still on the line it set up, and that line open.
    bool holdsLine() const { return line && seedIdentity->currentLine() == line && line->isOpen(); }

    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<THIdentity> seedIdentity;
    std::shared_ptr<THLine> line;
    // Not owned: the shared pointer is handed to the switch in the constructor, so this is valid
    // only as long as the switch keeps the transport.
    THIPv4Transport* transport = nullptr;
};

// Clients share source addresses, a few each: a NAT's worth of devices
// behind one address, well within a source's open budget.
constexpr std::size_t kClientsPerAddress = 16;

std::uint32_t clientAddress(unsigned block, std::size_t index)
{
    std::size_t slot = index / kClientsPerAddress;
    return ipv4(127, block, static_cast<unsigned>(slot / 250), static_cast<unsigned>(slot % 250 + 1));
}

struct SetupResult
{
    double millis = 0;
    // Counts attempts, not clients: one that fails twice and then succeeds adds 2 here and 1 to
    // `up`.
    std::size_t failedAttempts = 0;
    std::size_t up = 0;
};

// Opens the lines of clients [from, to) with at most `inFlight` attempts
// under way; an attempt that fails is made again.
SetupResult setUpLines(PollLoop& loop, std::vector<std::unique_ptr<Client>>& clients, std::size_t from, std::size_t to,
    std::size_t inFlight, std::chrono::seconds limit)
{
    SetupResult result;
    std::size_t next = from;
    std::size_t running = 0;
    std::vector<std::size_t> retry;
    auto start = SteadyClock::now();
    std::function<void(std::size_t)> launch = [&](std::size_t index) {
        // Counted before open() is called, so that `running`, which is unsigned, cannot drop below
        // zero even if the callback were to run at once.
        ++running;
        clients[index]->open([&, index](bool up) {
            --running;
            if (up) {
                ++result.up;
            } else {
                ++result.failedAttempts;
                retry.push_back(index);
            }
        });
    };
    // New attempts start only in the step given to the loop, never inside a callback; a failed
    // client is just put on the retry list. An empty range is done immediately, since zero lines
    // are wanted.
    bool done = loop.runUntil([&] { return result.up >= to - from; }, limit,
        [&] {
            while (running < inFlight && (!retry.empty() || next < to)) {
                // Failed clients go before new ones. Both share the inFlight limit, so retries do
                // not add to the load on the seed.
                if (!retry.empty()) {
                    std::size_t index = retry.back();
                    retry.pop_back();
                    launch(index);
                } else {
                    launch(next++);
                }
            }
        });
    result.millis = millisBetween(start, SteadyClock::now());
    if (!done) {
        std::fprintf(stderr, "set-up: %zu of %zu lines up after %.0f s\n", result.up, to - from, result.millis / 1000);
    }
    return result;
}

// Runs the loop for `seconds` and returns the seed's CPU share over them.
double idleCpuShare(PollLoop& loop, const SeedProcess& seed, int seconds)
{
    auto before = seed.figures();
    auto start = SteadyClock::now();
    // The condition is never true, so the loop runs for the full time and keeps answering timers
    // and packets for the clients.
    loop.runUntil([] { return false; }, std::chrono::seconds(seconds));
    double elapsed = millisBetween(start, SteadyClock::now()) / 1000.0;
    // Divided by the time that really passed, not by the time asked for. 1.5 s of CPU over 30 s
    // gives 0.05, which is 5 % of one core.
    return (seed.figures().cpuSeconds - before.cpuSeconds) / elapsed;
}

// ---------------------------------------------------------------------------
// 1. Lines held.

void reportLines(const Options& options, PollLoop& loop, SendCounters& counters, SeedProcess& seed)
{
    // The counts are sorted, so the last is the largest, and enough keys for it are loaded once.
    // The same clients serve every row: going from 100 to 1000 adds 900 and keeps the first 100
    // connected.
    std::size_t most = options.lines.empty() ? 0 : options.lines.back();
    auto keys = clientKeys3a(options.keyCache, most);
    std::printf("1. lines held by one seed (3a clients, %zu per source address; idle figures over %d s,\n",
        kClientsPerAddress, options.idleSeconds);
    std::printf(
        "   which spans a link ping round of %lld s)\n", static_cast<long long>(THLine::kPingIntervalMillis / 1000));
    // The seed with no line at all, for the per-line figure.
    double baseCpu = idleCpuShare(loop, seed, std::min(options.idleSeconds, 5));
    // Taken before any client exists; every per-line figure below subtracts this reading.
    auto base = seed.figures();
    std::printf("   %7s  %9s  %11s  %10s  %11s  %8s  %s\n", "lines", "RSS MB", "MB/1000 ln", "KB/line", "idle CPU",
        "set-up s", "resets / failed attempts");
    std::printf("   %7d  %9.1f  %11s  %10s  %10.2f%%  %8s  -\n", 0, base.rssMB, "-", "-", baseCpu * 100, "-");
    std::vector<std::unique_ptr<Client>> clients;
    // The -1 marks that no row of exactly 1000 lines was measured. The "AtMost" values are
    // overwritten by each row and so end with the largest count.
    double perLineAt1000 = -1, perLineAtMost = -1, cpuAtMost = 0, rssAtMost = 0;
    for (std::size_t count : options.lines) {
        std::size_t from = clients.size();
        while (clients.size() < count) {
            std::size_t index = clients.size();
            clients.push_back(std::make_unique<Client>(loop, counters, keys[index], clientAddress(1, index), seed));
        }
        // Only the clients added for this row are set up here, so the printed time is not that of
        // all lines: at 10,000 after 1000 it covers 9000.
        auto setup = setUpLines(loop, clients, from, count, 256, std::chrono::seconds(600));
        // The clients can see their lines up before the seed's events have been read. The wait is
        // limited and its result is not checked; the count reached is printed at the end of the
        // row.
        loop.runUntil([&] { return seed.linesReported() >= count; }, std::chrono::seconds(10));
        // The set-up's tail is not idle time: path negotiation 0.5 s and
        // 2 s after each open, the responder's link, and the path channels
        // each negotiation leaves open for a while, whose closing sends an
        // end on every line.
        auto tail = std::chrono::milliseconds(
            THSwitch::kSecondPathNegotiationMillis + THPathHandler::kPathChannelLifeMillis + 1000);
        loop.runUntil([] { return false; }, tail);
        // On stderr, for attaching a profiler to the seed while it idles.
        std::fprintf(stderr, "idle phase at %zu lines: %d s from now (seed pid %d)\n", count, options.idleSeconds,
            static_cast<int>(seed.pid()));
        double cpu = idleCpuShare(loop, seed, options.idleSeconds);
        auto now = seed.figures();
        std::size_t holding = 0;
        for (const auto& client : clients) {
            holding += client->holdsLine() ? 1 : 0;
        }
        // Also includes clients whose line did not come up within the set-up limit.
        std::size_t resets = clients.size() - holding;
        // Growth over the empty seed, shared among the lines: from 10 MB to 110 MB with 10,000
        // lines is 100 * 1024 / 10000 = 10.24 KB each, shown as 10.0 MB per 1000 lines.
        double perLineKB = (now.rssMB - base.rssMB) * 1024.0 / double(count);
        std::printf("   %7zu  %9.1f  %11.1f  %10.2f  %10.2f%%  %8.2f  %zu / %zu  (seed reported %zu lines)\n", count,
            now.rssMB, perLineKB * 1000 / 1024, perLineKB, cpu * 100, setup.millis / 1000, resets, setup.failedAttempts,
            seed.linesReported());
        if (count == 1000) {
            perLineAt1000 = perLineKB;
        }
        perLineAtMost = perLineKB;
        cpuAtMost = cpu;
        rssAtMost = now.rssMB;
    }
    auto inactive = seed.logLines("line inactive");
    std::printf("   seed log: %zu \"line inactive\" warnings\n", inactive.size());
    // The goals are defined at 10,000 lines, so a smaller run prints only the table. The flatness
    // goal also needs the row of exactly 1000.
    if (most >= 10000) {
        std::printf(
            "   goal: 10,000 idle lines under 200 MB resident: %.1f MB (%s)\n", rssAtMost, verdict(rssAtMost < 200));
        std::printf("   goal: idle CPU under 5 %% of one core at 10,000: %.2f %% (%s)\n", cpuAtMost * 100,
            verdict(cpuAtMost < 0.05));
        if (perLineAt1000 > 0) {
            double ratio = perLineAtMost / perLineAt1000;
            std::printf("   goal: memory per line flat from 1,000 to 10,000: %.2f KB -> %.2f KB (%.2fx; %s)\n",
                perLineAt1000, perLineAtMost, ratio, verdict(ratio < 1.25));
        }
    }
    std::printf("\n");
    // The clients stay: later parts run with the lines held.
    static std::vector<std::unique_ptr<Client>> kept;
    // Static, so that the lines outlive this function. The clients refer to the loop and counters
    // that are local to main; main leaves through quick_exit, which does not run static
    // destructors, so these clients are not torn down after the loop is gone.
    kept = std::move(clients);
}

// ---------------------------------------------------------------------------
// 2. Opens accepted.

// Private-key operations per second with a key of the seed's size.
struct RsaRates
{
    double decryptsPerSecond = 0;
    double signsPerSecond = 0;
    // The line's key agreement (an ephemeral P-256 key and the agreement).
    double ecdhPerSecond = 0;
    // The public-key work an open also needs: the client's key read from
    // its open, its signature checked, our ephemeral key sealed to it.
    double publicWorkPerSecond = 0;
};

// This thread's CPU time: on a shared machine the wall clock also counts
// the time other processes had the core, and the seed's figure is CPU time.
double threadCpuSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// `key` plays the seed's part and `client` that of a connecting client. Each rate is 300 rounds
// over the thread CPU time they took: 0.3 s gives 1000 per second. Whatever a loop only needs
// once, such as the sealed secret or the client's signature, is made before its clock starts.
RsaRates rawRsaRates(const THCipherSet2a& key, const THCipherSet2a& client)
{
    KernelRandom random;
    THBytes secret(64, 0x42);
    auto sealed = key.rsaKeys().encrypt(random, secret);
    RsaRates rates;
    constexpr int kRounds = 300;
    double start = threadCpuSeconds();
    for (int i = 0; i < kRounds; ++i) {
        if (!key.rsaKeys().decrypt(random, *sealed)) {
            std::fprintf(stderr, "raw decrypt failed\n");
        }
    }
    rates.decryptsPerSecond = kRounds / (threadCpuSeconds() - start);
    start = threadCpuSeconds();
    for (int i = 0; i < kRounds; ++i) {
        (void)key.rsaKeys().sign(random, secret);
    }
    rates.signsPerSecond = kRounds / (threadCpuSeconds() - start);
    auto peer = ECDH::generate(random);
    start = threadCpuSeconds();
    for (int i = 0; i < kRounds; ++i) {
        (void)ECDH::generate(random).agree(peer.publicKey());
    }
    rates.ecdhPerSecond = kRounds / (threadCpuSeconds() - start);
    const THBytes clientKey = client.publicKey();
    auto clientSignature = client.rsaKeys().sign(random, secret);
    start = threadCpuSeconds();
    for (int i = 0; i < kRounds; ++i) {
        // The key is read anew in every round, since the seed has to do that for each client it
        // has not met.
        auto read = THCipherSet2a::initWithPublicKey(clientKey);
        if (!read || !read->rsaKeys().verify(secret, *clientSignature)
            || !read->rsaKeys().encrypt(random, THByteView(peer.publicKey()).subspan(1))) {
            std::fprintf(stderr, "raw public-key work failed\n");
        }
    }
    rates.publicWorkPerSecond = kRounds / (threadCpuSeconds() - start);
    return rates;
}

// Returns the opens accepted per second of wall time, from which main sets the strength of the
// flood. The comparison with the raw rates uses the seed's CPU time instead, because the wall time
// also holds the clients' own key work, done on this process's one thread.
double reportAccept(const Options& options, PollLoop& loop, SendCounters& counters, SeedProcess& seed)
{
    std::size_t count = options.acceptClients;
    // One key more than there are clients: the last one stands in for the seed's in the raw
    // measurement and belongs to no client.
    auto keys = clientKeys2a(options.keyCache, count + 1);
    auto rates = rawRsaRates(*keys.back(), *keys.front());
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(loop, counters, keys[i], clientAddress(2, i), seed));
    }
    // Read after the clients have been built, so only the set-up of the lines falls between the
    // two readings.
    auto before = seed.figures();
    // The in-flight limit equals the number of clients, so all of them start together.
    auto setup = setUpLines(loop, clients, 0, count, count, std::chrono::seconds(120));
    auto after = seed.figures();
    double wallRate = double(setup.up) / (setup.millis / 1000);
    double seedCpu = after.cpuSeconds - before.cpuSeconds;
    // The seed's CPU time comes in whole clock ticks, so a very small run can show none; the rate
    // is then given as 0 instead of dividing by zero.
    double cpuRate = seedCpu > 0 ? double(setup.up) / seedCpu : 0;
    // Each accepted open costs the seed one decryption, one signature and
    // one key agreement.
    double ceiling = 1.0 / (1.0 / rates.decryptsPerSecond + 1.0 / rates.signsPerSecond + 1.0 / rates.ecdhPerSecond);
    // And the public-key work with them: every open's key work, nothing else.
    double keyWorkCeiling = 1.0 / (1.0 / ceiling + 1.0 / rates.publicWorkPerSecond);
    std::printf("2. opens accepted: %zu 2a clients at once (%zu per source address)\n", count, kClientsPerAddress);
    std::printf("   raw RSA-2048 here         %7.0f decryptions/s, %.0f signatures/s, %.0f P-256 agreements/s\n",
        rates.decryptsPerSecond, rates.signsPerSecond, rates.ecdhPerSecond);
    std::printf("                             (per CPU second, each with a fresh key pair)\n");
    std::printf(
        "   raw public-key work       %7.0f/s (a client's key read, its signature checked, a key sealed to it)\n",
        rates.publicWorkPerSecond);
    std::printf("   accepted                  %7.0f opens/s of wall time (%zu up in %.0f ms, %zu failed attempts)\n",
        wallRate, setup.up, setup.millis, setup.failedAttempts);
    std::printf(
        "                             %7.0f opens per CPU second of the seed (%.2f s used)\n", cpuRate, seedCpu);
    std::printf("   ratio %.0f%% of the raw decryption rate per seed CPU second (goal >= 90%%: %s);\n",
        100 * cpuRate / rates.decryptsPerSecond, verdict(cpuRate >= 0.9 * rates.decryptsPerSecond));
    // The ceilings add up times, not rates: 1000 decryptions, 1000 signatures and 10,000
    // agreements per second cost 1 + 1 + 0.1 ms per open, which allows about 476 opens per second.
    std::printf("   %.0f%% of the %0.f/s a decryption, a signature and a key agreement per open allow;\n",
        100 * cpuRate / ceiling, ceiling);
    std::printf("   %.0f%% of the %0.f/s all of an open's key work allows (those and the public-key work)\n\n",
        100 * cpuRate / keyWorkCeiling, keyWorkCeiling);
    static std::vector<std::unique_ptr<Client>> kept;
    kept = std::move(clients);
    return wallRate;
}

// ---------------------------------------------------------------------------
// 3. A flood of forged opens.

void reportFlood(const Options& options, PollLoop& loop, SendCounters& counters, SeedProcess& seed, double acceptRate)
{
    // Two more than the accept part's clients: index acceptClients + 1 is used neither by them nor
    // by the raw measurement, so the honest client comes with an identity the seed has not met in
    // this run.
    auto keys = clientKeys2a(options.keyCache, options.acceptClients + 2);
    // The lower bound keeps a flood going even when the accept part measured next to nothing.
    double floodRate = std::max(100.0, 10 * acceptRate);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local = LoopUdpSocket::toSockaddr({ ipv4(127, 0, 0, 2), 0 });
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    sockaddr_in to = LoopUdpSocket::toSockaddr(seed.endpoint());
    KernelRandom random;
    THBytes open(3 + THCipherSet2a::openOverhead + 60);
    std::uint64_t sent = 0;
    auto floodStart = SteadyClock::now();
    // Paced by the loop every millisecond, to the rate so far.
    auto owner = std::make_unique<int>(0);
    THTimerId pacer = loop.addTimer(owner.get(), 1, 1, [&] {
        // Sends whatever is missing from the total due by now, so a late timer is made up for and
        // the average rate holds. At 5000/s, 50 are due after 10 ms; if 45 have gone out, 5
        // follow.
        double due = millisBetween(floodStart, SteadyClock::now()) / 1000.0 * floodRate;
        while (double(sent) < due) {
            // New random content for each datagram, so no two are alike. The three fixed bytes
            // must be written after the fill, which would overwrite them.
            random.fill(open.data(), open.size());
            open[0] = 0;
            open[1] = 1;
            open[2] = THCipherSet2a::csId2a;
            ::sendto(fd, open.data(), open.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            ++sent;
        }
    });
    auto before = seed.figures();
    // The flood runs alone for a second, so the honest client meets a seed that is already under
    // load.
    loop.runUntil([] { return false; }, std::chrono::seconds(1));
    Client honest(loop, counters, keys[options.acceptClients + 1], ipv4(127, 0, 0, 3), seed);
    // Two flags, because a failed attempt also ends the wait. There is a single attempt with no
    // retry, unlike in setUpLines.
    bool done = false, up = false;
    auto start = SteadyClock::now();
    honest.open([&](bool result) {
        done = true;
        up = result;
    });
    loop.runUntil([&] { return done; }, std::chrono::seconds(10));
    double lineMillis = millisBetween(start, SteadyClock::now());
    // The flood goes on after the line is settled, so the memory reading also covers a longer
    // stretch of it.
    loop.runUntil([] { return false; }, std::chrono::seconds(4));
    // Must come before the socket is closed: the timer's callback uses the descriptor and other
    // locals of this function by reference.
    loop.cancel(pacer);
    double floodSeconds = millisBetween(floodStart, SteadyClock::now()) / 1000;
    auto after = seed.figures();
    ::close(fd);
    // The seed reports what it dropped once per period, not per datagram:
    // wait for the report that covers the flood.
    std::size_t reportsBefore = seed.logLines("opens over budget").size();
    auto lastLook = SteadyClock::now();
    loop.runUntil(
        [&] {
            // Each look reads the whole log again, so it is done at most twice a second and not on
            // every check of the condition.
            if (SteadyClock::now() - lastLook < std::chrono::milliseconds(500)) {
                return false;
            }
            lastLook = SteadyClock::now();
            return seed.logLines("opens over budget").size() > reportsBefore;
        },
        std::chrono::milliseconds(THSwitch::kOpenSummaryMillis + 1000));
    std::printf("3. forged 2a opens from 127.0.0.2 at %.0f/s (ten times the acceptance rate) for %.1f s\n", floodRate,
        floodSeconds);
    std::printf("   %llu forged opens sent; the seed used %.0f%% of a core meanwhile\n",
        static_cast<unsigned long long>(sent), 100 * (after.cpuSeconds - before.cpuSeconds) / floodSeconds);
    std::printf("   honest client on 127.0.0.3: line %s in %.0f ms (goal: within 2 s: %s)\n", up ? "up" : "FAILED",
        lineMillis, verdict(up && lineMillis <= 2000));
    // Flat allows 5 % and 1 MB of growth: a seed at 40 MB may end at up to 43 MB.
    std::printf("   seed RSS %.1f MB before, %.1f MB after (goal: flat: %s)\n", before.rssMB, after.rssMB,
        verdict(after.rssMB <= before.rssMB * 1.05 + 1));
    auto summaries = seed.logLines("opens over budget");
    if (!summaries.empty()) {
        std::printf("   seed log, %zu summary lines; the last: %s\n", summaries.size(), summaries.back().c_str());
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    // Each figure appears as it is measured, also when written to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A socket per client.
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, which needs no privilege. It is then read again below
    // to check that it is enough.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    std::size_t most = options.lines.empty() ? 0 : options.lines.back();
    // The 100 are spare for the descriptors that are not client sockets. With the defaults, 10,000
    // + 200 + 100 = 10,300 are needed.
    if (options.parts.count("lines") && files.rlim_cur < most + options.acceptClients + 100) {
        std::fprintf(stderr, "open files limit %llu is too low for %zu clients\n",
            static_cast<unsigned long long>(files.rlim_cur), most);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);

    PollLoop loop;
    SendCounters counters;
    // Made after the loop it refers to, and held by pointer so that it can be stopped explicitly
    // at the end.
    auto seed = std::make_unique<SeedProcess>(options, loop);
    std::printf("seed load: zolan-node seed on 127.0.0.1:%u, clients in this process on one epoll loop\n\n",
        seed->endpoint().port);
    if (options.parts.count("lines")) {
        reportLines(options, loop, counters, *seed);
    }
    // Used when the accept part is left out: the flood then runs at 1000 opens per second.
    double acceptRate = 100;
    if (options.parts.count("accept")) {
        acceptRate = reportAccept(options, loop, counters, *seed);
    }
    if (options.parts.count("flood")) {
        reportFlood(options, loop, counters, *seed, acceptRate);
    }
    std::fflush(stdout);
    std::printf("seed log: %s\n", seed->logPath().c_str());
    // Stops the seed and waits for it. This has to be explicit, as quick_exit below runs no
    // destructors and the child would be left running.
    seed.reset();
    // quick_exit does not flush stdio, so anything still buffered would be lost without this.
    std::fflush(stdout);
    // Thousands of client nodes need no orderly teardown.
    std::quick_exit(0);
}
