// A THTP request answered by a peer that sends arbitrary chunks. Whatever it
// sends, the request's delegate hears exactly one answer for the path: the
// peer's response, when it is a "thtp" packet for that path, or else the
// 404 made up at the time-out.
//
// Input: a script of the responder's chunks (FuzzTHTPDevice.h).

#include "FuzzTHTPDevice.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHTPRequestDelegate.h"

#include <cstdlib>

namespace {

class CountingDelegate : public ZLTHTPRequestDelegate
{
public:
    void requestReceivedPacket(ZLTHTPRequest&, const ZLPacket& packet) override
    {
        ++answers;
        if (packet.timedOut() && packet.json().value("status", 0) != 404) {
            std::abort();
        }
        if (!packet.timedOut() && packet.json().value("path", std::string()) != "/fuzz") {
            std::abort();
        }
    }
    int answers = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    auto steps = fuzzTHTPScript(input);

    THSimulator sim(1);
    FuzzTHTPDevice requester(sim, "A", "a", 0x0a000001);
    FuzzTHTPDevice responder(sim, "B", "b", 0x0a000002);
    auto responderAtRequester = fuzzTHTPConnect(sim, requester, responder);

    auto delegate = std::make_shared<CountingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(requester.server, responderAtRequester);
    request->setDelegate(delegate);
    request->requestWithPath("/fuzz");
    if (!sim.runUntil([&] { return !responder.routing->ofType("thtp").empty(); }, 5000)) {
        std::abort();
    }
    auto inbound = responder.routing->ofType("thtp").front().channel;
    for (const auto& step : steps) {
        inbound->sendPacket(step.packet);
        sim.runFor(step.pauseMillis);
        if (delegate->answers > 1) {
            std::abort();
        }
    }
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 1000);
    if (delegate->answers != 1 || request->pendingCount() != 0) {
        std::abort();
    }
    return 0;
}
