// THTP on the wire: the paced sender's chunks against thPacketize, peers
// that frame by hand, and hostile input on both sides of a request.

#include "ZLTHTPSimDevice.h"
#include "protocol/ZLPacketSender.h"

#include <gtest/gtest.h>

namespace {

// Named apart from the other THTP suite so that it gets its own seeded instantiation.
class ZLTHTPWireSim : public THSimSeedTest
{
};

// One shape of packet to send both ways, streamed and cut in memory.
struct SenderCase
{
    const char* name;
    // Decides the marker on the last chunk, "end" for "thtp" and "done" for "zolan", and with it
    // whether sending finishes the channel.
    std::string type;
    // Inner packet length wanted (JSON length, JSON, body).
    std::size_t innerLength;
    bool signature;
};

// Sends each packet through ZLPacketSender from a counting source and compares what arrives with
// the chunks thPacketize makes of the same packet held in memory.
TEST_P(ZLTHTPWireSim, PacedChunksAreTheChunksOfThPacketize)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA, /*withServer=*/false);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    // The lengths sit on and around multiples of the 1000-byte chunk: 1000 fills one, 1001 spills
    // a single byte into a second, and 123457 takes 124 chunks, the last holding 457 bytes.
    const std::vector<SenderCase> cases = {
        { "one byte of body", "thtp", 40, false },
        { "exactly one chunk", "thtp", 1000, false },
        { "one byte over", "thtp", 1001, false },
        { "two full chunks", "thtp", 2000, true },
        { "two and a half", "thtp", 2500, false },
        { "zolan marks done", "zolan", 2500, true },
        { "many chunks", "thtp", 123457, false },
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ZLPacket packet;
        packet.setType(testCase.type);
        packet.json()["path"] = "/x";
        packet.json()["status"] = 200;
        if (testCase.signature) {
            packet.setSignature("c2lnbmF0dXJl");
        }
        // With no body yet, this is the fixed part of the inner packet; the body is sized to make
        // up the rest of the wanted length.
        std::size_t prefix = packet.encodeInnerPacket()->size();
        // Guards the unsigned subtraction below, which would wrap to a huge size if the header
        // alone were too long.
        ASSERT_GE(testCase.innerLength, prefix);
        auto source = std::make_shared<ZLTHTPCountingSource>(testCase.innerLength - prefix, 9);
        // Only the copy gets the body in memory; `packet` stays without one, because the sender is
        // to take its body from the source.
        ZLPacket whole = packet;
        whole.body() = *source->read(0, source->size());
        // The counters are cleared because the read just made asked for the whole body at once,
        // which would break the largestRead check.
        source->reads = 0;
        source->largestRead = 0;
        auto expected = whole.thPacketize();
        ASSERT_FALSE(expected.empty());

        auto channel = std::make_shared<THReliableChannel>(bAtA);
        channel->setDelegate(std::make_shared<THRecordingChannelDelegate>());
        // Opened without a first packet, so that the sender supplies the opening chunk as well.
        a.node.sw().openChannel(channel, std::nullopt);
        ASSERT_EQ(channel->state(), THChannelState::Open);
        // Earlier cases leave their channels in `inbound`, so the new one is recognised by the
        // list growing.
        auto inboundBefore = b.routing->inbound.size();
        ZLPacketSender sender(a.app.notificationCenter(), packet, source);
        ASSERT_TRUE(sim.runUntil(
            [&] {
                // Polling doubles as the driver: each check pumps once more, and the simulator
                // runs in between so the channel can take more. Done and Failed both stop the
                // loop; the status is checked afterwards.
                if (sender.pump(*channel) != ZLPacketSender::Status::Sending) {
                    return true;
                }
                return false;
            },
            60000));
        EXPECT_EQ(sender.status(), ZLPacketSender::Status::Done);
        EXPECT_EQ(sender.innerLength(), testCase.innerLength);
        // Shows that the body is streamed: no read asks for more than one chunk.
        EXPECT_LE(source->largestRead, ZLPacket::kChunkSize);
        ASSERT_TRUE(sim.runUntil(
            [&] {
                // The growth test comes first, because until the new channel arrives back() would
                // be the previous case's, or nothing at all.
                return b.routing->inbound.size() > inboundBefore
                    && b.routing->inbound.back().recorder->packets.size() >= expected.size();
            },
            60000));
        const auto& received = b.routing->inbound.back().recorder->packets;
        // Must be equal before indexing; waiting for "at least" would let surplus chunks through.
        ASSERT_EQ(received.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The channel's own header fields are stripped first, since thPacketize knows nothing
            // of them.
            EXPECT_EQ(applicationHeader(received[i]), expected[i].json()) << "chunk " << i;
            EXPECT_EQ(received[i].body(), expected[i].body()) << "chunk " << i;
        }
        if (testCase.type != "thtp") {
            // The "done" marker does not finish the channel as "end" does, so it is closed by hand
            // before the next case.
            channel->close();
        }
        sim.runFor(THReliableChannel::kDrainTimeoutMillis);
    }
}

