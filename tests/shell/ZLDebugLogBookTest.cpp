// The debug window's logs: bounded rings, no line keeping, and packets that
// travel between two simulated devices recorded once per direction with what
// a person wrote shown only as sizes, never posted as an event.

#include "shell/ZLDebugLogBook.h"

#include "THReliableChannel.h"
#include "events/ZLAppContext.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLMemoryBodySource.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLPacketQueue.h"
#include "protocol/ZLPacketSender.h"
#include "shell/ZLDebugPacketText.h"
#include "sim/THSimSeeds.h"
#include "telehash/THSwitchSimNode.h"
#include "telehash/THTestContext.h"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

const std::uint32_t kAddressA = thSimIPv4("198.51.100.10");
const std::uint32_t kAddressB = thSimIPv4("198.51.100.20");

// What a person wrote, in every place a packet can carry it.
const std::string kSecret = "meet me behind the lighthouse";

// Fills both rings past their capacity from one thread. With 250 appends and room for 200, the
// oldest 50 (0 to 49) must drop out, leaving 50 at the front and 249 at the back.
TEST(ZLDebugLogBook, EachRingKeepsTheLatest200InOrder)
{
    THTestContext node(1);
    ZLDebugLogBook book(node->clock());
    int changes = 0;
    book.setChangeHandler([&] { ++changes; });
    for (int i = 0; i < 250; ++i) {
        book.applicationEvent("event " + std::to_string(i), "Info");
        book.packetLog(
            { { "type", "zolan" } }, { { "action", "status" }, { "n", i } }, 0, "peer", ZLPacketDirection::Outbound);
    }
    auto events = book.applicationLog();
    auto packets = book.packetLog();
    ASSERT_EQ(events.size(), 200U);
    ASSERT_EQ(packets.size(), 200U);
    EXPECT_EQ(events.front().message, "event 50");
    EXPECT_EQ(events.back().message, "event 249");
    // The packet ring stores formatted text, so the number is looked up as it is printed, with a
    // space after the colon.
    EXPECT_NE(packets.front().packet.find("\"n\": 50"), std::string::npos) << packets.front().packet;
    EXPECT_NE(packets.back().packet.find("\"n\": 249"), std::string::npos);
    // The handler runs once per append to either ring: 250 events plus 250 packets make 500.
    // Appends that push out an old entry count too.
    EXPECT_EQ(changes, 500);
}

// Four threads each add 100 entries to both rings, so each ring takes 400 appends, twice its
// capacity, and must end at exactly 200.
TEST(ZLDebugLogBook, AppendsFromSeveralThreadsAreAllCounted)
{
    THTestContext node(1);
    ZLDebugLogBook book(node->clock());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&book] {
            for (int i = 0; i < 100; ++i) {
                book.applicationEvent("e", "Info");
                book.packetLog({}, { { "action", "x" } }, 1, "peer", ZLPacketDirection::Inbound);
            }
        });
    }
    // Joining first means no append is still running when the sizes are read, and that the threads
    // are done with the book before it is destroyed.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(book.applicationLog().size(), 200U);
    EXPECT_EQ(book.packetLog().size(), 200U);
}

