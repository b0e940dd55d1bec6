// Chat throughput and history search.
//
// 1. Messages per second through one chat of three devices in the
//    simulator: the host sends N messages at once, each of the two members
//    shows them all (and answers "received" for each). Next to it, in the
//    same run and on the same simulated links, the baseline: the same
//    packets (same chunks, same sizes) sent on raw reliable channels to the
//    same two members, with no chat work on either side. Figures are given
//    in simulated time (what the protocol allows) and in wall time (what the
//    processing costs, sanitizer builds included).
//
// 2. The chat history search through ZLDatabaseController::searchChatHistory
//    over 100,000 logged messages in the keyed messages database. Goal: every
//    query under 20 ms.
//
//   bench_chat [--messages N] [--history N] [--seeds K]
//
// Prints figures only; nothing is asserted.

#include "THIdentity.h"
#include "THReliableChannel.h"
#include "app/ZLStorageTestSupport.h"
#include "chat/ZLChatSimSupport.h"
#include "storage/ZLDatabase.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <random>

using namespace ZLChatTest;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what arrives on the baseline channels.
class CountingDelegate : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket&) override
    {
        ++packets;
        return true;
    }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError&) override { }
    std::size_t packets = 0;
};

// Stands in for a member's own routing during a run. Channels that open with type "bench" go to
// the counter, and the others pass on to ChatRouting, so the chat keeps working on the same
// switch.
class BaselineRouting : public ChatRouting
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == "bench") {
            channel->setDelegate(counter);
            return;
        }
        ChatRouting::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }
    // One counter for each routing, so for each member: runChat reads it directly to see how much
    // of the baseline has arrived there.
    std::shared_ptr<CountingDelegate> counter = std::make_shared<CountingDelegate>();
};

// One timed phase, chat or baseline. When `finished` is false the time limit ran out first, and
// the two durations then say nothing about the rate.
struct Run
{
    double simSeconds = 0;
    double wallSeconds = 0;
    bool finished = false;
};

struct ChatFigures
{
    Run chat;
    Run baseline;
    std::size_t chunksPerMessage = 0;
    // Adds up the chunks' bodies only; the chunk packets' own headers are not counted.
    std::size_t wireBytesPerMessage = 0;
};

// Makes a text of exactly `bytes` characters that starts with its number. For 100 bytes and i = 7
// the prefix is 10 characters, eight rounds of 12 bring it to 106, and the resize cuts it back to
// 100. It is plain ASCII, so the cut cannot split a character.
std::string textOf(std::size_t bytes, std::size_t i)
{
    std::string text = fmt::format("message {} ", i);
    while (text.size() < bytes) {
        text += "lorem ipsum ";
    }
    text.resize(bytes);
    return text;
}

