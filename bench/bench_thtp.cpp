// THTP body throughput between two nodes on 127.0.0.1: a 1 MiB attachment
// fetched with a THTP request (streamed by the server from a body source as
// the channel drains, reassembled by the request), against the reliable
// channel's own bulk throughput for the same bytes in the same run (1000-byte
// packets written while the channel can take more). The ratio shows what the
// application framing, pacing and reassembly cost. A fetch of an empty body
// in the same round times the request's own round trip, which the bulk
// channel does not pay; it is printed apart, with the body's rate without it.
//
// Goal: THTP at least 80 % of the channel's bulk throughput.

#include "BenchLoopbackNodes.h"
#include "events/ZLAppContext.h"
#include "events/ZLEventNames.h"
#include "protocol/ZLBodySource.h"
#include "protocol/ZLTHTPChatResponder.h"
#include "protocol/ZLTHTPProfileSource.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "protocol/ZLTHTPServer.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

using namespace benchloop;

constexpr std::size_t kBodySize = 1024 * 1024;
constexpr int kRounds = 7;
const std::string kChat = "00000001@" + std::string(64, 'b');

class NoProfile : public ZLTHTPProfileSource
{
public:
    nlohmann::json sharedProfile() override { return nlohmann::json::object(); }
    THBytes profilePublicKey() override { return {}; }
    THBytes thumbnail() override { return {}; }
};

// The attachment as a stored file is: its bytes exist before the request and
// are read a chunk at a time as the channel drains. Building them inside the
// request (as a memory source would need) would time a 1 MiB allocation that
// has nothing to do with THTP.
class StoredBody : public ZLBodySource
{
public:
    explicit StoredBody(std::shared_ptr<const THBytes> bytes)
        : m_bytes(std::move(bytes))
    {
    }
    std::size_t size() const override { return m_bytes->size(); }
    std::optional<THBytes> read(std::size_t offset, std::size_t maxBytes) override
    {
        if (offset > m_bytes->size()) {
            return std::nullopt;
        }
        auto begin = m_bytes->begin() + static_cast<std::ptrdiff_t>(offset);
        return THBytes(begin, begin + static_cast<std::ptrdiff_t>(std::min(maxBytes, m_bytes->size() - offset)));
    }

private:
    std::shared_ptr<const THBytes> m_bytes;
};

// "bench.bin" is the 1 MiB body; "empty.bin" answers with no body, which
// times the request's own round trip (channel open, request, answer).
class Attachment : public ZLTHTPChatResponder
{
public:
    std::optional<Answer> thtpRequest(const std::string&, const std::string& path, const std::string&) override
    {
        Answer answer;
        answer.response.json()["status"] = 200;
        const bool empty = path.ends_with("/empty.bin");
        answer.bodySource = std::make_shared<StoredBody>(empty ? std::make_shared<const THBytes>() : m_stored);
        return answer;
    }

private:
    std::shared_ptr<const THBytes> m_stored = std::make_shared<const THBytes>(kBodySize, 0x5a);
};

class RoutingDelegate : public BenchSwitchDelegate
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == "thtp" && server) {
            server->incomingRequestWithTHPacket(channel, firstPacket);
            return;
        }
        BenchSwitchDelegate::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }
    ZLTHTPServer* server = nullptr;
};

class Answered : public ZLTHTPRequestDelegate
{
public:
    void requestReceivedPacket(ZLTHTPRequest&, const ZLPacket& packet) override
    {
        bytes = packet.body().size();
        timedOut = packet.timedOut();
        done = true;
    }
    bool done = false;
    bool timedOut = false;
    std::size_t bytes = 0;
};

struct Device
{
    Device(PollLoop& loop, const std::string& fixture)
        : node(loop, fixture, std::make_unique<KernelRandom>())
        , app(*node.context, { std::string(ZLErrorEvent) })
        , server(app, profile)
    {
        server.setChatResponder(&chats);
        routing = std::make_shared<RoutingDelegate>();
        routing->server = &server;
        node.delegate = routing;
        node.sw().setDelegate(routing);
    }
    ~Device()
    {
        routing->server = nullptr;
        node.sw().setDelegate(nullptr);
    }

    LoopbackNode node;
    ZLAppContext app;
    NoProfile profile;
    Attachment chats;
    ZLTHTPServer server;
    std::shared_ptr<RoutingDelegate> routing;
};

