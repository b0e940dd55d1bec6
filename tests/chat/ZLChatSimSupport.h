/*
 * An incoming chat channel goes from the switch to ChatRouting, on to MiniRegistry::incomingChat
 * and from there into a session, while the session reports back through the Recorder that adopt
 * gave it. The sessions reach their surroundings through the registry's service methods, which
 * lead back to the owning ChatDevice. Because these objects point at each other, the order of
 * members in ChatDevice and the steps of its destructor matter. meshUp has to run before a chat is
 * hosted, so that the devices know each other and have lines open.
 */
#pragma once

// Devices for the chat scenarios on the simulator: each a switch node with a
// THTP server and a small registry of chat sessions (what the real registry
// does with channels, parked joins and THTP requests, without storage or
// friends), a store in memory and a delegate that records what a tab would
// show.

#include "THIdentity.h"
#include "THReliableChannel.h"
#include "chat/ZLChatIdentifiers.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionDelegate.h"
#include "chat/ZLChatSessionParticipant.h"
#include "chat/ZLChatSessionServices.h"
#include "chat/ZLChatStore.h"
#include "friends/ZLFriendsController.h"
#include "protocol/ZLTHTPSimDevice.h"
#include "storage/ZLDatabaseController.h"

#include <functional>
#include <map>
#include <set>
#include <unistd.h>

namespace ZLChatTest {

// Index 0 gets a last octet of 1, index 1 gets 2 and so on; devices on one simulator need
// different indexes to have different addresses.
inline std::uint32_t chatAddress(int n)
{
    return thSimIPv4(("10.0.13." + std::to_string(n + 1)).c_str());
}

// Its three maps are keyed by the full chat identifier and are public, so that tests can look at
// what a session has stored. Lookups use operator[], so an unknown chat yields an empty list and
// leaves an empty entry behind.
class MemoryStore : public ZLChatStore
{
public:
    void saveSession(const SessionRecord& record) override { sessions[record.fullChatIdentifier] = record; }
    // Clears all three maps, so that a chat with the same identifier would not find old messages
    // or seen ids.
    void removeSession(const std::string& id) override
    {
        sessions.erase(id);
        kept.erase(id);
        seenIds.erase(id);
    }
    void addUndelivered(const std::string& id, const Undelivered& message) override { kept[id].push_back(message); }
    // Both device and message id must match, because the same message may be kept once for each
    // absent recipient.
    void removeUndelivered(const std::string& id, const std::string& device, const std::string& messageID) override
    {
        std::erase_if(
            kept[id], [&](const Undelivered& m) { return m.deviceHashname == device && m.messageID == messageID; });
    }
    // Returns a copy, so a caller can walk the list while removing entries from the store.
    std::vector<Undelivered> undelivered(const std::string& id) override { return kept[id]; }
    void addSeen(const std::string& id, const Seen& seen) override { seenIds[id].push_back(seen); }
    std::vector<Seen> seen(const std::string& id) override { return seenIds[id]; }

    std::map<std::string, SessionRecord> sessions;
    std::map<std::string, std::vector<Undelivered>> kept;
    std::map<std::string, std::vector<Seen>> seenIds;
};

// What a tab would show.
class Recorder : public ZLChatSessionDelegate
{
public:
    void sessionStarting(ZLChatSession&) override { ++starting; }
    void sessionLocked(ZLChatSession&) override { ++locks; }
    void sessionUnlocked(ZLChatSession&) override { ++unlocks; }
    void sessionFailed(ZLChatSession&) override { ++failures; }
    void sessionParticipantsUpdate(ZLChatSession&) override { }
    void sessionAlert(ZLChatSession&, const ZLChatAlert& alert) override { alerts.push_back(alert.alertText); }
    // The participant may be null; the sender is then recorded as an empty string. Id and text are
    // copied, so the record does not depend on the message object.
    void sessionMessage(ZLChatSession&, const ZLChatMessage& message) override
    {
        messages.push_back(
            { message.messageID, message.text, message.participant ? message.participant->deviceHashname : "" });
    }
    // Goes into updates, the list countState searches; delivery reports are kept apart in
    // deliveries.
    void sessionMessageUpdated(ZLChatSession&, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state) override
    {
        updates.push_back({ message.messageID, participant.deviceHashname, state });
    }
    void sessionMessageDelivery(ZLChatSession&, const ZLChatMessage& message, const ZLChatSessionParticipant& recipient,
        const std::string& state) override
    {
        deliveries.push_back({ message.messageID, recipient.deviceHashname, state });
    }
    // Start and stop go into one list with different endings, so a test can check their order as
    // well as their number.
    void sessionParticipantStartedTyping(ZLChatSession&, const ZLChatSessionParticipant& p) override
    {
        typing.push_back(p.deviceHashname + " composing");
    }
    void sessionParticipantStoppedTyping(ZLChatSession&, const ZLChatSessionParticipant& p) override
    {
        typing.push_back(p.deviceHashname + " paused");
    }
    // Stored as hashname, space, state, for example a hashname followed by " left"; tests search
    // for that exact string.
    void sessionParticipantStatus(ZLChatSession&, const ZLChatSessionParticipant& p, const std::string& state) override
    {
        statuses.push_back(p.deviceHashname + " " + state);
    }