// Runs the chat and then the baseline in one simulator, so both meet the same links. Gives nullopt
// when the chat or the baseline channels do not come up; a phase that runs out of time still
// returns figures, with its `finished` left false.
std::optional<ChatFigures> runChat(std::uint64_t seed, std::size_t messages, std::size_t textBytes)
{
    THSimulator sim(seed);
    auto routingA = std::make_shared<BaselineRouting>();
    auto routingB = std::make_shared<BaselineRouting>();
    ChatDevice h(sim, "F1", 0);
    ChatDevice a(sim, "F2", 1);
    ChatDevice b(sim, "F3", 2);
    meshUp(sim, { &h, &a, &b });
    // The members' switches get the counting routing before the chat is hosted, so the chat's own
    // channels pass through it too. It needs the device's server and registry to do the work of
    // the routing it replaces.
    for (auto [device, routing] : { std::pair { &a, routingA }, std::pair { &b, routingB } }) {
        routing->server = device->server.get();
        routing->registry = &device->registry;
        device->node.sw().setDelegate(routing);
    }

    auto hosted = h.registry.hosted({ a.hashname(), b.hashname() });
    // True once `device` has an unlocked session for the chat and an open, verified channel to
    // `other`. It is called for the two members in both directions, since each must reach the
    // other and not just the host.
    auto joined = [&](ChatDevice& device, ChatDevice& other) {
        auto session = device.registry.find(hosted->fullChatIdentifier());
        auto peer = session ? session->participantWithDeviceHashname(other.hashname()) : nullptr;
        return session && !session->locked() && peer && peer->hasOpenChannel() && peer->verified;
    };
    if (!sim.runUntil([&] { return joined(a, b) && joined(b, a) && !hosted->locked(); }, 30'000)) {
        std::fprintf(stderr, "seed %llu: the chat did not establish\n", static_cast<unsigned long long>(seed));
        return std::nullopt;
    }
    // Three simulated seconds for the traffic of joining to settle, so that it does not fall into
    // the measured time.
    sim.runFor(3000);
    auto sa = a.registry.find(hosted->fullChatIdentifier());
    auto sb = b.registry.find(hosted->fullChatIdentifier());

    ChatFigures figures;
    // One hour of simulated time, not of wall time: 3,600,000 ms.
    constexpr std::int64_t kLimitMillis = 60LL * 60 * 1000;
    auto wallStart = Clock::now();
    std::int64_t simStart = sim.nowMillis();
    // The simulator is not stepped between the sends, so the whole load is queued at once. Both
    // clocks are already running, which puts the cost of making and sending the messages into the
    // wall time.
    for (std::size_t i = 0; i < messages; ++i) {
        hosted->sendMessage(textOf(textBytes, i));
    }
    // Waits until both members hold the messages. The "received" answers may still be under way
    // when the clock stops.
    figures.chat.finished = sim.runUntil(
        [&] { return sa->messages().size() >= messages && sb->messages().size() >= messages; }, kLimitMillis);
    figures.chat.simSeconds = double(sim.nowMillis() - simStart) / 1000.0;
    figures.chat.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();

    // The same packets as the chat's, on raw reliable channels.
    auto sample = *hosted->messages().back();
    // One message can stand for them all because textOf gives each text the same length; its
    // chunks are sent again for every message.
    auto packet = sample.toPacket();
    packet.setType("bench");
    auto chunks = packet.thPacketize();
    figures.chunksPerMessage = chunks.size();
    for (const auto& chunk : chunks) {
        figures.wireBytesPerMessage += chunk.body().size();
    }
    std::vector<std::shared_ptr<THReliableChannel>> channels;
    for (auto* device : { &a, &b }) {
        auto channel = std::make_shared<THReliableChannel>(h.node.learn(device->node));
        channel->setDelegate(std::make_shared<CountingDelegate>());
        // The type in this opening packet is what BaselineRouting looks for at the member; with
        // another type the channel would go to the chat's routing and nothing would be counted.
        h.node.sw().openChannel(channel, THPacket(nlohmann::json { { "type", "bench" } }));
        channels.push_back(channel);
    }
    if (!sim.runUntil(
            [&] {
                return std::all_of(
                    channels.begin(), channels.end(), [](const auto& c) { return c->state() == THChannelState::Open; });
            },
            10'000)) {
        std::fprintf(stderr, "seed %llu: the baseline channels did not open\n", static_cast<unsigned long long>(seed));
        return std::nullopt;
    }
    sim.runFor(1000);
    // Counted per member, as each gets the full load: 2000 messages of 3 chunks would make 6000
    // packets at each of the two.
    std::size_t expected = messages * chunks.size();
    // Both clocks start again here, so opening the channels is not charged to the baseline.
    wallStart = Clock::now();
    simStart = sim.nowMillis();
    for (std::size_t i = 0; i < messages; ++i) {
        for (auto& channel : channels) {
            for (const auto& chunk : chunks) {
                channel->sendPacket(chunk);
            }
        }
    }
    figures.baseline.finished = sim.runUntil(
        [&] { return routingA->counter->packets >= expected && routingB->counter->packets >= expected; }, kLimitMillis);
    figures.baseline.simSeconds = double(sim.nowMillis() - simStart) / 1000.0;
    figures.baseline.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
    for (auto& channel : channels) {
        channel->setDelegate(nullptr);
        channel->close();
    }
    // Gives the switches their devices' own routing back before the simulator and the devices are
    // torn down.
    for (auto* device : { &a, &b }) {
        device->node.sw().setDelegate(device->routing);
    }
    return figures;
}

// Prints one row for each text size and seed. A run that fails or hits the limit gets a "did not
// finish" row, and the remaining seeds still run.
void chatBench(std::size_t messages, int seeds)
{
    std::printf("chat: %zu messages from the host of a chat of three devices, shown by both members\n", messages);
    std::printf("%-10s %-6s %8s %10s %12s %12s %12s %12s %8s\n", "text", "seed", "chunks", "wire B", "chat msg/s",
        "raw msg/s", "chat wall/s", "raw wall/s", "wall x");
    for (std::size_t textBytes : { std::size_t { 100 }, std::size_t { 1500 } }) {
        for (int s = 1; s <= seeds; ++s) {
            auto figures = runChat(static_cast<std::uint64_t>(s), messages, textBytes);
            if (!figures || !figures->chat.finished || !figures->baseline.finished) {
                std::printf("%-10zu %-6d did not finish\n", textBytes, s);
                continue;
            }
            // The lower bound avoids a division by zero should no simulated time have passed. 2000
            // messages in 4 simulated seconds give 500 msg/s.
            double chatSim = double(messages) / std::max(figures->chat.simSeconds, 1e-9);
            double rawSim = double(messages) / std::max(figures->baseline.simSeconds, 1e-9);
            double chatWall = double(messages) / figures->chat.wallSeconds;
            double rawWall = double(messages) / figures->baseline.wallSeconds;
            // The last column is the chat's wall time over the baseline's: 3 s against 2 s prints
            // 1.50x.
            std::printf("%-10zu %-6d %8zu %10zu %12.0f %12.0f %12.0f %12.0f %7.2fx\n", textBytes, s,
                figures->chunksPerMessage, figures->wireBytesPerMessage, chatSim, rawSim, chatWall, rawWall,
                figures->chat.wallSeconds / figures->baseline.wallSeconds);
        }
    }
    std::printf("(msg/s: simulated time; wall/s: processing rate of the whole simulation in this build)\n\n");
}

// Messages of 4 to 30 words from a Zipf-like vocabulary, so common words hit
// thousands of rows and rare ones a handful.
class MessageMaker
{
public:
    // The engine's seed is fixed, so repeated runs with the same build log the same texts and the
    // row counts can be compared. The order of the words matters: text() draws a word less often
    // the later it stands in the list.
    MessageMaker()
        : m_engine(42)
    {
        for (auto word : { "the", "a", "to", "see", "you", "meeting", "tomorrow", "ok", "yes", "no", "lunch", "call",
                 "later", "today", "thanks", "good", "morning", "night", "what", "when" }) {
            m_words.emplace_back(word);
        }
        for (int i = 0; i < 5000; ++i) {
            m_words.push_back(fmt::format("w{}", i));
        }
        for (auto word : { "observatory", "telescope", "telegram", "zeppelin" }) {
            m_words.emplace_back(word);
        }
    }
    std::string text()
    {
        std::uniform_int_distribution<int> length(4, 30);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::string result;
        for (int i = 0, words = length(m_engine); i < words; ++i) {
            // Raises the vocabulary's size, 5024 words, to a random power between 0 and 1, which
            // favours low ranks. A draw of 0.5 gives 70.9, cut to 70, so rank 69, the word "w49";
            // the first word comes up in about 8% of draws. The power is at least 1, so the
            // subtraction cannot wrap below zero, and the min keeps a rounded-up result inside the
            // list.
            auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(m_words.size()), unit(m_engine))) - 1;
            result += (result.empty() ? "" : " ") + m_words[std::min(rank, m_words.size() - 1)];
        }
        return result;
    }

private:
    std::mt19937_64 m_engine;
    std::vector<std::string> m_words;
};

