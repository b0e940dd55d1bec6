#pragma once

// One simulated node with a fixture 2a identity (or any given key pairs), a
// started switch on a simulated UDP transport, and delegates that record what
// the switch and its inbound channels report. Used by the switch and line
// scenarios.

#include "THChannel.h"
#include "THFixtureKeys.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "sim/THSimScheduler.h"
#include "sim/THSimulator.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

constexpr std::uint16_t kSwitchSimPort = 42424;

// Records a channel's packets, states and errors.
class THRecordingChannelDelegate : public THChannelDelegate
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

struct THInboundChannel
{
    std::shared_ptr<THChannel> channel;
    THChannelKind kind;
    std::shared_ptr<THRecordingChannelDelegate> recorder;
};

// Takes every inbound channel over with a recorder (the first packet counts
// as its first received packet).
class THRecordingSwitchDelegate : public THSwitchDelegate
{
public:
    void thSwitchStatus(THSwitch&, THSwitchStatus status) override { statuses.push_back(status); }
    void openedLine(const std::shared_ptr<THLine>& line) override { opened.push_back(line); }
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        auto recorder = std::make_shared<THRecordingChannelDelegate>();
        recorder->packets.push_back(firstPacket);
        channel->setDelegate(recorder);
        inbound.push_back({ channel, kind, recorder });
    }

    // Inbound channels of a type, in arrival order.
    std::vector<THInboundChannel> ofType(const std::string& type) const
    {
        std::vector<THInboundChannel> found;
        for (const auto& entry : inbound) {
            if (entry.channel->type() == type) {
                found.push_back(entry);
            }
        }
        return found;
    }

    std::vector<THSwitchStatus> statuses;
    std::vector<std::shared_ptr<THLine>> opened;
    std::vector<THInboundChannel> inbound;
};

struct THSwitchSimNode
{
    // `fixture` names a 2a fixture key (A, B, S, S2, T, E); with `nat` the
    // node sits behind it at its inside `address`.
    THSwitchSimNode(THSimulator& sim, const std::string& fixture, const std::string& name, std::uint32_t address,
        THSimNat* nat = nullptr)
        : THSwitchSimNode(
            sim, { THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(fixture)) }, name, address, nat)
    {
        this->fixture = fixture;
    }

    // A node holding exactly `sets` (key pairs of any cipher sets).
    THSwitchSimNode(THSimulator& sim, const std::vector<std::shared_ptr<THCipherSet>>& sets, const std::string& name,
        std::uint32_t address, THSimNat* nat = nullptr)
        : sim(sim)
        , name(name)
        , address(address)
    {
        context = nat ? sim.makeNode(name, address, *nat) : sim.makeNode(name, address);
        local = std::make_shared<THIdentity>(*context);
        for (const auto& set : sets) {
            EXPECT_TRUE(set);
            if (set) {
                EXPECT_TRUE(local->addCipherSet(set));
            }
        }
        sw().setIdentity(local);
        recorder = std::make_shared<THRecordingSwitchDelegate>();
        sw().setDelegate(recorder);
        auto owned = std::make_shared<THIPv4Transport>(*context);
        transport = owned.get();
        EXPECT_TRUE(transport->startOnPort(kSwitchSimPort));
        sw().addTransport(owned);
        sw().start();
    }

    THSwitch& sw() { return context->defaultSwitch(); }
    THMemoryLogSink& log() { return sim.log(name); }
    THIPv4Endpoint endpoint() const { return { address, kSwitchSimPort }; }
    std::size_t schedulerTimers() { return dynamic_cast<THSimScheduler&>(context->scheduler()).pendingTimers(); }

    // Learns `other` as an application would from its description: every
    // key and, with `withPath`, its address.
    std::shared_ptr<THIdentity> learn(const THSwitchSimNode& other, bool withPath = true)
    {
        std::shared_ptr<THIdentity> identity;
        for (const auto& [csid, set] : other.local->cipherParts()) {
            std::shared_ptr<THCipherSet> key;
            if (csid == "2a") {
                key = THCipherSet2a::initWithPublicKey(set->publicKey());
            } else if (csid == "3a") {
                key = THCipherSet3a::initWithPublicKey(set->publicKey());
            }
            identity = context->identities().identityFromParts(other.local->parts(), key);
            EXPECT_TRUE(identity) << csid;
        }
        if (identity && withPath) {
            identity->addPath(std::make_shared<THIPV4Path>(transport, other.endpoint()));
        }
        return identity;
    }

    // This node's identity object for `other` (made on first use).
    std::shared_ptr<THIdentity> peer(const THSwitchSimNode& other)
    {
        return context->identities().identityFromHashname(other.local->hashname());
    }

    // A reliable channel of `type` to `to`, opened with a first packet.
    std::shared_ptr<THReliableChannel> openReliable(const std::shared_ptr<THIdentity>& to, const std::string& type,
        const std::string& body, std::shared_ptr<THRecordingChannelDelegate> channelRecorder = nullptr)
    {
        auto channel = std::make_shared<THReliableChannel>(to);
        channel->setDelegate(channelRecorder ? channelRecorder : std::make_shared<THRecordingChannelDelegate>());
        THPacket first(nlohmann::json { { "type", type } });
        first.setBody(THBytes(body.begin(), body.end()));
        sw().openChannel(channel, std::move(first));
        return channel;
    }

    THSimulator& sim;
    std::string name;
    std::string fixture;
    std::uint32_t address;
    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<THRecordingSwitchDelegate> recorder;
    THIPv4Transport* transport = nullptr;
};

inline std::string bodyText(const THPacket& packet)
{
    return std::string(packet.body().begin(), packet.body().end());
}

// Whether a datagram is an open packet (header length 1).
inline bool isOpenDatagram(const THBytes& bytes)
{
    return bytes.size() > 2 && bytes[0] == 0 && bytes[1] == 1;
}