    struct Shown
    {
        std::string id;
        std::string text;
        std::string from;
    };
    struct Update
    {
        std::string id;
        std::string device;
        std::string state;
    };
    // Counts repeats as well, so a result of 1 shows that a state was reported exactly once.
    std::size_t countState(const std::string& id, const std::string& device, const std::string& state) const
    {
        return static_cast<std::size_t>(std::count_if(updates.begin(), updates.end(),
            [&](const Update& u) { return u.id == id && u.device == device && u.state == state; }));
    }
    int starting = 0, locks = 0, unlocks = 0, failures = 0;
    std::vector<std::string> alerts;
    std::vector<Shown> messages;
    std::vector<Update> updates;
    std::vector<Update> deliveries;
    std::vector<std::string> typing;
    std::vector<std::string> statuses;
};

// Declared early because the registry refers to its device while the device contains the registry.
// The methods that need the full type are defined after ChatDevice.
struct ChatDevice;

// The registry stand-in: sessions by identifier, chat channels routed by
// "to", joins for unknown chats from non-hosts parked until the host's join.
class MiniRegistry : public ZLTHTPChatResponder, public ZLChatSessionServices
{
public:
    // Only stores the reference: the device is still being constructed at this point and its
    // server does not exist yet.
    explicit MiniRegistry(ChatDevice& device)
        : m_device(device)
    {
    }

    ZLAppContext& app() override;
    ZLTHTPServer& thtpServer() override;
    const std::string& myDeviceHashname() override;
    bool isMyDevice(const std::string& hashname) override { return hashname == myDeviceHashname(); }
    // Derived from the first 8 characters of the hashname, so the same device gets the same
    // profile id on every registry.
    std::string profileForDevice(const std::string& device) override { return "p-" + device.substr(0, 8); }
    // Does nothing, as meshUp has already opened the lines between the devices.
    void connectDevice(const std::string&) override { }
    // The set starts empty, so nobody is blocked until a test adds a hashname.
    bool isBlockedDevice(const std::string& device) override { return blocked.count(device) > 0; }
    nlohmann::json myIdCard() override { return { { "text", "Device " + myDeviceHashname().substr(0, 4) } }; }
    // Without a folder set by the test there is nowhere to keep attachments and the result is
    // empty. Otherwise each chat gets its own subfolder, created on first use and reused later.
    std::optional<std::filesystem::path> attachmentFolder(const std::string& chatIdentifier) override
    {
        if (!folder) {
            return std::nullopt;
        }
        auto path = *folder / chatIdentifier;
        std::filesystem::create_directories(path);
        return path;
    }

    // Logs the request before looking for an answer, so refused requests are counted too. A forged
    // answer takes precedence; otherwise the first session whose short or full identifier matches
    // decides, including by refusing. No matching session means no answer.
    std::optional<Answer> thtpRequest(
        const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice) override
    {
        requests.push_back({ path, requesterDevice });
        if (forgedIdAnswer) {
            if (auto forged = forgedIdAnswer(path)) {
                return forged;
            }
        }
        for (auto& session : sessions) {
            if (session->chatIdentifier() == chatIdentifier || session->fullChatIdentifier() == chatIdentifier) {
                return session->thtpRequest(path, requesterDevice);
            }
        }
        return std::nullopt;
    }