void historyBench(int messages)
{
    using namespace ZLTest;
    // Declared before the controllers, as are the application, store, keys and prompt below, so
    // that they are all destroyed after the database that was built on them.
    TempDir temp;
    auto seedsFolder = temp.path() / "seeds";
    fs::create_directories(seedsFolder);
    App app;
    MemorySecretStore store;
    FixtureKeyGenerator keys;
    ScriptedPrompt prompt;
    ZLUserAccount account { "ada", "Ada King Lovelace", {} };
    ZLKeychainController keychain(app.app, store, keys);
    ZLDatabaseController::Options options { temp.path() / "share", seedsFolder, account, {}, {} };
    ZLDatabaseController database(app.app, keychain, keys, prompt, options);
    if (database.initDatabases() != ZLDatabaseController::InitStatus::Ready || !database.messagesDatabase()) {
        std::printf("history: the databases did not start\n");
        return;
    }
    MessageMaker maker;
    const std::string device(64, 'a');
    auto began = Clock::now();
    auto* raw = database.messagesDatabase();
    // The inner loop advances `i`, a batch of up to 5000 at a time: 12,000 messages commit at
    // 5000, 10,000 and 12,000.
    for (int i = 0; i < messages;) {
        // Logged as the application logs them, in large transactions so the
        // set-up does not take minutes.
        raw->exec("BEGIN;");
        for (int end = std::min(messages, i + 5000); i < end; ++i) {
            // Every 50th message goes to one fixed chat, 2000 of 100,000; the others spread over
            // 97 chats. Message 51 gets the number 1051, written as 0000041b.
            std::string chat = i % 50 == 0 ? "0a1b2c3d@" + device : fmt::format("{:08x}@{}", 1000 + i % 97, device);
            auto text = maker.text();
            database.logChatMessage(
                chat, "p", device, 1765700000ULL + static_cast<std::uint64_t>(i), text, "<div>" + text + "</div>");
        }
        raw->exec("COMMIT;");
    }
    double fill = std::chrono::duration<double>(Clock::now() - began).count();
    std::printf("history: %d messages logged in %.1f s through logChatMessage; searchChatHistory (100 rows):\n",
        messages, fill);
    bool met = true;
    for (std::string query : { "observatory", "meeting tomorrow", "\"see you\"", "tele*", "zeppelin", "w17" }) {
        std::vector<double> times;
        std::size_t rows = 0;
        // An odd number of repeats, so that the sorted middle entry, index 5, is the true median.
        for (int repeat = 0; repeat < 11; ++repeat) {
            auto start = Clock::now();
            rows = database.searchChatHistory(query).size();
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        double median = times[times.size() / 2];
        // Judged by the slowest repeat, not the median: a single search of 20 ms or more among all
        // queries turns the goal to "NOT met".
        met = met && times.back() < 20.0;
        std::printf("  %-20s %4zu rows  median %8.3f ms  worst %8.3f ms\n", query.c_str(), rows, median, times.back());
    }
    std::printf("goal (every query under 20 ms): %s\n", met ? "met" : "NOT met");
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t messages = 2000;
    int history = 100000;
    int seeds = 3;
    // Options are read in pairs. A last option without a value is ignored, and an unknown one is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages")) {
            messages = static_cast<std::size_t>(std::atoll(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--history")) {
            history = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--seeds")) {
            seeds = std::atoi(argv[i + 1]);
        }
    }
    chatBench(messages, seeds);
    historyBench(history);
    return 0;
}
