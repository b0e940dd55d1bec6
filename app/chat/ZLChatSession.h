#pragma once

#include "THChannel.h"
#include "ZLChatAlert.h"
#include "ZLChatIdChain.h"
#include "ZLChatMessage.h"
#include "ZLChatRoster.h"
#include "ZLChatStore.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPChatResponder.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class THReliableChannel;
class ZLChatSessionDelegate;
class ZLChatSessionParticipant;
class ZLChatSessionServices;
class ZLPacketQueue;
class ZLTHTPRequest;

// One conversation: its host (the device that started it, whose hashname is
// part of the identifier "C@H"), the roster the host keeps, the chat
// channels to every other member device, and the messages, typing notices
// and receipts on them.
//
// How the registry uses a session
// -------------------------------
// Outgoing (a chat hosted here): createHosted(), then addParticipant() for
// each invited device (verified), setDelegate(), establishSession() (opens a
// "chat" channel with our join to each), startSession().
//
// Incoming (a join for a chat we do not have): the first packet of a new
// "chat" channel carries "to". When ZLChatIdentifiers::isFullChatIdentifier
// ("to") fails, refuse the channel. When the channel's remote device is the
// host named in "to", createForIdentifier(), setDelegate(),
// establishSession(), startSession(), then incomingJoinRequest(channel,
// firstPacket). A join from any other device for a chat we do not have is
// held unanswered (up to kParkedJoinMillis) and handed to
// incomingJoinRequest() once the host's join has created the session; the
// session itself holds joins it cannot judge yet until the roster arrives.
// A join for a chat we have goes to that session's incomingJoinRequest().
//
// THTP: the registry answers "/chat/<C>/..." by finding the session whose
// chatIdentifier() is C and returning its thtpRequest(path, requester); the
// session answers only members (nothing: 404).
//
// Restart: restore() with what the store saved, then setDelegate() and
// resume(). Friend return (a participant's device is reachable again):
// resume() reopens chat channels to participants that have none; messages
// kept for a device are resent when its channel is back.
//
// Glare: when both sides resumed the same conversation at once with
// sessions of their own, keep the one hosted by the lower device hashname
// (preferredHost()) and abandon() the other, provided it is not established
// and holds no message (isEstablished(), messages()).
//
// Dropping: a session that failed to establish and holds no message is
// abandon()ed by the registry; leave() ends the user's part in a chat.
//
// Everything runs on the loop thread. Message text never goes into events.
class ZLChatSession : public THChannelDelegate,
                      public ZLTHTPRequestDelegate,
                      public std::enable_shared_from_this<ZLChatSession>
{
public:
    static constexpr const char* kChannelType = "chat";
    static constexpr std::int64_t kEstablishmentMillis = 5000;
    // The tab sends "paused" this long after the last keystroke.
    static constexpr std::int64_t kTypingPauseMillis = 2000;
    // A "composing" shown this long without a new one is cleared.
    static constexpr std::int64_t kTypingExpiryMillis = 30000;
    // How long the registry holds a join for a chat it does not have yet.
    static constexpr std::int64_t kParkedJoinMillis = 10000;
    // Joins a session holds unjudged at once (more are refused).
    static constexpr std::size_t kMaxHeldJoins = 32;
    // Participants a session takes at most (roster entries beyond are
    // refused as a whole roster).
    static constexpr std::size_t kMaxParticipants = 256;
    // Replaced but still open channels kept per device (older ones close).
    static constexpr std::size_t kMaxReplacedChannels = 2;

    // Per-device delivery states of own messages.
    static constexpr const char* kSent = "sent";
    static constexpr const char* kWaiting = "waiting";
    static constexpr const char* kDelivered = "delivered";
    static constexpr const char* kError = "error";

    // A new chat hosted here (identifier drawn, join id = first chain id).
    static std::shared_ptr<ZLChatSession> createHosted(ZLChatSessionServices& services, ZLChatStore* store);
    // A chat hosted elsewhere, named by a full identifier from a join;
    // nothing when the identifier is malformed or names this device as host.
    static std::shared_ptr<ZLChatSession> createForIdentifier(
        ZLChatSessionServices& services, ZLChatStore* store, const std::string& fullChatIdentifier);
    // A session as the store saved it, with its undelivered messages and
    // seen ids; nothing when the record is not usable.
    static std::shared_ptr<ZLChatSession> restore(
        ZLChatSessionServices& services, ZLChatStore* store, const ZLChatStore::SessionRecord& record);

    // The host whose session survives a resumption glare.
    static const std::string& preferredHost(const std::string& hostA, const std::string& hostB);

    ~ZLChatSession() override;
    ZLChatSession(const ZLChatSession&) = delete;
    ZLChatSession& operator=(const ZLChatSession&) = delete;

    void setDelegate(std::weak_ptr<ZLChatSessionDelegate> delegate) { m_delegate = std::move(delegate); }

    // Identity ------------------------------------------------------------------
    const std::string& hostHashname() const { return m_hostHashname; }
    const std::string& chatIdentifier() const { return m_chatIdentifier; }
    const std::string& fullChatIdentifier() const { return m_fullChatIdentifier; }
    bool isHost() const;
    bool isOpen() const { return m_isOpen; }
    const std::string& joinID() const { return m_joinID; }
    std::uint64_t joinedAt() const { return m_joinedAt; }
    const ZLChatIdChain& chain() const { return m_chain; }

    // Membership ----------------------------------------------------------------
    // The roster as this device sees it; its digest.
    ZLChatRoster::Entries roster() const;
    std::string rosterHash() const { return ZLChatRoster::digest(roster()); }
    const std::optional<std::string>& currentRosterHash() const { return m_currentRosterHash; }
    // Adds a device (host: an invitation, verified). False for our own
    // devices, a malformed hashname or one already present.
    bool addParticipant(const std::string& deviceHashname, bool verified);
    const std::vector<std::shared_ptr<ZLChatSessionParticipant>>& participants() const { return m_participants; }
    std::shared_ptr<ZLChatSessionParticipant> participantWithDeviceHashname(const std::string& hashname) const;
    const std::shared_ptr<ZLChatSessionParticipant>& myParticipant() const { return m_myParticipant; }
    std::size_t uniqueParticipantCount();
    bool hasSingleParticipantDeviceHashname(const std::string& hashname) const;
    bool hasSingleParticipantProfile(const std::string& profileHashname);
    bool hasAvailableParticipants() const;
    bool isMultiParty() const { return m_isMultiParty; }
    // A join was exchanged with at least one participant.
    bool isEstablished() const { return m_established; }
    // Whether a device may read this chat's resources: the host, devices
    // on the roster and devices with an open chat channel of this session.
    bool isMember(const std::string& deviceHashname) const;
    // Joins held until the roster can judge them.
    std::size_t heldJoinCount() const { return m_heldJoins.size(); }

    // Life cycle -----------------------------------------------------------------
    // Locks input and tells the delegate the chat is starting.
    void startSession();
    // Sends joins and join responses to every participant that needs one.
    void establishSession();
    // A join (first packet of a chat channel, or a packet on one). Channels
    // of this session must be chat channels to the join's sender.
    void incomingJoinRequest(const std::shared_ptr<THReliableChannel>& channel, const THPacket& packet);
    // Reopens channels to verified participants without one (restart,
    // friend return).
    void resume();
    // The user leaves: every channel is closed, input locked.
    void leave();
    // Dropped by the registry: channels closed, timers stopped, the store
    // forgets it; nothing is reported.
    void abandon();
    bool locked() const { return m_locked; }
    const std::optional<ZLChatAlert>& alert() const { return m_alert; }

    // Messages --------------------------------------------------------------------
    // Sends a message to every participant (kept for devices that cannot
    // get it now). Returns its id; nothing when the text is too long or the
    // chat is locked.
    std::optional<std::string> sendMessage(
        const std::string& text, const std::vector<ZLChatMessage::Attachment>& attachments = {});
    void startedTyping();
    void stoppedTyping();
    // The tab became visible and key: everything read, read receipts sent.
    void gotFocus();
    void lostFocus() { m_hasFocus = false; }
    bool hasFocus() const { return m_hasFocus; }
    std::size_t unreadMessageCount() const;
    // The transcript in arrival order.
    const std::vector<std::shared_ptr<ZLChatMessage>>& messages() const { return m_messageOrder; }
    std::shared_ptr<ZLChatMessage> messageWithID(const std::string& messageID) const;
    // Own messages: device -> delivery state.
    std::map<std::string, std::string> deliveryStates(const std::string& messageID) const;
    // Names of attachments this session wrote.
    const std::vector<std::string>& attachments() const { return m_attachments; }

    // THTP --------------------------------------------------------------------------
    // The answer to a request for `path` ("/chat/<C>/...") by a device;
    // nothing (404) for non-members and unknown resources.
    std::optional<ZLTHTPChatResponder::Answer> thtpRequest(const std::string& path, const std::string& requesterDevice);
    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override;

    // THChannelDelegate (through a weak forwarder on each channel).
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    struct HeldJoin
    {
        std::shared_ptr<THReliableChannel> channel;
        std::string deviceHashname;
        std::string joinID;
        std::optional<std::string> roster;
    };
    enum class RequestKind
    {
        Roster,
        Identity,
    };
    struct ReplacedChannel
    {
        std::string deviceHashname;
        std::shared_ptr<THReliableChannel> channel;
    };
    struct PendingRequest
    {
        std::shared_ptr<ZLTHTPRequest> request;
        RequestKind kind;
        std::string deviceHashname;
    };
    struct OwnDelivery
    {
        // device -> state
        std::map<std::string, std::string> states;
    };

    ZLChatSession(ZLChatSessionServices& services, ZLChatStore* store);
    void initChain();

    // Membership.
    void judgeJoin(const std::shared_ptr<THReliableChannel>& channel, const std::string& device,
        const std::string& joinID, const std::optional<std::string>& rosterHash, bool heldBefore);
    void acceptJoiner(
        const std::shared_ptr<THReliableChannel>& channel, const std::string& device, const std::string& joinID);
    void refuse(THReliableChannel& channel, const std::string& device);
    void holdJoin(const std::shared_ptr<THReliableChannel>& channel, const std::string& device,
        const std::string& joinID, const std::optional<std::string>& rosterHash);
    void judgeHeldJoins();
    void keepReplaced(const std::string& device, const std::shared_ptr<THReliableChannel>& channel);
    void closeReplacedChannels();
    void attachChannel(ZLChatSessionParticipant& participant, const std::shared_ptr<THReliableChannel>& channel);
    void openChannel(ZLChatSessionParticipant& participant, const THPacket& join);
    void requestFrom(const std::string& device, const std::string& path, RequestKind kind);
    void applyRoster(const std::string& device, const ZLPacket& packet);
    void applyIdentity(const std::string& device, const ZLPacket& packet);
    void sessionTimeout();
    void channelGone(THChannel& channel, const std::string& how);
    void hostLeft(ZLChatSessionParticipant& host);
    ZLPacket joinPacket(bool response) const;
    void notifyParticipants();
    void lock(const std::string& alertText);
    void save();

    // Messages.
    void handleChatPacket(THReliableChannel& channel, const ZLPacket& packet);
    void handleMessage(THReliableChannel& channel, ZLChatSessionParticipant& sender, const ZLPacket& packet);
    void handleState(ZLChatSessionParticipant& sender, const ZLPacket& packet);
    void sendReceipt(THReliableChannel& channel, const std::string& messageID, const char* text);
    void sendTyping(const char* text);
    void sendOn(THReliableChannel& channel, const ZLPacket& packet);
    void setDelivery(const ZLChatMessage& message, ZLChatSessionParticipant& recipient, const std::string& state);
    void resendTo(ZLChatSessionParticipant& participant);
    void clearTyping(ZLChatSessionParticipant& participant);
    void storeMessage(const std::shared_ptr<ZLChatMessage>& message);
    std::vector<std::string> writeAttachments(const std::vector<ZLChatMessage::Attachment>& attachments);
    ZLChatSessionParticipant* participantForChannel(const THChannel& channel) const;
    ZLPacketQueue& queueFor(THChannel& channel);
    std::uint64_t now() const;

    ZLChatSessionServices& m_services;
    ZLChatStore* m_store;
    ZLEventSource m_events;
    std::weak_ptr<ZLChatSessionDelegate> m_delegate;

    std::string m_hostHashname;
    std::string m_chatIdentifier;
    std::string m_fullChatIdentifier;
    bool m_isOpen = false;
    std::string m_joinID;
    std::uint64_t m_joinedAt = 0;
    ZLChatIdChain m_chain;
    std::shared_ptr<ZLChatSessionParticipant> m_myParticipant;
    std::vector<std::shared_ptr<ZLChatSessionParticipant>> m_participants;
    std::size_t m_uniqueParticipants = 0;
    std::optional<std::string> m_currentRosterHash;
    std::vector<PendingRequest> m_requests;
    std::vector<std::string> m_attachments;
    // One reassembly queue per channel: ids repeat across peers.
    std::map<const THChannel*, std::unique_ptr<ZLPacketQueue>> m_queues;
    // Joins (with their channels) waiting for the roster to judge them.
    std::vector<HeldJoin> m_heldJoins;
    // Live channels a newer join of the same device replaced.
    std::vector<ReplacedChannel> m_replacedChannels;
    std::vector<std::shared_ptr<ZLChatMessage>> m_messageOrder;
    std::map<std::string, std::shared_ptr<ZLChatMessage>> m_messages;
    std::map<std::string, OwnDelivery> m_deliveries;
    // device -> own messages it has not acknowledged, in sending order.
    std::map<std::string, std::vector<std::string>> m_undelivered;
    // Message ids received, by sender device.
    std::map<std::string, std::string> m_seenSender;
    std::optional<ZLChatAlert> m_alert;
    THTimerId m_establishmentTimer = THNoTimer;
    bool m_locked = false;
    bool m_hasFocus = false;
    bool m_isMultiParty = false;
    bool m_established = false;
    bool m_abandoned = false;
};