// Writes kBodySize bytes as numbered packets while the channel can take more.
class BulkWriter : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket&) override { return true; }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError&) override { }
    void channelCanSendMore(THChannel& channel) override { write(static_cast<THReliableChannel&>(channel)); }
    void write(THReliableChannel& channel)
    {
        while (next <= kBodySize / kBodyBytes && channel.canSendMore()) {
            channel.sendPacket(numbered(next++));
        }
    }
    std::uint64_t next = 1;
};

double seconds(SteadyClock::time_point from)
{
    return millisBetween(from, SteadyClock::now()) / 1000.0;
}

} // namespace

int main()
{
    PollLoop loop;
    Device a(loop, "A");
    Device b(loop, "B");
    auto bAtA = a.node.learn(b.node);
    auto aAtB = b.node.learn(a.node);
    if (!openLineOnLoop(loop, a.node, bAtA, std::chrono::seconds(5))) {
        std::fprintf(stderr, "line did not come up\n");
        return 2;
    }
    const std::size_t packets = kBodySize / kBodyBytes;

    std::vector<double> bulk, thtp, roundTrip;
    for (int round = 0; round < kRounds; ++round) {
        // The channel alone, in the direction the THTP body travels (b to a).
        auto writer = std::make_shared<BulkWriter>();
        auto channel = openChannelOnLoop(loop, b.node, a.node, aAtB, "bulk", writer);
        auto counter = a.node.delegate->lastCounter;
        if (!channel || !counter) {
            std::fprintf(stderr, "bulk channel did not open\n");
            return 2;
        }
        auto start = SteadyClock::now();
        writer->write(*channel);
        if (!loop.runUntil([&] { return counter->received >= packets; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "bulk transfer did not finish\n");
            return 2;
        }
        bulk.push_back(seconds(start));
        channel->close();

        // The same bytes as a THTP response, then an empty one: the
        // difference is what the body itself took.
        double taken[2] = { 0, 0 };
        for (int empty = 0; empty < 2; ++empty) {
            auto answered = std::make_shared<Answered>();
            auto request = ZLTHTPRequest::requestToIdentity(a.server, bAtA);
            request->setDelegate(answered);
            start = SteadyClock::now();
            request->requestWithPath("/chat/" + kChat + (empty ? "/attachments/empty.bin" : "/attachments/bench.bin"));
            if (!loop.runUntil([&] { return answered->done; }, std::chrono::seconds(60)) || answered->timedOut
                || answered->bytes != (empty ? 0 : kBodySize)) {
                std::fprintf(stderr, "THTP fetch did not finish\n");
                return 2;
            }
            taken[empty] = seconds(start);
            request.reset();
            loop.runUntil([] { return false; }, std::chrono::milliseconds(50));
        }
        thtp.push_back(taken[0]);
        roundTrip.push_back(taken[1]);
    }

    double mib = double(kBodySize) / (1024.0 * 1024.0);
    double bulkRate = mib / median(bulk);
    double thtpRate = mib / median(thtp);
    double ratio = thtpRate / bulkRate;
    // The bulk channel is open before its clock starts; a THTP fetch opens
    // its channel and waits for the answer's first chunk on the clock. That
    // part does not grow with the body, so it is shown apart as well.
    double transfer = median(thtp) - median(roundTrip);
    double transferRate = transfer > 0 ? mib / transfer : 0;
    std::printf("1 MiB between two nodes on 127.0.0.1, median of %d rounds\n", kRounds);
    std::printf("  reliable channel bulk  %8.2f MiB/s (%.1f ms)\n", bulkRate, median(bulk) * 1000);
    std::printf("  THTP GET of the body   %8.2f MiB/s (%.1f ms) = %5.1f%% of bulk  (goal >= 80%%: %s)\n", thtpRate,
        median(thtp) * 1000, ratio * 100, ratio >= 0.80 ? "met" : "MISSED");
    std::printf("  THTP GET, empty body              (%.2f ms: channel open and request round trip)\n",
        median(roundTrip) * 1000);
    std::printf("  the body alone         %8.2f MiB/s (%.1f ms) = %5.1f%% of bulk\n", transferRate, transfer * 1000,
        transferRate / bulkRate * 100);
    return 0;
}
