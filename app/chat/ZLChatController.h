#pragma once

#include "THChannel.h"
#include "ZLChatRateLimiter.h"
#include "ZLChatSessionDelegate.h"
#include "ZLChatSessionServices.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPChatResponder.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class THPacket;
class ZLAppContext;
class ZLChatAttachmentFetcher;
class ZLChatMessagesStore;
class ZLChatSession;
class ZLDatabaseController;
class ZLFriend;
class ZLFriendsController;
class ZLHeadlessChatTab;
class ZLParkedJoins;
class ZLTHTPServer;

// The registry of chats: one tab per conversation (each holding its
// session), outgoing chats with friends, incoming "chat" channels routed to
// their session (or a new one), THTP answers for chat resources, unread
// counts, the chat history log, resumption when a friend comes back, and
// the persistence that lets chats go on after a restart. Attachments of
// received messages are fetched from their senders as they arrive and
// reported to the observers (sessionAttachmentSaved / Failed).
//
// Incoming channels. A join names its chat "C@H"; a malformed one is
// refused. A join for a chat we have goes to its session. A join for a
// chat we do not have creates the session only when it comes from the host
// H itself (and the host is not rate limited); from anybody else it is held
// unanswered for a while (a fellow member can be faster than the host's
// invitation) and handed to the session when the host's join arrives.
//
// Sessions that never established and hold no message are dropped, not
// kept as tabs. New incoming sessions are limited per device and in total.
//
// Loop thread only.
class ZLChatController : public ZLTHTPChatResponder, public ZLChatSessionServices, public ZLChatSessionDelegate
{
public:
    // A friend back online gets a fresh session this long after.
    static constexpr std::int64_t kResumeDelayMillis = 3000;

    // `database` may be null: nothing is kept and no history is logged.
    ZLChatController(ZLAppContext& app, ZLDatabaseController* database, ZLFriendsController& friends,
        ZLTHTPServer& thtpServer, ZLChatRateLimiter::Limits limits = {});
    ~ZLChatController() override;

    ZLChatController(const ZLChatController&) = delete;
    ZLChatController& operator=(const ZLChatController&) = delete;

    // Brings back every saved session and resumes it.
    void restoreSessions();
    // Closes every chat channel (shutdown); the sessions stay saved.
    void shutDown();

    // Starts a chat hosted here with every device of these friends (offline
    // ones too: messages wait for them). Nothing when none has a device.
    std::shared_ptr<ZLChatSession> chatWithFriends(const std::vector<std::shared_ptr<ZLFriend>>& friends);
    // The existing live one-to-one chat with the friend, else a new one.
    std::shared_ptr<ZLChatSession> chatWithFriend(const std::shared_ptr<ZLFriend>& friendRecord);
    // The host adds every device of the friend; false unless we host it.
    bool invite(ZLChatSession& session, const ZLFriend& friendRecord);

    // A "chat" channel a device opened (friends directory handler).
    void incomingChat(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);

    std::shared_ptr<ZLChatSession> sessionWithIdentifier(const std::string& chatIdentifier) const;
    std::shared_ptr<ZLChatSession> sessionWithFullIdentifier(const std::string& fullChatIdentifier) const;
    std::vector<std::shared_ptr<ZLChatSession>> sessions() const;
    // The tab's session takes the focus (read receipts go out).
    bool focus(const std::string& fullChatIdentifier);
    std::size_t unreadMessageCount() const;
    std::size_t parkedJoinCount() const;

    // Observers hear every session's delegate calls (not owned; remove
    // before destroying).
    void addObserver(ZLChatSessionDelegate* observer);
    void removeObserver(ZLChatSessionDelegate* observer);

    // A friend's presence changed; one that came back gets its chats
    // resumed after kResumeDelayMillis.
    void friendPresenceChanged(const std::shared_ptr<ZLFriend>& friendRecord);

    // ZLTHTPChatResponder
    std::optional<Answer> thtpRequest(
        const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice) override;

