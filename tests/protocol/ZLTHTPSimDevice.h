/*
 * Supplies the fixtures the THTP tests share: a device assembled from a switch node, an
 * application context, an event log and canned answers, plus helpers that frame, cut, send and
 * reassemble packets without the code under test. A test creates its devices on one simulator,
 * calls connect() for the peer's identity, then issues requests or raw chunks. Traffic between
 * devices moves only while the simulator runs, so results are read from the recorders after
 * runUntil or runFor. The recorders and the event log only accumulate, so a test that runs several
 * cases compares counts before and after.
 */
#pragma once

// A simulated device for the THTP tests: a switch node with an application
// context, a THTP server over a profile the test sets, and a switch delegate
// that hands inbound "thtp" channels to that server (or, for a device
// without one, keeps them raw, half-closed, for the test to answer by hand).

#include "events/ZLAppContext.h"
#include "events/ZLEventNames.h"
#include "protocol/ZLBodySource.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPChatResponder.h"
#include "protocol/ZLTHTPProfileSource.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "protocol/ZLTHTPRoutingDelegate.h"
#include "protocol/ZLTHTPServer.h"
#include "sim/THSimSeeds.h"
#include "telehash/THSwitchSimNode.h"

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

    // The observer captures `this`, so the log must stay at one address for as long as it is
    // registered.
    explicit ZLTHTPEventLog(ZLNotificationCenter& center)
        : m_center(center)
    {
        // An event without a logger message is still logged, with an empty text, so it counts
        // whenever no particular text is asked for.
        m_token = center.addObserver("", nullptr, [this](const ZLNotification& note) {
            auto* message = note.value<std::string>(ZLEventLoggerMessage);
            entries.push_back({ note.name, note.objectClassName, message ? *message : std::string() });
        });
    }
    // Unregistering here keeps the center from calling into a destroyed log, and it means the
    // center has to outlive the log.
    ~ZLTHTPEventLog() { m_center.removeObserver(m_token); }

    // Error events whose message contains `text`.
    std::size_t errors(const std::string& text = "") const { return count(std::string(ZLErrorEvent), text); }
    std::size_t count(const std::string& name, const std::string& text) const
    {
        // find() of an empty `text` returns 0 for any message, so errors() without an argument
        // counts all error events.
        return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
            [&](const Entry& entry) { return entry.name == name && entry.message.find(text) != std::string::npos; }));
    }
    // One "class: message" line per error event, meant to be streamed into a failing expectation.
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
    // The three answers are read from public fields at call time, so a test can set them after the
    // device and its server are built.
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
        // Recorded before the chat is checked, so questions about unknown chats show up in `asked`
        // too.
        asked.push_back({ chatIdentifier, path, requesterDevice });
        if (chatIdentifier != knownChat) {
            return std::nullopt;
        }
        Answer answer;
        answer.response.json()["status"] = 200;
        // Echoing the requester lets a test check from the answer alone which hashname the server
        // passed in.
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

struct ZLTHTPSimDevice
{
    // `node`, `app` and `events` are built in that order because each needs the one before: the
    // context, then its notification center.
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
            // The server gets plain references to `profile` and `chats`, so both have to live in
            // this struct beside it.
            server->setChatResponder(&chats);
            routing->server = server.get();
        }
        node.sw().setDelegate(routing);
        // The node's recorder is the routing delegate itself, so what the node reports as recorded
        // is what the routing let through.
        node.recorder = routing;
    }
    // Unhooks before the members go: the routing delegate is shared and holds a raw server
    // pointer, which would dangle once `server` is destroyed.
    ~ZLTHTPSimDevice()
    {
        routing->server = nullptr;
        node.sw().setDelegate(nullptr);
    }

    // Member order matters. Destruction runs from the bottom up, so the server goes before the
    // profile, chats and context it refers to, and the node goes last.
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
        // Copies the packet, since the reference is only lent for the call.
        packets.push_back(packet);
        // `times` lines up with `packets` by index only if `sim` is set before the first packet
        // arrives.
        if (sim) {
            times.push_back(sim->elapsedMillis());
        }
    }
    // Returns the first match or null. The pointer leads into `packets`, so it is invalid once
    // another packet is recorded.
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

inline std::string bodyString(const ZLPacket& packet)
{
    return thString(packet.body());
}

// Bytes of a repeating pattern, so truncation and reordering show.
inline THBytes patternBytes(std::size_t size, std::uint8_t salt = 0)
{
    THBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // 31 * i alone repeats every 256 bytes; the i / 997 term shifts the pattern so blocks
        // moved by a multiple of 256 still differ. Byte 1000 with salt 0 is (31000 + 1) & 0xff =
        // 25.
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 997 + salt) & 0xff);
    }
    return bytes;
}