// Calls the formatter directly, without a book. The secret is 29 bytes long; the "<p>" and "</p>"
// tags add 7 to give 36, and ".png" adds 4 to give 33.
TEST(ZLDebugPacketText, PersonalValuesAppearOnlyAsSizesAtAnyDepth)
{
    struct Case
    {
        const char* what;
        nlohmann::json json;
        // Where a whole object is hidden, as for "profile" or a "text" that is not a string, the
        // fragment stops at "<", so the case does not depend on how the object's size is counted.
        std::string expectedFragment;
    };
    const std::vector<Case> cases = {
        { "message text", { { "type", "message" }, { "text", kSecret } }, "\"text\": \"<29 bytes>\"" },
        { "markup", { { "html", "<p>" + kSecret + "</p>" } }, "\"html\": \"<36 bytes>\"" },
        { "profile names", { { "profile", { { "firstname", kSecret }, { "nickname", "x" } } } }, "\"profile\": \"<" },
        { "nested names", { { "devices", { { { "name", kSecret } } } } }, "\"name\": \"<29 bytes>\"" },
        { "file name", { { "attachments", { { { "filename", kSecret + ".png" } } } } },
            "\"filename\": \"<33 bytes>\"" },
        { "link preview", { { "title", kSecret }, { "description", kSecret } }, "\"title\": \"<29 bytes>\"" },
        { "not text", { { "text", { { "deep", kSecret } } } }, "\"text\": \"<" },
    };
    for (const auto& c : cases) {
        // The header carries the secret as well, so the search below fails if either the header or
        // the JSON lets it through.
        auto text = ZLDebugPacketText::describe({ { "type", "chat" }, { "name", kSecret } }, c.json, 4096);
        EXPECT_EQ(text.find("lighthouse"), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.expectedFragment), std::string::npos) << c.what << ": " << text;
        EXPECT_TRUE(text.starts_with("HEADER:\n")) << c.what;
        EXPECT_NE(text.find("\nJSON\n"), std::string::npos) << c.what;
        EXPECT_TRUE(text.ends_with("\nBODY LEN 4096")) << c.what;
    }
    // What the traffic is about stays readable.
    auto text = ZLDebugPacketText::describe(
        { { "type", "zolan" } }, { { "action", "status" }, { "status", "away" }, { "profileHashname", "ab" } }, 0);
    EXPECT_NE(text.find("\"status\": \"away\""), std::string::npos) << text;
    // This key begins with "profile", which is hidden in a case above, yet its value must stay
    // readable: a shared prefix is not enough to hide a key.
    EXPECT_NE(text.find("\"profileHashname\": \"ab\""), std::string::npos) << text;
}

// Two devices on the simulator, each with its application context and book;
// A opens a reliable channel to B and sends application packets on it.
class ZLDebugLogBookSim : public THSimSeedTest
{
protected:
    // One simulated device, wired so that its book receives both packets and events, while an
    // observer collects the strings posted as notifications.
    struct Device
    {
        Device(THSimulator& sim, const std::string& fixture, const std::string& name, std::uint32_t address)
            : node(sim, fixture, name, address)
            , app(*node.context)
            , book(node.context->clock())
        {
            app.setPacketLogListener(&book);
            app.eventLogger().setDebugController(&book);
            // Every event posted, whatever its name or poster.
            token = app.notificationCenter().addObserver({}, nullptr, [this](const ZLNotification& event) {
                std::lock_guard lock(mutex);
                for (const auto& [key, value] : event.userInfo) {
                    // The pointer form of any_cast gives null for a value of another type instead
                    // of throwing, so only values stored as std::string are collected.
                    if (const auto* text = std::any_cast<std::string>(&value)) {
                        posted.push_back(*text);
                    }
                }
            });
        }
        // Undoes the constructor's wiring in reverse. The observer captures this and the other two
        // hold the address of book, so all three are detached before any member is destroyed.
        ~Device()
        {
            app.notificationCenter().removeObserver(token);
            app.eventLogger().setDebugController(nullptr);
            app.setPacketLogListener(nullptr);
        }
        // Looks for a fragment in the four places text could surface: the packet log, the
        // application log, the posted strings and the node's own log.
        bool anywhere(const std::string& fragment)
        {
            for (const auto& entry : book.packetLog()) {
                if (entry.packet.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            for (const auto& entry : book.applicationLog()) {
                if (entry.message.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            std::lock_guard lock(mutex);
            for (const auto& text : posted) {
                if (text.find(fragment) != std::string::npos) {
                    return true;
                }
            }
            return node.log().contains(fragment);
        }

        // Declaration order matters: app and book are built from node.context, so node must be
        // constructed first and destroyed last.
        THSwitchSimNode node;
        ZLAppContext app;
        ZLDebugLogBook book;
        ZLNotificationCenter::Token token = 0;
        std::mutex mutex;
        std::vector<std::string> posted;
    };
};

// The type argument is set apart from the JSON, which may have a "type" key of its own: the
// message below is a "chat" packet whose JSON type is "message".
ZLPacket packetWith(const std::string& type, nlohmann::json json, const std::string& body = {})
{
    ZLPacket packet;
    packet.setType(type);
    packet.json() = std::move(json);
    packet.body().assign(body.begin(), body.end());
    return packet;
}

TEST_P(ZLDebugLogBookSim, PacketsAreLoggedOncePerDirectionWithoutLineKeepingOrWhatWasSaid)
{
    THSimulator sim(GetParam());
    Device a(sim, "A", "a", kAddressA);
    Device b(sim, "B", "b", kAddressB);
    auto bAtA = a.node.learn(b.node);

    // The channel opens with a ping, as a device channel does.
    auto ping = packetWith("zolan", { { "action", "ping" } });
    auto channel = std::make_shared<THReliableChannel>(bAtA);
    channel->setDelegate(std::make_shared<THRecordingChannelDelegate>());
    // The ping is handed to openChannel directly and does not pass through sendOnReliableChannel,
    // but B still receives it as the channel's first packet.
    a.node.sw().openChannel(channel, ping.thPacket());
    ASSERT_TRUE(sim.runUntil([&] { return channel->state() == THChannelState::Open; }, 5000));

    packetWith("zolan", { { "action", "pong" } }).sendOnReliableChannel(*channel, &a.app.notificationCenter());
    packetWith("chat", { { "type", "message" }, { "text", kSecret }, { "html", "<b>" + kSecret + "</b>" } })
        .sendOnReliableChannel(*channel, &a.app.notificationCenter());
    // A large body goes through the sender in many chunks and pumps.
    std::string picture(5500, 'p');
    ZLPacketSender sender(a.app.notificationCenter(),
        packetWith("chat", { { "type", "attachment" }, { "filename", kSecret + ".png" } }),
        std::make_shared<ZLMemoryBodySource>(THBytes(picture.begin(), picture.end())));
    // The condition does the work here: each evaluation pumps the sender once more, and simulated
    // time runs on between calls until it reports Done.
    ASSERT_TRUE(sim.runUntil([&] { return sender.pump(*channel) == ZLPacketSender::Status::Done; }, 10000));
    // Makes sure the attachment really was split, so that the single log entry expected below
    // means one per packet and not one per chunk.
    ASSERT_GT(sender.chunksSent(), 5U);

    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto inbound = b.node.recorder->ofType("zolan");
            // Three packets travel unsplit (ping, pong and message), and the attachment adds one
            // per chunk. The emptiness check must come first, because front() on an empty list is
            // undefined.
            return !inbound.empty() && inbound.front().recorder->packets.size() >= 3 + sender.chunksSent();
        },
        10000));
    auto inbound = b.node.recorder->ofType("zolan").front();
    ZLPacketQueue queue(b.app.notificationCenter());
    int completed = 0;
    for (const auto& chunk : inbound.recorder->packets) {
        // The chunks are fed in the order B recorded them. Only the one that finishes a packet
        // yields Complete, so the four packets sent give 4 however many chunks there were.
        if (queue.unchunkPacket(chunk, *inbound.channel).outcome == ZLPacketQueue::Outcome::Complete) {
            ++completed;
        }
    }
    EXPECT_EQ(completed, 4);