// A body that fails part way must not look like a complete, shorter one, so the channel ends in
// error on both sides.
TEST_P(ZLTHTPWireSim, FailedBodyReadErrorsTheChannel)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA, /*withServer=*/false);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    ZLPacket packet;
    packet.setType("thtp");
    auto source = std::make_shared<ZLTHTPCountingSource>(20000);
    // Reads starting at 5000 or later fail, so several chunks have already been handed over by
    // then.
    source->failAt = 5000;
    auto channel = std::make_shared<THReliableChannel>(bAtA);
    channel->setHalfClose(true);
    channel->setDelegate(std::make_shared<THRecordingChannelDelegate>());
    a.node.sw().openChannel(channel, std::nullopt);
    ZLPacketSender sender(a.app.notificationCenter(), packet, source);
    // A single pump gets as far as the failing read, and reports it at once.
    EXPECT_EQ(sender.pump(*channel), ZLPacketSender::Status::Failed);
    EXPECT_EQ(channel->state(), THChannelState::Errored);
    EXPECT_EQ(a.events.errors("body could not be read"), 1u);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            // Waits for the error to reach b, which needs the channel to have been opened there
            // first.
            auto inbound = b.routing->ofType("thtp");
            return !inbound.empty() && !inbound[0].recorder->errors.empty();
        },
        10000));
    EXPECT_EQ(b.routing->ofType("thtp")[0].channel->state(), THChannelState::Errored);
}

// A requester that frames by hand: a request of three chunks, "end" on the
// last, from a plain reliable channel; the server's answer comes back on it.
TEST_P(ZLTHTPWireSim, HandFramedRequestIsAnswered)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA, /*withServer=*/false);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    b.profile.picture = patternBytes(3333, 4);
    auto bAtA = connect(sim, a, b);

    // The padding makes the JSON 2457 bytes, 2459 with its length prefix, so it is cut into 1000,
    // 1000 and 459. The server can only parse it after joining all three.
    std::string json = R"({"path":"/profile/thumbnail.png","method":"get","pad":")" + std::string(2400, 'p') + R"("})";
    auto chunks = rawChunks(innerBytes(json));
    // Makes sure the request really spans chunks; a shorter one would not exercise the reassembly.
    ASSERT_EQ(chunks.size(), 3u);
    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    auto channel = sendRaw(a, bAtA, chunks, recorder);
    // reassembleRaw gives nothing until the "end" chunk is in, so it serves as the wait condition.
    ASSERT_TRUE(sim.runUntil([&] { return reassembleRaw(recorder->packets).has_value(); }, 20000));
    auto response = *reassembleRaw(recorder->packets);
    EXPECT_EQ(response.type(), "thtp");
    EXPECT_EQ(response.json()["path"], "/profile/thumbnail.png");
    EXPECT_EQ(response.json()["status"], 200);
    EXPECT_EQ(response.body(), b.profile.picture);
    // Four chunks of the response, each within the chunk size.
    for (const auto& packet : recorder->packets) {
        EXPECT_LE(packet.body().size(), ZLPacket::kChunkSize);
    }
    // The requester's "end" and the server's "end" together finish the half-closed channel.
    ASSERT_TRUE(sim.runUntil([&] { return channel->state() == THChannelState::Ended; }, 20000));
    sim.runFor(THReliableChannel::kDrainTimeoutMillis);
    EXPECT_EQ(bAtA->channelForType("thtp"), nullptr);
    EXPECT_EQ(b.node.peer(a.node)->channelForType("thtp"), nullptr);
}