// Brings up a line between two devices and lets it settle.
inline std::shared_ptr<THIdentity> connect(THSimulator& sim, ZLTHTPSimDevice& from, ZLTHTPSimDevice& to)
{
    auto peer = from.node.learn(to.node);
    bool up = false;
    // The callback can report a null identity, which leaves `up` false and lets the wait run out.
    from.node.sw().openLine(peer, [&](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
    // An EXPECT, because ASSERT macros need a function returning void; a failed line is reported
    // and the test carries on.
    EXPECT_TRUE(sim.runUntil([&] { return up; }, 5000));
    sim.runFor(4000);
    return peer;
}

// A body source that counts its reads (and can be told to fail).
class ZLTHTPCountingSource : public ZLBodySource
{
public:
    explicit ZLTHTPCountingSource(std::size_t size, std::uint8_t salt = 0)
        : m_size(size)
        , m_salt(salt)
    {
    }
    std::size_t size() const override { return m_size; }
    std::optional<THBytes> read(std::size_t offset, std::size_t maxBytes) override
    {
        ++reads;
        // Tracks the size asked for, not the size returned, so an oversized request shows even at
        // the end of the data.
        largestRead = std::max(largestRead, maxBytes);
        // Only the starting offset counts: with failAt 5000, a read of 1000 at 4500 succeeds and
        // the next one at 5500 fails.
        if (failAt && offset >= *failAt) {
            return std::nullopt;
        }
        // The inner min keeps the unsigned subtraction from wrapping. With size 2500, offset 2000
        // gives at most 500 bytes, and offset 3000 gives an empty result, not a failure.
        std::size_t length = std::min(maxBytes, m_size - std::min(offset, m_size));
        THBytes bytes(length);
        for (std::size_t i = 0; i < length; ++i) {
            bytes[i] = byteAt(offset + i);
        }
        return bytes;
    }
    // Same formula as patternBytes, so equal size and salt give equal bytes.
    std::uint8_t byteAt(std::size_t i) const { return static_cast<std::uint8_t>((i * 31 + i / 997 + m_salt) & 0xff); }

    std::size_t reads = 0;
    std::size_t largestRead = 0;
    std::optional<std::size_t> failAt;

private:
    std::size_t m_size;
    std::uint8_t m_salt;
};

// The header a chunk was given by its sender: the channel's own fields left out.
inline nlohmann::json applicationHeader(const THPacket& packet)
{
    // Works on a copy; erasing a key that is absent does nothing.
    auto header = packet.json();
    for (const char* key : { "c", "seq", "ack", "miss" }) {
        header.erase(key);
    }
    return header;
}

// Reassembles raw chunks by hand: the first chunk's body, then the others',
// up to and including the first carrying `marker`.
inline std::optional<ZLPacket> reassembleRaw(const std::vector<THPacket>& chunks, const char* marker = "end")
{
    std::optional<ZLPacket> packet;
    for (const auto& chunk : chunks) {
        // A packet with neither body nor marker adds nothing to the inner bytes, and must not
        // become the first chunk.
        if (chunk.body().empty() && !chunk.json().contains(marker)) {
            continue;
        }
        if (!packet) {
            packet = ZLPacket::packetFromTHPacket(chunk);
        } else {
            packet->appendDataToInnerPacket(chunk.body());
        }
        if (THChannel::headerIsTrue(chunk.json(), marker)) {
            // Decoding waits for the marker because the inner JSON may itself run across several
            // chunks.
            if (!packet->decode()) {
                return std::nullopt;
            }
            return packet;
        }
    }
    // The marker has not come yet. Tests poll on this result until it has a value.
    return std::nullopt;
}

// Inner packet bytes built by hand: 2-byte big-endian JSON length, JSON, body.
inline THBytes innerBytes(const std::string& jsonText, const THBytes& body = {})
{
    // High byte first: 300 bytes of JSON give 0x01 0x2c. The field holds at most 65535.
    THBytes inner { static_cast<std::uint8_t>(jsonText.size() >> 8), static_cast<std::uint8_t>(jsonText.size()) };
    inner.insert(inner.end(), jsonText.begin(), jsonText.end());
    inner.insert(inner.end(), body.begin(), body.end());
    return inner;
}

// Cuts inner bytes into "thtp" chunks of 1000 by hand, "end" on the last.
inline std::vector<THPacket> rawChunks(const THBytes& inner, const std::string& type = "thtp")
{
    std::vector<THPacket> chunks;
    const char* marker = type == "thtp" ? "end" : "done";
    // The chunks.empty() test makes empty input yield one empty, marked chunk. 2000 bytes give
    // exactly two chunks, with the marker on the second and no empty third.
    for (std::size_t start = 0; start < inner.size() || chunks.empty(); start += 1000) {
        std::size_t end = std::min(start + 1000, inner.size());
        THPacket chunk(nlohmann::json { { "type", type } });
        chunk.setBody(THBytes(
            inner.begin() + static_cast<std::ptrdiff_t>(start), inner.begin() + static_cast<std::ptrdiff_t>(end)));
        if (end == inner.size()) {
            chunk.json()[marker] = true;
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Opens a plain reliable "thtp" channel (half-closed) and sends `chunks` on it.
inline std::shared_ptr<THReliableChannel> sendRaw(ZLTHTPSimDevice& from, const std::shared_ptr<THIdentity>& to,
    std::vector<THPacket> chunks, const std::shared_ptr<THRecordingChannelDelegate>& recorder)
{
    // Half-close and the delegate are set before opening, so they already apply when the first
    // reply comes.
    auto channel = std::make_shared<THReliableChannel>(to);
    channel->setHalfClose(true);
    channel->setDelegate(recorder);
    // `chunks` must not be empty: its first element travels as the packet that opens the channel,
    // and the rest follow in order. The vector is taken by value because its packets are moved
    // out.
    auto first = std::move(chunks.front());
    from.node.sw().openChannel(channel, std::move(first));
    EXPECT_EQ(channel->state(), THChannelState::Open);
    for (std::size_t i = 1; i < chunks.size(); ++i) {
        channel->sendPacket(std::move(chunks[i]));
    }
    return channel;
}