    for (auto* device : { &a, &b }) {
        auto packets = device->book.packetLog();
        auto direction = device == &a ? ZLPacketDirection::Outbound : ZLPacketDirection::Inbound;
        auto peer = device == &a ? b.node.local->hashname() : a.node.local->hashname();
        // Four packets crossed the channel but two are expected, since ping and pong, which keep
        // the line, are left out on both sides.
        ASSERT_EQ(packets.size(), 2U) << (device == &a ? "A" : "B");
        for (const auto& entry : packets) {
            EXPECT_EQ(entry.direction, direction);
            EXPECT_EQ(entry.hashname, peer);
            EXPECT_EQ(entry.packet.find("ping"), std::string::npos);
            EXPECT_EQ(entry.packet.find("pong"), std::string::npos);
        }
        EXPECT_NE(packets[0].packet.find("\"text\": \"<29 bytes>\""), std::string::npos) << packets[0].packet;
        EXPECT_TRUE(packets[0].packet.ends_with("BODY LEN 0"));
        // The length is that of the whole attachment, 5500 bytes, not of one chunk, on the sending
        // and the receiving side alike.
        EXPECT_TRUE(packets[1].packet.ends_with("BODY LEN 5500")) << packets[1].packet;
        EXPECT_FALSE(device->anywhere("lighthouse"));
        // The application log got the events the logger printed.
        EXPECT_FALSE(device->book.applicationLog().empty());
    }
}

// Repeats the simulated test for each seed from simSeeds(), with GetParam() passing the seed to
// the simulator.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLDebugLogBookSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
