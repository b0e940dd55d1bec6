#pragma once

#include "ZLChatWindowTab.h"
#include "ZLTranscriptPane.h"
#include "chat/ZLChatSessionDelegate.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <memory>
#include <vector>

class ZLChatWindow;
class ZLController;
class ZLHeadlessChatTab;
class ZLRosterWindow;
class ZLTranscriptProfile;

// The desktop's chat windows: a window tab for every chat the chat
// registry shows, the windows they are in, and what the application asks
// of them (a chat with a friend, a notification's chat, the Window menu's
// list, the badge's unread total). It observes the chat registry and hands
// each session's calls to that chat's tab.
//
// A closed tab is kept while its chat still has a live channel and comes
// back into a window, without being brought forward, with the chat's next
// message; a tab whose chat is gone is destroyed (a later message makes a
// new one, with the chat's logged history).
class ZLChatWindowRegistry : public QObject, public ZLChatSessionDelegate
{
    Q_OBJECT

public:
    struct Services
    {
        // Link previews (none without them).
        ZLHTTPFetcher* fetcher = nullptr;
        const ZLLinkProviderTable* providers = nullptr;
        // The windows' transcript views; by default the web view.
        ZLTranscriptPaneFactory paneFactory;
        int typingPauseMillis = 2000;
    };

    ZLChatWindowRegistry(
        ZLController& controller, ZLTranscriptProfile& profile, Services services, QObject* parent = nullptr);
    ~ZLChatWindowRegistry() override;

    // The roster's "chat" goes to chatWithFriend.
    void connectRoster(ZLRosterWindow& roster);

    // Shows the chat with a friend (the live one, else a new one) in front.
    ZLChatWindowTab* chatWithFriend(const QString& profileHashname);
    // A notification's chat (its identifier, or the full one) in front;
    // false when that chat is gone.
    bool openChat(const QString& chatIdentifier);
    // Brings the tab forward in its window (or the current one).
    void showTab(ZLChatWindowTab& tab);

    // Moves a tab into `target`, or into a new window placed at `position`
    // when null. Returns the window it is in now.
    ZLChatWindow* moveTab(ZLChatWindowTab& tab, ZLChatWindow* target, std::optional<QPoint> position = {});

    const std::vector<std::unique_ptr<ZLChatWindowTab>>& tabs() const { return m_tabs; }
    ZLChatWindowTab* tabForChat(const std::string& fullChatIdentifier) const;
    std::vector<ZLChatWindow*> windows() const;
    // The newest window, made when there is none.
    ZLChatWindow& currentWindow();
    ZLChatWindow& newWindow();
    // Open chats for the Window menu: tabs whose chat has someone to talk to.
    std::vector<ZLChatWindowTab*> openChats() const;
    std::size_t unreadTotal() const;

    // ZLChatSessionDelegate (the chat registry's observer)
    void sessionStarting(ZLChatSession& session) override;
    void sessionLocked(ZLChatSession& session) override;
    void sessionLeft(ZLChatSession& session) override;
    void sessionUnlocked(ZLChatSession& session) override;
    void sessionFailed(ZLChatSession& session) override;
    void sessionParticipantsUpdate(ZLChatSession& session) override;
    void sessionAlert(ZLChatSession& session, const ZLChatAlert& alert) override;
    void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) override;
    void sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state) override;
    void sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& recipient, const std::string& state) override;
    void sessionParticipantStartedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStoppedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStatus(
        ZLChatSession& session, const ZLChatSessionParticipant& participant, const std::string& state) override;
    void sessionAttachmentProgress(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        std::size_t bytes, std::optional<std::size_t> total) override;
    void sessionAttachmentFailed(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::string& reason) override;
    void sessionAttachmentSaved(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::filesystem::path& file) override;

signals:
    void unreadTotalChanged(std::size_t total);
    void openChatsChanged();
    void viewFriendRequested(const QString& profileHashname);

private:
    // The tab of the session's chat, made (with its history) when missing.
    ZLChatWindowTab* tabFor(ZLChatSession& session, bool create = true);
    ZLChatWindowTab* makeTab(const std::shared_ptr<ZLHeadlessChatTab>& headless);
    void tabClosed(ZLChatWindowTab* tab);
    void windowEmptied(ZLChatWindow* window);
    void dropTab(ZLChatWindowTab* tab);
    void tabChanged();
    // A tab shown nowhere enters the current window, in the background.
    void bringBack(ZLChatWindowTab& tab);

    ZLController& m_controller;
    ZLTranscriptProfile& m_profile;
    Services m_services;
    ZLChatWindowTab::Context m_context;
    std::vector<std::unique_ptr<ZLChatWindowTab>> m_tabs;
    // Oldest first.
    std::vector<QPointer<ZLChatWindow>> m_windows;
    std::size_t m_lastUnread = 0;
};
