#include "ZLAttentionController.h"

#include "ZLLauncherBadge.h"
#include "ZLUserNotifier.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"

ZLAttentionController::ZLAttentionController(
    ZLAppContext& app, Services services, ZLLauncherBadge* badge, ZLUserNotifier* notifier)
    : m_app(app)
    , m_services(std::move(services))
    , m_badge(badge)
    , m_notifier(notifier)
    , m_events(app.notificationCenter(), "ZLController", this)
{
    ZLNotificationCenter& center = app.notificationCenter();
    // A request accepted, declined or withdrawn changes the pending count.
    m_friendshipObserver = center.addObserver(std::string(ZLFriendsController::kFriendshipUpdateNotification), nullptr,
        [this](const ZLNotification&) { updateDockBadge(); });
    m_requestObserver = center.addObserver(
        std::string(ZLFriendsController::kFriendRequestNotification), nullptr, [this](const ZLNotification& note) {
            const auto* profile = note.value<std::string>("profileHashname");
            if (!profile) {
                m_events.warning("friendshipUpdate:", "a friend request without a profile hashname");
                return;
            }
            updateDockBadge();
            userNotification("Friend Request",
                fmt::format("{} would like to be your friend.", m_services.displayName(*profile)),
                { { "friendRequest", *profile } });
        });
    if (m_notifier) {
        m_notifier->setActivationHandler(
            [this](const ZLUserNotification& notification) { notificationActivated(notification); });
    }
}

ZLAttentionController::ZLAttentionController(ZLAppContext& app, ZLFriendsController& friends, ZLChatController& chats,
    ZLLauncherBadge* badge, ZLUserNotifier* notifier)
    : ZLAttentionController(app,
        Services {
            [&friends] { return friends.pendingFriends().size(); },
            [&chats] { return chats.unreadMessageCount(); },
            [&friends](const std::string& key, const std::string& fallback) { return friends.setting(key, fallback); },
            [&friends](const std::string& profile) {
                auto record = friends.friendWithProfileHashname(profile);
                return record ? record->displayName() : profile;
            },
        },
        badge, notifier)
{
    m_chats = &chats;
    chats.addObserver(this);
}

ZLAttentionController::~ZLAttentionController()
{
    if (m_chats) {
        m_chats->removeObserver(this);
    }
    if (m_notifier) {
        m_notifier->setActivationHandler({});
    }
    m_app.notificationCenter().removeObserver(m_friendshipObserver);
    m_app.notificationCenter().removeObserver(m_requestObserver);
}

bool ZLAttentionController::notificationsWanted() const
{
    return m_notifier && m_services.setting("useNotificationCenter", "YES") == "YES";
}

void ZLAttentionController::updateDockBadge()
{
    m_events.methodCall("updateDockBadge");
    m_badgeCount = m_services.pendingFriendRequests() + m_services.unreadMessages();
    if (m_badge) {
        m_badge->setCount(m_badgeCount, m_services.setting("bounceContinuously", "NO") == "YES");
    }
    if (m_badgeCount == 0) {
        clearAllUserNotifications();
    }
}

void ZLAttentionController::userNotification(
    const std::string& title, const std::string& text, std::map<std::string, std::string> userInfo)
{
    m_events.methodCall("userNotification:informativeText:userInfo:");
    if (!notificationsWanted()) {
        return;
    }
    m_notifier->post({ title, text, std::move(userInfo) });
}

void ZLAttentionController::clearAllUserNotifications()
{
    m_events.methodCall("clearAllUserNotifications");
    if (notificationsWanted()) {
        m_notifier->closeAll();
    }
}

void ZLAttentionController::notificationActivated(const ZLUserNotification& notification)
{
    m_events.methodCall("userNotificationCenter:didActivateNotification:");
    if (auto chat = notification.userInfo.find("chatIdentifier"); chat != notification.userInfo.end()) {
        if (m_openChat) {
            m_openChat(chat->second);
        }
    } else if (notification.userInfo.count("friendRequest") && m_openPendingRequests) {
        m_openPendingRequests();
    }
}

void ZLAttentionController::messageUnread(
    const std::string& chatIdentifier, const std::string& senderProfile, const std::string& text)
{
    updateDockBadge();
    userNotification(fmt::format("Message from {}", m_services.displayName(senderProfile)), text,
        { { "chatIdentifier", chatIdentifier } });
}

void ZLAttentionController::sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
    const ZLChatSessionParticipant& participant, const std::string& state)
{
    if (!participant.isMe()) {
        return;
    }
    if (state == "unread") {
        messageUnread(session.chatIdentifier(),
            message.participant ? message.participant->profileHashname : std::string(), message.text);
    } else if (state == "read") {
        updateDockBadge();
    }
}
