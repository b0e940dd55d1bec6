// The channel base and the unreliable channel: holding back until open,
// closing, "end" and "err" from the peer, typed header readers.

#include "THChannelTestPipe.h"
#include "THUnreliableChannel.h"

#include <gtest/gtest.h>

namespace {

// One unreliable channel on a single pipe end. The line has no deliver function, so what the
// channel sends ends up in sent() and nothing comes back; tests play the peer by calling
// handlePacket themselves.
struct UnreliableFixture
{
    explicit UnreliableFixture(std::uint64_t seed = 1)
        : sim(seed)
        , end(sim, "a", 0x0a000001, 0)
    {
        channel = std::make_shared<THUnreliableChannel>(end.peer);
        channel->setDelegate(delegate);
    }
    // Runs while the channel, delegate and simulator still exist. The destructor of end then calls
    // tearDown on the same peer again, so tearDown must bear being called twice.
    ~UnreliableFixture() { end.peer->tearDown(); }

    // Binds the channel as the switch does: id, table, open.
    void bind(std::uint64_t id)
    {
        // The id has to be set before the state: entering Open flushes the held packets, and each
        // of them goes out with the id as its "c". A channel opened first would flush without a
        // number.
        channel->setChannelId(id);
        end.peer->channels()[id] = channel;
        channel->setState(THChannelState::Open);
    }

    // Holds packets as parsed back from their encoded bytes, recorded before the pipe could drop
    // them, so a header checked here is what went on the wire.
    const std::vector<THPacket>& sent() const { return end.line->sent; }

    THSimulator sim;
    THPipeEnd end;
    std::shared_ptr<THRecordingDelegate> delegate = std::make_shared<THRecordingDelegate>();
    std::shared_ptr<THUnreliableChannel> channel;
};

TEST(THUnreliableChannelTest, HoldsPacketsBackUntilOpenThenSendsThemFirstInOrder)
{
    UnreliableFixture f;
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 1 } }));
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 2 }, { "type", "link" } }));
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.channel->packetBuffer().size(), 2u);
    // The type is taken from the "type" header of an outgoing packet as soon as it is handed over,
    // even though the packet itself is still held.
    EXPECT_EQ(f.channel->type(), "link");

    f.bind(5);
    // The switch sends the first packet after setting the open state.
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 3 } }));
    // Two packets flushed by bind() plus the one sent afterwards make three; "n" running 1, 2, 3
    // shows that the held ones were not overtaken.
    ASSERT_EQ(f.sent().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(THChannel::headerUnsigned(f.sent()[i].json(), "n"), std::uint64_t(i + 1));
        EXPECT_EQ(THChannel::headerUnsigned(f.sent()[i].json(), "c"), 5u);
        // "seq" belongs to reliable channels: THPipeEnd::route makes an inbound reliable channel
        // when it sees one on an unknown id.
        EXPECT_FALSE(f.sent()[i].json().contains("seq"));
    }
    EXPECT_TRUE(f.channel->packetBuffer().empty());
}

TEST(THUnreliableChannelTest, PausedHoldsBackAndReopeningFlushes)
{
    UnreliableFixture f;
    f.bind(5);
    f.channel->setState(THChannelState::Paused);
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 1 } }));
    EXPECT_TRUE(f.sent().empty());
    // The flush hangs on entering Open, not on the first opening, so leaving Paused sends what
    // piled up meanwhile.
    f.channel->setState(THChannelState::Open);
    EXPECT_EQ(f.sent().size(), 1u);
}

TEST(THUnreliableChannelTest, HeldBackPacketsAreBounded)
{
    UnreliableFixture f;
    // Goes 50 packets past the limit while the channel has no id and is not open, so none can
    // leave and the buffer alone decides how many stay.
    for (std::size_t i = 0; i < THUnreliableChannel::kMaxHeldPackets + 50; ++i) {
        f.channel->sendPacket(THPacket(nlohmann::json { { "n", i } }));
    }
    EXPECT_EQ(f.channel->packetBuffer().size(), THUnreliableChannel::kMaxHeldPackets);
}

