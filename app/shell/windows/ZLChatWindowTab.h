#pragma once

#include "ZLTranscriptDelegate.h"
#include "ZLTranscriptRecord.h"
#include "ZLTypingLine.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLHTTPMetaResolverDelegate.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ZLChatAlert;
class ZLChatController;
class ZLChatSession;
class ZLChatSessionParticipant;
class ZLChatWindow;
class ZLDatabaseController;
class ZLFriendsController;
class ZLHTTPFetcher;
class ZLHTTPMetaResolver;
class ZLHeadlessChatTab;
class ZLLinkProviderTable;
class ZLNotificationCenter;
class ZLPreviewImageStore;

// One chat as a window shows it: what its transcript drew (kept, so the
// tab can move between windows or come back after closing), who is typing,
// the unread count on the tab, the input's typing notices and sending, and
// the link previews its page asks for. The session belongs to the chat
// registry's headless tab; the window registry hands this tab the session's
// calls.
class ZLChatWindowTab : public QObject, public ZLTranscriptDelegate, public ZLHTTPMetaResolverDelegate
{
    Q_OBJECT

public:
    // What every tab of a registry shares.
    struct Context
    {
        ZLChatController& chats;
        ZLFriendsController& friends;
        ZLDatabaseController* database = nullptr;
        ZLNotificationCenter& center;
        // Link previews; without a fetcher and providers the page gets none.
        ZLHTTPFetcher* fetcher = nullptr;
        const ZLLinkProviderTable* providers = nullptr;
        ZLPreviewImageStore* previewImages = nullptr;
        int typingPauseMillis = 2000;
        // Logged messages shown when a chat's tab is made.
        int historyLimit = 50;
        // Shows a saved attachment to the user (its folder in the file
        // manager); nothing when unset.
        std::function<void(const std::filesystem::path&)> showFile;
    };

    // A person shown in a group's header.
    struct Person
    {
        std::string profileHashname;
        std::string deviceHashname;
        std::string name;
    };

    ZLChatWindowTab(Context& context, const std::shared_ptr<ZLHeadlessChatTab>& headless);
    ~ZLChatWindowTab() override;

    // The chat's session (it may be replaced in the same chat), or null
    // once the chat is gone.
    std::shared_ptr<ZLChatSession> session() const;
    bool shows(const ZLHeadlessChatTab* headless) const;
    // Names this tab's transcript in its window's view.
    const std::string& key() const { return m_key; }
    ZLTranscriptRecord& transcript() { return m_transcript; }

    ZLChatWindow* window() const { return m_window; }
    void setWindow(ZLChatWindow* window) { m_window = window; }

    // What the tab bar, the title and the header show.
    QString displayName() const;
    QString windowTitle() const;
    QString label() const;
    std::size_t unreadCount() const { return m_unread; }
    bool isMultiParty() const;
    bool isProcessing() const { return m_processing; }
    bool inputEnabled() const { return m_inputEnabled; }
    QString typingText() const { return QString::fromStdString(m_typing.text()); }
    std::vector<Person> shownParticipants() const;
    // The friend of a one-to-one chat ("" when unknown or a group).
    std::string soleProfile() const;
    QString statusText() const;
    QByteArray pictureData() const;
    bool isHost() const;

    // Focus: the tab is the selected one of the active window.
    void gotFocus();
    void lostFocus();
    bool hasFocus() const { return m_hasFocus; }

    // The input's text changed: "composing" once, "paused" after a pause
    // or at once when it became empty.
    void inputChanged(bool hasText);
    bool typingTimerRunning() const { return m_typingTimer.isActive(); }
    // Sends the input; false when there is nothing or the session refused.
    bool send(const QString& text, const std::vector<ZLChatMessage::Attachment>& attachments,
        const std::vector<std::uint64_t>& sizes);

    // Adding participants (host only).
    bool addDevice(const std::string& deviceHashname);
    bool addFriend(const std::string& profileHashname);
    // A participant's "add friend": false when the person is not known.
    bool requestFriendship(const std::string& profileHashname);

    // The session's calls, from the registry.
    void sessionStarting();
    void sessionLocked();
    void sessionLeft();
    void sessionUnlocked();
    void sessionFailed();
    void sessionParticipantsUpdate();
    void sessionAlert(const ZLChatAlert& alert);
    void sessionMessage(const ZLChatMessage& message);
    void sessionMessageUpdated(
        const ZLChatMessage& message, const ZLChatSessionParticipant& participant, const std::string& state);
    void sessionMessageDelivery(
        const ZLChatMessage& message, const ZLChatSessionParticipant& recipient, const std::string& state);
    void sessionParticipantStartedTyping(const ZLChatSessionParticipant& participant);
    void sessionParticipantStoppedTyping(const ZLChatSessionParticipant& participant);
    void sessionParticipantStatus(const ZLChatSessionParticipant& participant, const std::string& state);
    void sessionAttachmentProgress(
        const ZLChatMessage& message, const std::string& name, std::size_t bytes, std::optional<std::size_t> total);
    void sessionAttachmentFailed(const ZLChatMessage& message, const std::string& name, const std::string& reason);
    void sessionAttachmentSaved(
        const ZLChatMessage& message, const std::string& name, const std::filesystem::path& file);

    // Logged messages of this chat older than what the session holds.
    void showLoggedHistory();
    // What the session holds (a tab made for a running chat).
    void showSessionMessages();

    // ZLTranscriptDelegate
    bool transcriptRequestsMetaData(const std::string& url, const std::string& messageIdentifier) override;
    void transcriptOpensAttachment(const std::string& url) override;
    // ZLHTTPMetaResolverDelegate
    void metaDataResolved(ZLHTTPMetaResolver& resolver, const std::string& json) override;
    void metaDataFailed(ZLHTTPMetaResolver& resolver, const std::string& reason) override;

signals:
    // Label, icon, title, header or unread count changed.
    void changed();
    void typingChanged();
    void inputEnabledChanged();
    // A message arrived (a closed tab comes back with it).
    void messageArrived();
    // The page of the tab: composing / paused went out.
    void typingStarted();
    void typingStopped();

private:
    void startTyping();
    void stopTyping();
    void refreshUnread();
    void drawMessage(const ZLChatMessage& message);
    std::string nameOfDevice(const std::string& deviceHashname, const std::string& profileHashname) const;
    std::string nameOf(const ZLChatSessionParticipant& participant) const;
    std::string myName() const;
    void forgetLookup(ZLHTTPMetaResolver& resolver);

    Context& m_context;
    std::weak_ptr<ZLHeadlessChatTab> m_headless;
    const ZLHeadlessChatTab* m_headlessKey;
    std::string m_key;
    ZLTranscriptRecord m_transcript;
    ZLTypingLine m_typing;
    ZLChatWindow* m_window = nullptr;
    QTimer m_typingTimer;
    bool m_typingSent = false;
    bool m_hasFocus = false;
    bool m_processing = false;
    bool m_inputEnabled = true;
    std::size_t m_unread = 0;
    // Lookups this tab started, kept by the chat's headless tab.
    std::vector<ZLHTTPMetaResolver*> m_lookups;
    // Attachments the user asked for, by message and name, and where those
    // already fetched were saved.
    std::set<std::pair<std::string, std::string>> m_requestedFiles;
    std::map<std::pair<std::string, std::string>, std::filesystem::path> m_savedFiles;
};
