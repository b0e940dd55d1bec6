#pragma once

// Two channel ends joined by a lossy pipe in simulated time, for channel tests
// that need no switch: each node has an identity for its peer whose current
// line is a THPipeLine. The line encodes every packet (so the wire format is
// exercised), lets the test drop chosen packets, applies seeded loss,
// duplication, reordering and a bandwidth limit, and hands what arrives to
// a small router that stands in for the line's channel table: a known id
// goes to its channel, "seq" on an unknown id makes an inbound reliable
// channel, anything else is recorded as unroutable.

#include "THChannel.h"
#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "sim/THSimRandom.h"
#include "sim/THSimulator.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct THPipeConditions
{
    double loss = 0.0;
    double duplicate = 0.0;
    double reorder = 0.0;
    std::int64_t delayMillis = 10;
    std::int64_t jitterMillis = 0;
    std::int64_t reorderDelayMillis = 30;
    // Time one datagram occupies the link; 0 for unlimited bandwidth.
    std::int64_t serializeMicros = 0;
};

// Records what a channel hands to the application.
class THRecordingDelegate : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket& packet) override
    {
        packets.push_back(packet);
        return true;
    }
    void channelDidChangeStateTo(THChannel&, THChannelState state) override { states.push_back(state); }
    void channelDidFailWithError(THChannel&, const THChannelError& error) override { errors.push_back(error); }

    std::vector<THPacket> packets;
    std::vector<THChannelState> states;
    std::vector<THChannelError> errors;
};

class THPipeLine : public THLine
{
public:
    THPipeLine(THNodeContext& context, THSimulator& sim, std::uint64_t stream)
        : THLine(context)
        , m_sim(sim)
        , m_random(sim.seed(), 100 + stream)
    {
        // The pipe has no link to ping; the channels alone drive the clock.
        context.scheduler().cancelTimer(pingTimer());
    }

    // Where packets that survive the pipe go (the peer's router).
    std::function<void(const THPacket&)> deliver;
    // Returns true to drop this packet (consulted before random loss).
    std::function<bool(const nlohmann::json& header)> dropIf;
    THPipeConditions conditions;
    // Every packet handed to the line, as it went on the wire.
    std::vector<THPacket> sent;
    bool recordSent = true;
    std::size_t datagrams = 0;

    void sendPacket(const THPacket& packet, std::shared_ptr<THPath> = nullptr) override
    {
        ++datagrams;
        auto bytes = packet.encode(context().defaultLogger());
        ASSERT_TRUE(bytes.has_value());
        auto parsed = THPacket::packetData(context().defaultLogger(), *bytes);
        ASSERT_TRUE(parsed.has_value());
        if (recordSent) {
            sent.push_back(*parsed);
        }
        if (dropIf && dropIf(parsed->json())) {
            return;
        }
        std::int64_t departure = m_sim.nowMillis() * 1000;
        if (conditions.serializeMicros > 0) {
            m_linkFreeMicros = std::max(m_linkFreeMicros, departure) + conditions.serializeMicros;
            departure = m_linkFreeMicros;
        }
        if (m_random.chance(conditions.loss)) {
            return;
        }
        int copies = m_random.chance(conditions.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            std::int64_t delay = conditions.delayMillis + m_random.between(0, conditions.jitterMillis);
            if (m_random.chance(conditions.reorder)) {
                delay += conditions.reorderDelayMillis;
            }
            std::int64_t at = (departure + 999) / 1000 + delay;
            m_sim.scheduleAt(at, [target = deliver, bytes = *bytes, this]() {
                auto again = THPacket::packetData(context().defaultLogger(), bytes);
                if (again && target) {
                    target(*again);
                }
            });
        }
    }

private:
    THSimulator& m_sim;
    THSimRandom m_random;
    std::int64_t m_linkFreeMicros = 0;
};

// One side: a node, its identity for the peer, the pipe line, the router.
struct THPipeEnd
{
    THPipeEnd(THSimulator& sim, const std::string& name, std::uint32_t address, std::uint64_t stream)
    {
        context = sim.makeNode(name, address);
        peer = std::make_shared<THIdentity>(*context, name + "-peer");
        line = std::make_shared<THPipeLine>(*context, sim, stream);
        peer->setCurrentLine(line);
    }
    ~THPipeEnd()
    {
        if (peer) {
            peer->tearDown();
        }
    }

    // The line's channel lookup, reduced to what channels need.
    void route(const THPacket& packet)
    {
        auto id = THChannel::headerUnsigned(packet.json(), "c");
        if (!id) {
            unroutable.push_back(packet);
            return;
        }
        auto& channels = peer->channels();
        if (auto it = channels.find(*id); it != channels.end()) {
            auto channel = it->second;
            channel->handlePacket(packet);
            return;
        }
        if (packet.json().contains("seq") && *id % 2 == inboundParity && !packet.json().contains("end")
            && !packet.json().contains("err") && madeInbound < maxInbound) {
            auto channel = THReliableChannel::makeInbound(peer, *id);
            channels[*id] = channel;
            ++madeInbound;
            channel->setReadyHandler([this](THReliableChannel& ready, const THPacket& first) {
                readyFirstPackets.push_back(first);
                ready.setDelegate(inboundDelegate);
                readyChannels.push_back(std::static_pointer_cast<THReliableChannel>(ready.shared_from_this()));
            });
            channel->handlePacket(packet);
            return;
        }
        unroutable.push_back(packet);
    }

    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> peer;
    std::shared_ptr<THPipeLine> line;
    std::shared_ptr<THRecordingDelegate> inboundDelegate = std::make_shared<THRecordingDelegate>();
    std::vector<THPacket> readyFirstPackets;
    std::vector<std::shared_ptr<THReliableChannel>> readyChannels;
    std::vector<THPacket> unroutable;
    std::uint64_t inboundParity = 0;
    std::size_t madeInbound = 0;
    std::size_t maxInbound = 1000;
};

// Two ends joined both ways.
struct THPipePair
{
    explicit THPipePair(std::uint64_t seed)
        : sim(seed)
        , a(sim, "a", 0x0a000001, 0)
        , b(sim, "b", 0x0a000002, 1)
    {
        a.line->deliver = [this](const THPacket& packet) { b.route(packet); };
        b.line->deliver = [this](const THPacket& packet) { a.route(packet); };
        // a numbers its channels odd, b even.
        a.inboundParity = 0;
        b.inboundParity = 1;
    }
    ~THPipePair()
    {
        a.peer->tearDown();
        b.peer->tearDown();
    }

    void setConditions(const THPipeConditions& conditions)
    {
        a.line->conditions = conditions;
        b.line->conditions = conditions;
    }

    // An open outbound reliable channel from a to b with id `id`.
    std::shared_ptr<THReliableChannel> openFromA(std::uint64_t id, std::shared_ptr<THChannelDelegate> delegate)
    {
        auto channel = std::make_shared<THReliableChannel>(a.peer);
        channel->setDelegate(std::move(delegate));
        channel->setChannelId(id);
        a.peer->channels()[id] = channel;
        channel->setState(THChannelState::Open);
        return channel;
    }

    THSimulator sim;
    THPipeEnd a;
    THPipeEnd b;
};
