/*
 * Sets up both ends of a chat on one simulator and checks the member's state after the host has
 * written to it. The constructor wires the host's server to the canned answers, swaps in a switch
 * delegate that leads chat channels to the session, brings up a line and starts the session. A
 * harness then calls `openChannel()` to send the host's join, drives the simulator and calls
 * `check()`. A broken rule or a failed setup ends in `abort()`, which a fuzzer records as a crash.
 * The destructor unhooks the session before the objects it relies on go.
 */
#pragma once

// A chat between two simulated devices for the chat harnesses: `host` is
// the harness's (it opens the chat channel and writes what the input says,
// and its THTP server answers the member's roster and id requests with
// what the harness sets), `member` runs one ZLChatSession for the host's
// chat, as a registry would after the host's join.

#include "FuzzTHTPDevice.h"
#include "THReliableChannel.h"
#include "chat/ZLChatIdentifiers.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "chat/ZLChatSessionServices.h"
#include "protocol/ZLTHTPChatResponder.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

// The session's surroundings, reduced to fixed replies: one own device, no known profiles, no
// blocked devices. It keeps a reference to the device, which must outlive it.
class FuzzChatServices : public ZLChatSessionServices
{
public:
    explicit FuzzChatServices(FuzzTHTPDevice& device)
        : m_device(device)
        , m_hashname(device.node.local->hashname())
    {
    }
    ZLAppContext& app() override { return m_device.app; }
    ZLTHTPServer& thtpServer() override { return m_device.server; }
    const std::string& myDeviceHashname() override { return m_hashname; }
    bool isMyDevice(const std::string& hashname) override { return hashname == m_hashname; }
    std::string profileForDevice(const std::string&) override { return {}; }
    // Nothing to do: the world brings the line up itself before the session exists.
    void connectDevice(const std::string&) override { }
    bool isBlockedDevice(const std::string&) override { return false; }
    nlohmann::json myIdCard() override { return { { "text", "member" } }; }
    // Without a folder the session is given no place on disk for attachments.
    std::optional<std::filesystem::path> attachmentFolder(const std::string&) override { return std::nullopt; }

private:
    FuzzTHTPDevice& m_device;
    // Kept as a copy because `myDeviceHashname()` returns a reference, which needs a string that
    // lasts.
    std::string m_hashname;
};

// The host's answers to "/chat/<C>/roster" and "/chat/<C>/id/<join>".
class FuzzChatHostAnswers : public ZLTHTPChatResponder
{
public:
    std::optional<Answer> thtpRequest(const std::string&, const std::string& path, const std::string&) override
    {
        // Only the ending of the path is looked at. A path without "/roster" at its end gets the
        // id answer, whichever chat or join it names.
        const bool roster = path.ends_with("/roster");
        const auto& document = roster ? rosterAnswer : idAnswer;
        // With no document set the responder declines, and the request is not counted.
        if (!document) {
            return std::nullopt;
        }
        Answer answer;
        answer.response.json() = *document;
        // 200 is only the default: a document with {"status":404} keeps its 404. The status goes
        // into the copy, so the stored document stays as the harness set it.
        if (!answer.response.json().contains("status")) {
            answer.response.json()["status"] = 200;
        }
        // The conditional yields the counter itself, not its value, so the increment lands in the
        // chosen field.
        ++(roster ? rosterRequests : idRequests);
        return answer;
    }
    std::optional<nlohmann::json> rosterAnswer;
    std::optional<nlohmann::json> idAnswer;
    int rosterRequests = 0;
    int idRequests = 0;
};

// The member's switch delegate: chat channels go to the session.
class FuzzChatRouting : public ZLTHTPRoutingDelegate
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == ZLChatSession::kChannelType) {
            // A chat channel is passed on only if it is reliable both by class and by the reported
            // kind, and while a session is set; the cast gives null for another class.
            if (auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel);
                reliable && kind == THChannelKind::Reliable && session) {
                session->incomingJoinRequest(reliable, firstPacket);
            }
            // Also reached when the session did not take the channel: a chat channel never falls
            // through to the THTP routing below.
            return;
        }
        ZLTHTPRoutingDelegate::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }
    std::shared_ptr<ZLChatSession> session;
};

struct FuzzChatWorld
{
    static constexpr const char* kChat = "0c0ffee0";
    // Used for the join's "from", the host's roster entry and the id answer, so the three agree
    // unless the harness changes one.
    static constexpr const char* kHostJoin = "89abcdef,1000";