    // Participants are added before the session is established, and adopt comes before both start
    // calls, so that the recorder sees their events and find already knows the session when a
    // channel comes in.
    std::shared_ptr<ZLChatSession> hosted(const std::vector<std::string>& devices)
    {
        auto session = ZLChatSession::createHosted(*this, &store);
        for (const auto& device : devices) {
            session->addParticipant(device, true);
        }
        adopt(session);
        session->establishSession();
        session->startSession();
        return session;
    }

    // Files the recorder under the full identifier, where recorder() looks it up, and sets it as
    // delegate before the session becomes visible to find.
    void adopt(const std::shared_ptr<ZLChatSession>& session)
    {
        auto recorder = std::make_shared<Recorder>();
        recorders[session->fullChatIdentifier()] = recorder;
        session->setDelegate(recorder);
        sessions.push_back(session);
    }

    // Sends a new chat channel to its session. A join for a known chat goes straight there; for an
    // unknown chat only the host's own join creates the session, and joins from others wait in
    // parked.
    void incomingChat(const std::shared_ptr<THChannel>& channel, const THPacket& first)
    {
        // The cast is unchecked and relies on ChatRouting passing on reliable channels only.
        auto reliable = std::static_pointer_cast<THReliableChannel>(channel);
        auto to = THChannel::headerString(first.json(), "to");
        // The format check must precede the substr(9) below, which throws on a string shorter than
        // nine characters.
        if (!to || !ZLChatIdentifiers::isFullChatIdentifier(*to)) {
            ZLFriendsController::refuseChannel(channel, "blocked");
            return;
        }
        if (auto session = find(*to)) {
            session->incomingJoinRequest(reliable, first);
            return;
        }
        auto remote = channel->toIdentity()->hashname();
        // From position 9 on, the full identifier holds the host's hashname, so comparing it with
        // the remote device tells whether the host itself is calling.
        if (remote != to->substr(9)) {
            ++parkedCount;
            parked.push_back({ reliable, first, *to });
            return;
        }
        auto session = ZLChatSession::createForIdentifier(*this, &store, *to);
        // No session could be made for the identifier; joins already parked for it stay where they
        // are.
        if (!session) {
            return;
        }
        adopt(session);
        session->establishSession();
        session->startSession();
        // The host's join goes in first, ahead of the members that were waiting for it.
        session->incomingJoinRequest(reliable, first);
        // The list is moved out and cleared before the loop, because the loop puts joins for other
        // chats back into parked and must not change the list it is walking. Those joins keep
        // their order.
        auto waiting = std::move(parked);
        parked.clear();
        for (auto& join : waiting) {
            if (join.to == *to) {
                session->incomingJoinRequest(join.channel, join.first);
            } else {
                parked.push_back(join);
            }
        }
    }

    // Expects the full identifier, unlike thtpRequest, which accepts the short one too; returns
    // null if no session has it.
    std::shared_ptr<ZLChatSession> find(const std::string& full) const
    {
        for (const auto& session : sessions) {
            if (session->fullChatIdentifier() == full) {
                return session;
            }
        }
        return nullptr;
    }
    // The session must have been adopted by this registry, since the map entry is dereferenced
    // without a check.
    Recorder& recorder(const ZLChatSession& session) { return *recorders[session.fullChatIdentifier()]; }

    // Keeps the channel alive and its first packet at hand until the host's join arrives, so the
    // join can be replayed as if it had just come in.
    struct Parked
    {
        std::shared_ptr<THReliableChannel> channel;
        THPacket first;
        std::string to;
    };
    // How many THTP requests this device answered for `requester` whose
    // path ends with `suffix`.
    std::size_t requestsFrom(const std::string& requester, const std::string& suffix) const
    {
        return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(),
            [&](const auto& r) { return r.second == requester && r.first.ends_with(suffix); }));
    }

    // Sessions are given its address, so it is declared before them and is destroyed after them.
    MemoryStore store;
    // Every THTP request answered: path, requester.
    std::vector<std::pair<std::string, std::string>> requests;
    std::vector<std::shared_ptr<ZLChatSession>> sessions;
    std::map<std::string, std::shared_ptr<Recorder>> recorders;
    std::vector<Parked> parked;
    // Counts every join ever parked and does not go down when parked is emptied, so a test can
    // still tell afterwards that parking took place.
    int parkedCount = 0;
    std::set<std::string> blocked;
    std::size_t maxAttachmentBytes() override { return maxAttachment; }
    // A plain field, so a test can lower the limit instead of building huge attachments.
    std::size_t maxAttachment = kDefaultMaxAttachmentBytes;
    std::optional<std::filesystem::path> folder;
    // A hostile device's answers: when it returns one, that is served
    // instead of the session's.
    std::function<std::optional<Answer>(const std::string& path)> forgedIdAnswer;