    // ZLChatSessionServices
    ZLAppContext& app() override { return m_app; }
    ZLTHTPServer& thtpServer() override { return m_thtpServer; }
    const std::string& myDeviceHashname() override;
    bool isMyDevice(const std::string& deviceHashname) override;
    std::string profileForDevice(const std::string& deviceHashname) override;
    void connectDevice(const std::string& deviceHashname) override;
    bool isBlockedDevice(const std::string& deviceHashname) override;
    nlohmann::json myIdCard() override;
    std::optional<std::filesystem::path> attachmentFolder(const std::string& chatIdentifier) override;
    // The setting kMaxAttachmentBytesKey, else the default.
    std::size_t maxAttachmentBytes() override;
    static constexpr const char* kMaxAttachmentBytesKey = "maxAttachmentBytes";

    // Fetches an attachment of a received message (files other than the
    // pictures fetched on arrival). Nothing when it was queued: progress
    // and the outcome reach the observers. Else why it cannot be.
    std::optional<std::string> fetchAttachment(
        const std::string& fullChatIdentifier, const std::string& messageID, const std::string& name);
    const ZLChatAttachmentFetcher& attachmentFetcher() const { return *m_fetcher; }
    // The tab of a chat (it owns the chat's link lookups), or null.
    std::shared_ptr<ZLHeadlessChatTab> tabWithFullIdentifier(const std::string& fullChatIdentifier) const;

    // ZLChatSessionDelegate: the registry observes every tab first.
    void sessionStarting(ZLChatSession&) override { }
    void sessionLocked(ZLChatSession&) override { }
    void sessionUnlocked(ZLChatSession&) override { }
    void sessionFailed(ZLChatSession& session) override;
    void sessionParticipantsUpdate(ZLChatSession&) override { }
    void sessionAlert(ZLChatSession&, const ZLChatAlert&) override { }
    void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) override;
    void sessionMessageUpdated(
        ZLChatSession&, const ZLChatMessage&, const ZLChatSessionParticipant&, const std::string&) override
    {
    }
    void sessionMessageDelivery(
        ZLChatSession&, const ZLChatMessage&, const ZLChatSessionParticipant&, const std::string&) override
    {
    }
    void sessionParticipantStartedTyping(ZLChatSession&, const ZLChatSessionParticipant&) override { }
    void sessionParticipantStoppedTyping(ZLChatSession&, const ZLChatSessionParticipant&) override { }
    void sessionParticipantStatus(ZLChatSession&, const ZLChatSessionParticipant&, const std::string&) override { }

private:
    std::shared_ptr<ZLHeadlessChatTab> tabFor(const ZLChatSession& session) const;
    std::shared_ptr<ZLHeadlessChatTab> addTab(const std::shared_ptr<ZLChatSession>& session);
    void startIncoming(const std::shared_ptr<THReliableChannel>& channel, const THPacket& firstPacket,
        const std::string& fullChatIdentifier, const std::string& device);
    void dropSession(const std::string& fullChatIdentifier);
    void resume(const std::string& profileHashname);
    void logHistory(ZLChatSession& session, const ZLChatMessage& message);

    ZLAppContext& m_app;
    ZLDatabaseController* m_database;
    ZLFriendsController& m_friends;
    ZLTHTPServer& m_thtpServer;
    ZLEventSource m_events;
    std::unique_ptr<ZLChatMessagesStore> m_store;
    // Received messages' attachments, fetched on arrival.
    std::unique_ptr<ZLChatAttachmentFetcher> m_fetcher;
    std::shared_ptr<ZLParkedJoins> m_parked;
    ZLChatRateLimiter m_limiter;
    // Oldest first.
    std::vector<std::shared_ptr<ZLHeadlessChatTab>> m_tabs;
    // The registry first, then the added observers.
    std::vector<ZLChatSessionDelegate*> m_observers;
    std::vector<THTimerId> m_timers;
    std::shared_ptr<bool> m_alive;
};