    FuzzChatWorld()
        : sim(1)
        , host(sim, "A", "host", 0x0a000001)
        , member(sim, "B", "member", 0x0a000002)
        , services(member)
    {
        host.routing->server = &host.server;
        host.server.setChatResponder(&answers);
        // Replaces the delegate the device made for itself. The switch, `node.recorder` and
        // `member.routing` must all move to the new one; through the last, the device's destructor
        // detaches the server from the delegate really in use.
        routing = std::make_shared<FuzzChatRouting>();
        routing->server = &member.server;
        member.routing->server = nullptr;
        member.routing = routing;
        member.node.sw().setDelegate(routing);
        member.node.recorder = routing;
        memberAtHost = fuzzTHTPConnect(sim, host, member);
        // A full identifier is the chat id, "@" and the host's hashname: "0c0ffee0@" and 64 hex
        // digits.
        full = std::string(kChat) + "@" + host.node.local->hashname();
        session = ZLChatSession::createForIdentifier(services, nullptr, full);
        if (!session) {
            std::abort();
        }
        // Set before the session starts, so that a chat channel arriving from then on finds it.
        routing->session = session;
        session->establishSession();
        session->startSession();
        // The host is listed with its join id, the member as merely invited. Both answers are
        // public fields that a harness may replace with its input.
        answers.rosterAnswer = nlohmann::json { { "*", "invited" }, { host.node.local->hashname(), kHostJoin },
            { member.node.local->hashname(), "invited" } };
        answers.idAnswer = nlohmann::json { { "id", kHostJoin }, { "at", 1 }, { "text", "host" } };
    }

    ~FuzzChatWorld()
    {
        // Null unless `openChannel()` was called.
        if (channel) {
            channel->setDelegate(nullptr);
        }
        // The delegate is also held by the member device, which is destroyed after `services`.
        // Without this reset it would keep the session alive beyond the services it was created
        // with.
        routing->session.reset();
        if (session) {
            session->abandon();
        }
        session.reset();
        routing->server = nullptr;
    }

    // The host's join on a new chat channel; `headers` replace the usual
    // ones when given.
    void openChannel(const std::optional<nlohmann::json>& headers = std::nullopt)
    {
        recorder = std::make_shared<THRecordingChannelDelegate>();
        channel = std::make_shared<THReliableChannel>(memberAtHost);
        channel->setDelegate(recorder);
        ZLPacket join;
        join.setType(ZLChatSession::kChannelType);
        // Given headers are not merged with the usual ones: {"from":"x"} makes a join without
        // "to".
        if (headers) {
            for (const auto& [key, value] : headers->items()) {
                join.headers()[key] = value;
            }
            // Written after the input's headers, so a "type" among them cannot turn the join into
            // another kind of channel that would miss the session.
            join.headers()["type"] = ZLChatSession::kChannelType;
        } else {
            join.headers()["to"] = full;
            join.headers()["from"] = kHostJoin;
        }
        join.json() = nlohmann::json::object();
        host.node.sw().openChannel(channel, join.thPacket());
    }

    // What must hold whatever the host sent: our own device is never a
    // participant, every participant is a device hashname, every message
    // has a well-formed id and a text within the limit, and nothing more
    // is unread than is held.
    void check() const
    {
        // Beyond the rules named above, this also bounds the number of participants, forbids one
        // that is both blocked and verified, and requires well-formed keys and values throughout
        // the roster.
        const auto& me = member.node.local->hashname();
        if (session->participants().size() > ZLChatSession::kMaxParticipants + 2) {
            std::abort();
        }
        for (const auto& participant : session->participants()) {
            if (participant->deviceHashname == me
                || !ZLChatIdentifiers::isDeviceHashname(participant->deviceHashname)) {
                std::abort();
            }
            if (participant->isBlocked() && participant->verified) {
                std::abort();
            }
        }
        for (const auto& message : session->messages()) {
            // The text limit counts bytes, not characters. `afterID` may be missing, but has to be
            // well formed when present.
            if (!ZLChatIdentifiers::isMessageID(message->messageID)
                || message->text.size() > ZLChatMessage::kMaxTextBytes
                || (message->afterID && !ZLChatIdentifiers::isMessageID(*message->afterID))) {
                std::abort();
            }
        }
        if (session->unreadMessageCount() > session->messages().size()) {
            std::abort();
        }
        for (const auto& [key, value] : session->roster()) {
            if (!ZLChatIdentifiers::isRosterKey(key) || !ZLChatIdentifiers::isRosterValue(value)) {
                std::abort();
            }
        }
    }

    // The order of the members matters: the devices are built on the simulator and `services` on
    // `member`, and destruction runs the other way.
    THSimulator sim;
    FuzzTHTPDevice host;
    FuzzTHTPDevice member;
    FuzzChatServices services;
    FuzzChatHostAnswers answers;
    std::shared_ptr<FuzzChatRouting> routing;
    std::shared_ptr<THIdentity> memberAtHost;
    std::string full;
    std::shared_ptr<ZLChatSession> session;
    std::shared_ptr<THReliableChannel> channel;
    std::shared_ptr<THRecordingChannelDelegate> recorder;
};