// A responder that frames by hand answers our request.
TEST_P(ZLTHTPWireSim, HandFramedResponseReachesTheDelegate)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    // b has no server, so the path need not name anything real; it only has to be echoed in the
    // answer.
    request->requestWithPath("/chat/x/attachments/a.bin");
    ASSERT_TRUE(sim.runUntil([&] { return b.routing->ofType("thtp").size() == 1; }, 10000));
    // The record is copied, but its recorder and channel are shared, so both stay current.
    auto inbound = b.routing->ofType("thtp")[0];
    // The request as it came: one chunk, "end", the GET.
    ASSERT_EQ(inbound.recorder->packets.size(), 1u);
    EXPECT_TRUE(THChannel::headerIsTrue(inbound.recorder->packets[0].json(), "end"));
    auto asked = reassembleRaw(inbound.recorder->packets);
    ASSERT_TRUE(asked);
    // Compares the whole object, so an extra field in the request would fail here as well.
    EXPECT_EQ(asked->json(), (nlohmann::json { { "path", "/chat/x/attachments/a.bin" }, { "method", "get" } }));

    // The request's "end" closed only the requester's side.
    ASSERT_EQ(inbound.channel->state(), THChannelState::Open);
    // 2345 bytes and the header take three chunks, so the answer has to be joined on arrival.
    auto body = patternBytes(2345, 5);
    for (auto& chunk : rawChunks(innerBytes(R"({"path":"/chat/x/attachments/a.bin","status":200})", body))) {
        inbound.channel->sendPacket(std::move(chunk));
    }
    ASSERT_TRUE(sim.runUntil([&] { return delegate->packets.size() == 1; }, 10000));
    EXPECT_EQ(delegate->packets[0].body(), body);
    EXPECT_EQ(delegate->packets[0].json()["status"], 200);
    // Past the time-out, to show that the answered request does not also deliver a timed-out one.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + THReliableChannel::kDrainTimeoutMillis);
    EXPECT_EQ(delegate->packets.size(), 1u);
    EXPECT_EQ(bAtA->channelForType("thtp"), nullptr);
    EXPECT_EQ(b.node.peer(a.node)->channelForType("thtp"), nullptr);
}

// One faulty answer and what the requester is expected to make of it.
struct ResponseCase
{
    const char* name;
    // Hand-framed packets the responder sends before the good answer (which
    // is sent only when the channel is still open to it).
    std::vector<THPacket> bad;
    // Whether the good answer still gets through after them.
    bool answered;
    // Text looked for in the requester's error events.
    std::string error;
};

// Sends one request per case; the peer answers each with the faulty packet and then a correct one.
TEST_P(ZLTHTPWireSim, BadResponsesAreReportedAndDropped)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    // Frames a JSON text without a body, under either channel type.
    auto single
        = [](const std::string& json, const std::string& type = "thtp") { return rawChunks(innerBytes(json), type); };
    // 0x00 0x40 announces 64 bytes of JSON where two follow, and a lone 0x00 is shorter than the
    // length field itself. Only the "zolan" packet leaves its request alive: the stray packet is
    // dropped and the real answer after it still counts.
    std::vector<ResponseCase> cases = {
        { "zolan packet", single(R"({"path":"/0","status":200})", "zolan"), true,
            "non thtp packet received over channel managed by thtp request" },
        { "json length past the data", { rawChunks({ 0x00, 0x40, '{', '}' })[0] }, false,
            "decode of inner packet failed" },
        { "json not an object", single("[1,2]"), false, "decode of inner packet failed" },
        { "path not a text", single(R"({"path":7,"status":200})"), false, "does not answer the request" },
        { "another path", single(R"({"path":"/other","status":200})"), false, "does not answer the request" },
        { "too short for a length", { rawChunks({ 0x00 })[0] }, false, "decode of inner packet failed" },
    };
    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The case index is the path, which lets both sides find the case again.
        request->requestWithPath("/" + std::to_string(i));
    }
    ASSERT_TRUE(sim.runUntil([&] { return b.routing->ofType("thtp").size() == cases.size(); }, 10000));
    for (const auto& inbound : b.routing->ofType("thtp")) {
        // Channels may arrive at b in any order, so the case is taken from the request itself:
        // "/3" leads to cases[3].
        auto asked = reassembleRaw(inbound.recorder->packets);
        ASSERT_TRUE(asked);
        std::string path = asked->json()["path"];
        const auto& testCase = cases.at(std::stoul(path.substr(1)));
        // Iterates by value, since sending moves the packet and the case table is const.
        for (auto packet : testCase.bad) {
            inbound.channel->sendPacket(std::move(packet));
        }
        for (auto& chunk : single(R"({"path":")" + path + R"(","status":200})")) {
            inbound.channel->sendPacket(std::move(chunk));
        }
    }
    // Refused answers do not finish a request early, so the run has to pass the time-out for their
    // 404s to appear.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 1000);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& testCase = cases[i];
        SCOPED_TRACE(testCase.name);
        const auto* answer = delegate->forPath("/" + std::to_string(i));
        ASSERT_NE(answer, nullptr);
        // A refused answer shows up as the local time-out, even though a correct one was sent
        // right behind it.
        EXPECT_EQ(answer->timedOut(), !testCase.answered);
        EXPECT_EQ(answer->json()["status"], testCase.answered ? 200 : 404);
        // At least one, not exactly one, because several cases share the same error text.
        EXPECT_GE(a.events.errors(testCase.error), 1u) << a.events.errorTexts();
    }
    // One answer per path, nothing left reassembling or waiting.
    EXPECT_EQ(delegate->packets.size(), cases.size());
    EXPECT_EQ(request->pendingCount(), 0u);
    // Bytes are accounted to the peer that sent them, so dropped answers must have given back
    // their share.
    EXPECT_EQ(a.server->reassemblyBudget().heldBy(b.node.local->hashname()), 0u);
}

