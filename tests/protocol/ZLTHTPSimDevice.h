#pragma once

// A simulated device for the THTP tests: a switch node with an application
// context, a THTP server over a profile the test sets, and a switch delegate
// that hands inbound "thtp" channels to that server (or, for a device
// without one, keeps them raw, half-closed, for the test to answer by hand).

#include "telehash/THSwitchSimNode.h"
#include "ZLBodySource.h"
#include "ZLPacket.h"
#include "ZLTHTPChatResponder.h"
#include "ZLTHTPProfileSource.h"
#include "ZLTHTPRequest.h"
#include "ZLTHTPRequestDelegate.h"
#include "ZLTHTPServer.h"
#include "events/ZLAppContext.h"
#include "events/ZLEventNames.h"
#include "sim/THSimSeeds.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline const std::uint32_t kTHTPAddressA = thSimIPv4("10.0.7.1");
inline const std::uint32_t kTHTPAddressB = thSimIPv4("10.0.7.2");

// Every event posted on one center.
class ZLTHTPEventLog
{
public:
    struct Entry
    {
        std::string name;
        std::string className;
        std::string message;
    };

    explicit ZLTHTPEventLog(ZLNotificationCenter& center)
        : m_center(center)
    {
        m_token = center.addObserver("", nullptr, [this](const ZLNotification& note) {
            auto* message = note.value<std::string>(ZLEventLoggerMessage);
            entries.push_back({ note.name, note.objectClassName, message ? *message : std::string() });
        });
    }
    ~ZLTHTPEventLog() { m_center.removeObserver(m_token); }

    // Error events whose message contains `text`.
    std::size_t errors(const std::string& text = "") const { return count(std::string(ZLErrorEvent), text); }
    std::size_t count(const std::string& name, const std::string& text) const
    {
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.name == name && entry.message.find(text) != std::string::npos;
        }));
    }
    std::string errorTexts() const
    {
        std::string all;
        for (const auto& entry : entries) {
            if (entry.name == ZLErrorEvent) {
                all += entry.className + ": " + entry.message + "\n";
            }
        }
        return all;
    }

    std::vector<Entry> entries;

private:
    ZLNotificationCenter& m_center;
    ZLNotificationCenter::Token m_token = 0;
};

class ZLTHTPTestProfile : public ZLTHTPProfileSource
{
public:
    nlohmann::json sharedProfile() override { return profile; }
    THBytes profilePublicKey() override { return publicKey; }
    THBytes thumbnail() override { return picture; }

    nlohmann::json profile = { { "profile", "p" }, { "modified", 1700000000 }, { "devices", nlohmann::json::array() } };
    THBytes publicKey;
    THBytes picture;
};

// Answers one known chat; records what it was asked.
class ZLTHTPTestChats : public ZLTHTPChatResponder
{
public:
    std::optional<Answer> thtpRequest(
        const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice) override
    {
        asked.push_back({ chatIdentifier, path, requesterDevice });
        if (chatIdentifier != knownChat) {
            return std::nullopt;
        }
        Answer answer;
        answer.response.json()["status"] = 200;
        answer.response.json()["roster"] = nlohmann::json::array({ requesterDevice });
        answer.bodySource = bodySource;
        return answer;
    }

    struct Asked
    {
        std::string chat;
        std::string path;
        std::string requester;
    };
    std::string knownChat;
    std::shared_ptr<ZLBodySource> bodySource;
    std::vector<Asked> asked;
};

class ZLTHTPRoutingDelegate : public THRecordingSwitchDelegate
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == "thtp" && server) {
            server->incomingRequestWithTHPacket(channel, firstPacket);
            return;
        }
        if (channel->type() == "thtp" && kind == THChannelKind::Reliable) {
            std::static_pointer_cast<THReliableChannel>(channel)->setHalfClose(true);
        }
        THRecordingSwitchDelegate::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }

    ZLTHTPServer* server = nullptr;
};

struct ZLTHTPSimDevice
{
    ZLTHTPSimDevice(THSimulator& sim, const std::string& fixture, const std::string& name, std::uint32_t address,
        bool withServer = true)
        : node(sim, fixture, name, address)
        , app(*node.context, { std::string(ZLErrorEvent) })
        , events(app.notificationCenter())
    {
        node.context->defaultLogger().setFilter(3);
        routing = std::make_shared<ZLTHTPRoutingDelegate>();
        if (withServer) {
            server = std::make_unique<ZLTHTPServer>(app, profile);
            server->setChatResponder(&chats);
            routing->server = server.get();
        }
        node.sw().setDelegate(routing);
        node.recorder = routing;
    }
    ~ZLTHTPSimDevice()
    {
        routing->server = nullptr;
        node.sw().setDelegate(nullptr);
    }

    THSwitchSimNode node;
    ZLAppContext app;
    ZLTHTPEventLog events;
    ZLTHTPTestProfile profile;
    ZLTHTPTestChats chats;
    std::shared_ptr<ZLTHTPRoutingDelegate> routing;
    std::unique_ptr<ZLTHTPServer> server;
};

class ZLTHTPRecordingDelegate : public ZLTHTPRequestDelegate
{
public:
    void requestReceivedPacket(ZLTHTPRequest&, const ZLPacket& packet) override
    {
        packets.push_back(packet);
        if (sim) {
            times.push_back(sim->elapsedMillis());
        }
    }
    const ZLPacket* forPath(const std::string& path) const
    {
        for (const auto& packet : packets) {
            if (packet.json().value("path", std::string()) == path) {
                return &packet;
            }
        }
        return nullptr;
    }

    THSimulator* sim = nullptr;
    std::vector<ZLPacket> packets;
    std::vector<std::int64_t> times;
};

inline std::string bodyString(const ZLPacket& packet) { return thString(packet.body()); }

// Bytes of a repeating pattern, so truncation and reordering show.
inline THBytes patternBytes(std::size_t size, std::uint8_t salt = 0)
{
    THBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 997 + salt) & 0xff);
    }
    return bytes;
}

// Brings up a line between two devices and lets it settle.
inline std::shared_ptr<THIdentity> connect(THSimulator& sim, ZLTHTPSimDevice& from, ZLTHTPSimDevice& to)
{
    auto peer = from.node.learn(to.node);
    bool up = false;
    from.node.sw().openLine(peer, [&](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
    EXPECT_TRUE(sim.runUntil([&] { return up; }, 5000));
    sim.runFor(4000);
    return peer;
}