TEST(THUnreliableChannelTest, CloseSendsExactlyOneEndAndLeavesTheTable)
{
    UnreliableFixture f;
    f.bind(7);
    f.channel->close();
    ASSERT_EQ(f.sent().size(), 1u);
    EXPECT_TRUE(THChannel::headerIsTrue(f.sent()[0].json(), "end"));
    EXPECT_EQ(THChannel::headerUnsigned(f.sent()[0].json(), "c"), 7u);
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    EXPECT_TRUE(f.end.peer->channels().empty());
    // Closing and sending after the end are silent: the count stays at the one "end" packet
    // already sent.
    f.channel->close();
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 1 } }));
    EXPECT_EQ(f.sent().size(), 1u);
}

TEST(THUnreliableChannelTest, ClosingAnUnboundChannelSendsNothingAndEndsIt)
{
    UnreliableFixture f;
    // Without bind() there is no id and the peer has not heard of the channel, so there is nobody
    // to tell; the state change is still reported to the delegate, once.
    f.channel->close();
    EXPECT_TRUE(f.sent().empty());
    // Ended, so a line finished later does not open it after all.
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    EXPECT_EQ(f.delegate->states, (std::vector<THChannelState> { THChannelState::Ended }));
}

TEST(THUnreliableChannelTest, SendingEndLeavesTheTableButKeepsTheState)
{
    UnreliableFixture f;
    f.bind(9);
    // An "end" sent as an ordinary packet frees the id in the table, but unlike close() it does
    // not move the channel to Ended.
    f.channel->sendPacket(THPacket(nlohmann::json { { "end", true } }));
    EXPECT_EQ(f.sent().size(), 1u);
    EXPECT_TRUE(f.end.peer->channels().empty());
    EXPECT_EQ(f.channel->state(), THChannelState::Open);
}

TEST(THUnreliableChannelTest, ErrIsReportedAsFailureThenDeliveredAsAPacket)
{
    UnreliableFixture f;
    f.bind(4);
    THPacket err(nlohmann::json { { "c", 4 }, { "err", "no such thing" } });
    f.channel->handlePacket(err);
    ASSERT_EQ(f.delegate->errors.size(), 1u);
    // The failure carries a set domain and code; only the description comes from the peer, copied
    // from the text of "err".
    EXPECT_EQ(f.delegate->errors[0].domain, "telehash");
    EXPECT_EQ(f.delegate->errors[0].code, 100);
    EXPECT_EQ(f.delegate->errors[0].localizedDescription, "no such thing");
    EXPECT_EQ(f.channel->state(), THChannelState::Errored);
    EXPECT_TRUE(f.end.peer->channels().empty());
    ASSERT_EQ(f.delegate->packets.size(), 1u);
    EXPECT_EQ(f.delegate->states.back(), THChannelState::Errored);
    // A second "err" is not reported again.
    f.channel->handlePacket(err);
    EXPECT_EQ(f.delegate->errors.size(), 1u);
    // Sends on an errored channel are dropped; closing sends nothing.
    f.channel->sendPacket(THPacket(nlohmann::json { { "n", 1 } }));
    f.channel->close();
    EXPECT_TRUE(f.sent().empty());
}

TEST(THUnreliableChannelTest, ReceivedEndEndsAndLeavesTheTable)
{
    // The peer's "end" is still delivered as a packet, since it may carry data, and it is not
    // answered with another "end".
    UnreliableFixture f;
    f.bind(4);
    f.channel->handlePacket(THPacket(nlohmann::json { { "c", 4 }, { "end", true } }));
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    EXPECT_TRUE(f.end.peer->channels().empty());
    EXPECT_EQ(f.delegate->packets.size(), 1u);
    EXPECT_TRUE(f.sent().empty());
}

