#pragma once

// Two simulated devices for the THTP harnesses: fuzz nodes (3a lines, cheap
// per input) with an application context each, a THTP server on the one that
// serves, and a switch delegate that hands inbound "thtp" channels to that
// server or keeps them raw and half-closed for the harness to answer by hand.

#include "FuzzInputReader.h"
#include "FuzzSimNode.h"
#include "events/ZLAppContext.h"
#include "events/ZLEventNames.h"
#include "protocol/ZLTHTPProfileSource.h"
#include "protocol/ZLTHTPRoutingDelegate.h"
#include "protocol/ZLTHTPServer.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class FuzzTHTPProfile : public ZLTHTPProfileSource
{
public:
    nlohmann::json sharedProfile() override { return { { "profile", "p" }, { "modified", 1 } }; }
    THBytes profilePublicKey() override { return THBytes(300, 0x30); }
    THBytes thumbnail() override { return THBytes(2500, 0x89); }
};

struct FuzzTHTPDevice
{
    FuzzTHTPDevice(THSimulator& sim, const std::string& fixture, const std::string& name, std::uint32_t address)
        : node(sim, fixture, name, address)
        , app(*node.context, { std::string(ZLErrorEvent) }, { "none" })
        , server(app, profile)
    {
        node.context->defaultLogger().setFilter(4);
        routing = std::make_shared<ZLTHTPRoutingDelegate>();
        node.sw().setDelegate(routing);
        node.recorder = routing;
    }
    ~FuzzTHTPDevice()
    {
        routing->server = nullptr;
        node.sw().setDelegate(nullptr);
    }

    FuzzSimNode node;
    ZLAppContext app;
    FuzzTHTPProfile profile;
    ZLTHTPServer server;
    std::shared_ptr<ZLTHTPRoutingDelegate> routing;
};

// Brings a line up from `from` to `to`; aborts when it does not come up (the
// harness would test nothing).
inline std::shared_ptr<THIdentity> fuzzTHTPConnect(THSimulator& sim, FuzzTHTPDevice& from, FuzzTHTPDevice& to)
{
    auto peer = from.node.learn(to.node);
    bool up = false;
    from.node.sw().openLine(peer, [&](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
    if (!sim.runUntil([&] { return up; }, 5000)) {
        std::abort();
    }
    return peer;
}

// The chunks an input script makes, in sending order. Records of one op byte:
//   op % 4 == 0: a "thtp" chunk with a chunk of body ("end" when op & 0x10)
//   op % 4 == 1: a chunk with a JSON object of the input as header, and a body
//   op % 4 == 2: a whole inner packet (JSON object text, body) cut into
//                "thtp" chunks of 1000 bytes, "end" on the last
//   op % 4 == 3: a pause of (next byte) * 100 ms before the next chunk
struct FuzzTHTPStep
{
    THPacket packet;
    std::int64_t pauseMillis = 0;
};

inline std::vector<FuzzTHTPStep> fuzzTHTPScript(FuzzInputReader& input, std::size_t maxSteps = 64)
{
    std::vector<FuzzTHTPStep> steps;
    while (!input.done() && steps.size() < maxSteps) {
        std::uint8_t op = input.byte();
        switch (op % 4) {
        case 0: {
            THPacket chunk(nlohmann::json { { "type", "thtp" } });
            if (op & 0x10) {
                chunk.json()["end"] = true;
            }
            chunk.setBody(input.chunk());
            steps.push_back({ std::move(chunk), 0 });
            break;
        }
        case 1: {
            auto header = input.object();
            THPacket chunk(header ? *header : nlohmann::json::object());
            chunk.setBody(input.chunk());
            steps.push_back({ std::move(chunk), 0 });
            break;
        }
        case 2: {
            THBytes json = input.chunk();
            THBytes body = input.chunk();
            THBytes inner { static_cast<std::uint8_t>(json.size() >> 8), static_cast<std::uint8_t>(json.size()) };
            inner.insert(inner.end(), json.begin(), json.end());
            inner.insert(inner.end(), body.begin(), body.end());
            for (std::size_t start = 0; start < inner.size(); start += 1000) {
                std::size_t end = std::min(start + 1000, inner.size());
                THPacket chunk(nlohmann::json { { "type", "thtp" } });
                chunk.setBody(THBytes(inner.begin() + static_cast<std::ptrdiff_t>(start),
                    inner.begin() + static_cast<std::ptrdiff_t>(end)));
                if (end == inner.size()) {
                    chunk.json()["end"] = true;
                }
                steps.push_back({ std::move(chunk), 0 });
            }
            break;
        }
        default:
            if (!steps.empty()) {
                steps.back().pauseMillis = static_cast<std::int64_t>(input.byte()) * 100;
            }
            break;
        }
    }
    return steps;
}