// One hand-framed request and what the server is expected to do with it.
struct RequestCase
{
    const char* name;
    std::vector<THPacket> chunks;
    // Whether a response comes back on the channel.
    bool answered;
    // Empty when the case should report nothing.
    std::string error;
};

// Opens all the channels from one peer before running, so the good request has to succeed
// alongside the faulty ones.
TEST_P(ZLTHTPWireSim, BadRequestsAreReportedAndTheServerStaysUsable)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    auto bAtA = connect(sim, a, b);

    // The first two fail in decoding; the next two decode but carry a method or path of the wrong
    // type, each with its own error.
    std::vector<RequestCase> cases = {
        { "json length past the data", { rawChunks({ 0x00, 0x40, '{', '}' })[0] }, false,
            "decode of inner packet failed" },
        { "json not an object", rawChunks(innerBytes("[1]")), false, "decode of inner packet failed" },
        { "method not a text", rawChunks(innerBytes(R"({"path":"/profile","method":1})")), false,
            "incoming request without a valid method" },
        { "path not a text", rawChunks(innerBytes(R"({"path":["/profile"],"method":"get"})")), false,
            "incoming request without a valid path" },
        { "a good request", rawChunks(innerBytes(R"({"path":"/profile","method":"get"})")), true, "" },
    };
    // Recorders and channels are kept at the same index as their case for the checks below.
    std::vector<std::shared_ptr<THRecordingChannelDelegate>> recorders;
    std::vector<std::shared_ptr<THReliableChannel>> channels;
    for (const auto& testCase : cases) {
        recorders.push_back(std::make_shared<THRecordingChannelDelegate>());
        channels.push_back(sendRaw(a, bAtA, testCase.chunks, recorders.back()));
    }
    sim.runFor(5000);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Only a full response, through to its "end", reassembles; a channel that was merely
        // closed gives nothing.
        EXPECT_EQ(reassembleRaw(recorders[i]->packets).has_value(), cases[i].answered);
        if (!cases[i].error.empty()) {
            EXPECT_GE(b.events.errors(cases[i].error), 1u) << b.events.errorTexts();
        }
        // Unanswerable requests are closed rather than left hanging; answered
        // ones end with the answer.
        EXPECT_EQ(channels[i]->state(), THChannelState::Ended);
    }
    sim.runFor(THReliableChannel::kDrainTimeoutMillis);
    // Checked after the drain time, when closed channels have been let go.
    EXPECT_EQ(b.server->activeChannelCount(), 0u);
    // Faulty requests must release the reassembly bytes held for their sender, or repeated ones
    // would use up its share.
    EXPECT_EQ(b.server->reassemblyBudget().heldBy(a.node.local->hashname()), 0u);

    // The server still answers.
    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    // This form sends the request before a delegate is set. That works because the answer cannot
    // arrive until the simulator runs.
    auto request = ZLTHTPRequest::requestWithPathToIdentity("/profile", *a.server, bAtA);
    request->setDelegate(delegate);
    ASSERT_TRUE(sim.runUntil([&] { return delegate->packets.size() == 1; }, 10000));
    EXPECT_EQ(delegate->packets[0].json()["status"], 200);
}

// Repeats the suite for each simulator seed.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLTHTPWireSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