private:
    ChatDevice& m_device;
};

// Takes reliable chat channels for the registry and leaves everything else to the base class,
// including chat channels once registry is null.
class ChatRouting : public ZLTHTPRoutingDelegate
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == "chat" && registry && kind == THChannelKind::Reliable) {
            registry->incomingChat(channel, firstPacket);
            return;
        }
        ZLTHTPRoutingDelegate::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }
    // Not owned; ChatDevice sets it and clears it again in its destructor, since the routing
    // object is shared with the switch.
    MiniRegistry* registry = nullptr;
};

// Members are initialised in the order they are declared: app needs node's context, and events
// needs app's notification center. Destruction runs the other way round, so node goes last.
struct ChatDevice
{
    ChatDevice(THSimulator& sim, const std::string& fixture, int index)
        : node(sim, fixture, fixture, chatAddress(index))
        , app(*node.context, { std::string(ZLErrorEvent), std::string(ZLWarningEvent) })
        , events(app.notificationCenter())
        , registry(*this)
    {
        node.context->defaultLogger().setFilter(3);
        // Made in the body, once app and profile exist, and connected to the registry before the
        // switch is given its delegate, so no channel can arrive ahead of the responder.
        server = std::make_unique<ZLTHTPServer>(app, profile);
        server->setChatResponder(&registry);
        routing = std::make_shared<ChatRouting>();
        routing->server = server.get();
        routing->registry = &registry;
        node.sw().setDelegate(routing);
        node.recorder = routing;
    }
    ~ChatDevice()
    {
        // Sessions go first, while the server, app and node they reach through the registry still
        // exist. The routing pointers are then cleared before the objects behind them are
        // destroyed, and the switch lets go of its delegate.
        registry.sessions.clear();
        routing->server = nullptr;
        routing->registry = nullptr;
        node.sw().setDelegate(nullptr);
    }
    std::string hashname() { return node.local->hashname(); }

    THSwitchSimNode node;
    ZLAppContext app;
    ZLTHTPEventLog events;
    ZLTHTPTestProfile profile;
    MiniRegistry registry;
    std::shared_ptr<ChatRouting> routing;
    std::unique_ptr<ZLTHTPServer> server;
};

// These three are defined here because they reach into ChatDevice, which is complete only from
// this point on.
inline ZLAppContext& MiniRegistry::app()
{
    return m_device.app;
}
inline ZLTHTPServer& MiniRegistry::thtpServer()
{
    return *m_device.server;
}
inline const std::string& MiniRegistry::myDeviceHashname()
{
    return m_device.node.local->hashname();
}

// Every device learns every other and opens a line to it.
inline void meshUp(THSimulator& sim, std::vector<ChatDevice*> devices)
{
    // Done for both directions and for all pairs first, so that the receiving side of a line
    // already knows the device that opens it.
    for (auto* from : devices) {
        for (auto* to : devices) {
            if (from != to) {
                from->node.learn(to->node);
            }
        }
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Starting at i + 1 opens one line per pair: three devices give 0-1, 0-2 and 1-2.
        for (std::size_t j = i + 1; j < devices.size(); ++j) {
            bool up = false;
            // A null identity in the callback means the line failed, so up stays false and the
            // check below reports it when the time runs out.
            devices[i]->node.sw().openLine(devices[i]->node.learn(devices[j]->node),
                [&](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
            EXPECT_TRUE(sim.runUntil([&] { return up; }, 5000));
        }
    }
    // Lets traffic still in flight after the last line settle before the test begins.
    sim.runFor(2000);
}

} // namespace ZLChatTest

namespace ZLChatTest {
// A directory for one test's attachments that lasts as long as the object.
struct TempDirForChat
{
    TempDirForChat()
    {
        // The object's address keeps directories of one process apart while they exist, and the
        // process id does so between processes running at the same time.
        path = std::filesystem::temp_directory_path()
            / ("zolan-chat-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-"
                + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
    }
    ~TempDirForChat()
    {
        // Taking the error code keeps remove_all from throwing on a file system error, which would
        // end the program if it left a destructor.
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::filesystem::path path;
};
} // namespace ZLChatTest