TEST(THUnreliableChannelTest, OpeningChannelDoesNotDeliverButAdoptsType)
{
    UnreliableFixture f;
    f.channel->setDirection(THChannelDirection::Inbound);
    // The channel has an id but was not moved to Open, as for an inbound channel still being set
    // up. The packet updates the type and the activity time, but the delegate does not see it.
    f.channel->setChannelId(6);
    f.channel->handlePacket(THPacket(nlohmann::json { { "c", 6 }, { "type", "path" } }));
    EXPECT_TRUE(f.delegate->packets.empty());
    EXPECT_EQ(f.channel->type(), "path");
    EXPECT_GT(f.channel->lastInActivity(), 0);
}

// Wrong JSON types in a peer's header read as absent and change nothing.
struct HostileHeader
{
    // Becomes the suffix of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    nlohmann::json header;
};

class THChannelHostileHeaderTest : public ::testing::TestWithParam<HostileHeader>
{
};

// The channel is bound first, so a field wrongly accepted would show: "err" as an error and
// Errored, "end" as Ended and an empty table, "type" as a non-empty type.
TEST_P(THChannelHostileHeaderTest, UnreliableChannelIgnoresMistypedFields)
{
    UnreliableFixture f;
    f.bind(4);
    THPacket packet(GetParam().header);
    f.channel->handlePacket(packet);
    EXPECT_EQ(f.channel->state(), THChannelState::Open);
    EXPECT_TRUE(f.delegate->errors.empty());
    EXPECT_EQ(f.end.peer->channels().size(), 1u);
    EXPECT_TRUE(f.channel->type().empty());
    EXPECT_TRUE(f.sent().empty());
}

// Every row keeps a valid "c" and spoils one field. In these initializer lists a list of key and
// value pairs becomes a JSON object, while { "a" } becomes an array with one string.
const HostileHeader kHostileHeaders[] = {
    { "err_number", { { "c", 4 }, { "err", 5 } } },
    { "err_object", { { "c", 4 }, { "err", { { "x", 1 } } } } },
    { "err_null", { { "c", 4 }, { "err", nullptr } } },
    { "end_string", { { "c", 4 }, { "end", "true" } } },
    { "end_number", { { "c", 4 }, { "end", 1 } } },
    { "type_number", { { "c", 4 }, { "type", 7 } } },
    { "type_array", { { "c", 4 }, { "type", { "a" } } } },
};

INSTANTIATE_TEST_SUITE_P(Table, THChannelHostileHeaderTest, ::testing::ValuesIn(kHostileHeaders),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THChannelTest, TypedReadersRejectWrongTypes)
{
    // Near misses for each reader: -1 must not wrap to a huge id, 1.5 must not be cut to 1, "5"
    // must not be parsed, and the largest 64-bit value must come through whole.
    nlohmann::json header = nlohmann::json::parse(
        R"({"u":5,"neg":-1,"f":1.5,"s":"5","big":18446744073709551615,"t":true,"one":1,"str":"x"})");
    EXPECT_EQ(THChannel::headerUnsigned(header, "u"), 5u);
    EXPECT_EQ(THChannel::headerUnsigned(header, "big"), 18446744073709551615u);
    EXPECT_FALSE(THChannel::headerUnsigned(header, "neg"));
    EXPECT_FALSE(THChannel::headerUnsigned(header, "f"));
    EXPECT_FALSE(THChannel::headerUnsigned(header, "s"));
    EXPECT_FALSE(THChannel::headerUnsigned(header, "missing"));
    EXPECT_TRUE(THChannel::headerIsTrue(header, "t"));
    // Only a JSON true counts; the number 1 does not.
    EXPECT_FALSE(THChannel::headerIsTrue(header, "one"));
    EXPECT_EQ(THChannel::headerString(header, "str"), "x");
    EXPECT_FALSE(THChannel::headerString(header, "u"));
    // A header that is not an object reads as having no fields. Looking up a string key with at()
    // on a JSON array would throw instead.
    EXPECT_FALSE(THChannel::headerUnsigned(nlohmann::json::array(), "u"));
}

} // namespace
