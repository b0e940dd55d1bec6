#pragma once

#include "ZLUserNotification.h"
#include "chat/ZLChatSessionDelegate.h"
#include "events/ZLEventSource.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class ZLAppContext;
class ZLChatController;
class ZLFriendsController;
class ZLLauncherBadge;
class ZLUserNotifier;

// Draws the user's attention: the launcher badge counts pending friend
// requests plus unread messages; friend requests and messages that arrive
// unread become user notifications (when "useNotificationCenter" is not
// "NO"); when nothing is left to see, the notifications go. Activating a
// notification opens what it is about through the callbacks the desktop
// sets.
//
// Loop thread only.
class ZLAttentionController : public ZLChatSessionDelegate
{
public:
    // What it reads; the constructor for the application fills them from
    // the friends directory, the chat registry and the settings.
    struct Services
    {
        std::function<std::size_t()> pendingFriendRequests;
        std::function<std::size_t()> unreadMessages;
        // The stored setting, or the fallback.
        std::function<std::string(const std::string& key, const std::string& fallback)> setting;
        // The name to show for a profile hashname.
        std::function<std::string(const std::string& profileHashname)> displayName;
    };

    // Null badge or notifier: that part is left out.
    ZLAttentionController(ZLAppContext& app, Services services, ZLLauncherBadge* badge, ZLUserNotifier* notifier);
    // Observes the chat registry (and stops in the destructor).
    ZLAttentionController(ZLAppContext& app, ZLFriendsController& friends, ZLChatController& chats,
        ZLLauncherBadge* badge, ZLUserNotifier* notifier);
    ~ZLAttentionController() override;

    ZLAttentionController(const ZLAttentionController&) = delete;
    ZLAttentionController& operator=(const ZLAttentionController&) = delete;

    // A friend request's notification was activated.
    void setOpenPendingRequests(std::function<void()> open) { m_openPendingRequests = std::move(open); }
    // A message notification was activated: bring that chat forward.
    void setOpenChat(std::function<void(const std::string& chatIdentifier)> open) { m_openChat = std::move(open); }

    void updateDockBadge();
    std::size_t badgeCount() const { return m_badgeCount; }
    void userNotification(
        const std::string& title, const std::string& text, std::map<std::string, std::string> userInfo);
    void clearAllUserNotifications();
    // Follows "chatIdentifier" first, then "friendRequest".
    void notificationActivated(const ZLUserNotification& notification);
    // A message from the device of `senderProfile` arrived in a chat
    // without focus.
    void messageUnread(const std::string& chatIdentifier, const std::string& senderProfile, const std::string& text);

    // ZLChatSessionDelegate: unread and read messages move the count.
    void sessionStarting(ZLChatSession&) override { }
    void sessionLocked(ZLChatSession&) override { }
    void sessionUnlocked(ZLChatSession&) override { }
    void sessionFailed(ZLChatSession&) override { updateDockBadge(); }
    void sessionParticipantsUpdate(ZLChatSession&) override { }
    void sessionAlert(ZLChatSession&, const ZLChatAlert&) override { }
    void sessionMessage(ZLChatSession&, const ZLChatMessage&) override { }
    void sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state) override;
    void sessionMessageDelivery(
        ZLChatSession&, const ZLChatMessage&, const ZLChatSessionParticipant&, const std::string&) override
    {
    }
    void sessionParticipantStartedTyping(ZLChatSession&, const ZLChatSessionParticipant&) override { }
    void sessionParticipantStoppedTyping(ZLChatSession&, const ZLChatSessionParticipant&) override { }
    void sessionParticipantStatus(ZLChatSession&, const ZLChatSessionParticipant&, const std::string&) override { }

private:
    bool notificationsWanted() const;

    ZLAppContext& m_app;
    Services m_services;
    ZLLauncherBadge* m_badge;
    ZLUserNotifier* m_notifier;
    ZLChatController* m_chats = nullptr;
    ZLEventSource m_events;
    std::uint64_t m_friendshipObserver = 0;
    std::uint64_t m_requestObserver = 0;
    std::size_t m_badgeCount = 0;
    std::function<void()> m_openPendingRequests;
    std::function<void(const std::string&)> m_openChat;
};
