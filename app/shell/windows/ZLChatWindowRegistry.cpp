#include "ZLChatWindowRegistry.h"

#include "ZLChatWindow.h"
#include "ZLRosterWindow.h"
#include "ZLTranscriptProfile.h"
#include "ZLWebTranscriptPane.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLHeadlessChatTab.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "storage/ZLDatabaseController.h"

#include <QTimer>
#include <QUrl>
#include <algorithm>

ZLChatWindowRegistry::ZLChatWindowRegistry(
    ZLController& controller, ZLTranscriptProfile& profile, Services services, QObject* parent)
    : QObject(parent)
    , m_controller(controller)
    , m_profile(profile)
    , m_services(std::move(services))
    , m_context { .chats = *controller.chatController(),
        .friends = *controller.friendsController(),
        .database = controller.databaseController(),
        .center = controller.chatController()->app().notificationCenter(),
        .fetcher = m_services.fetcher,
        .providers = m_services.providers,
        .previewImages = &controller.previewImages(),
        .typingPauseMillis = m_services.typingPauseMillis,
        // The folder, not the file: a file from someone else is never
        // opened by itself.
        .showFile = [this](const std::filesystem::path& file) {
            m_profile.openLink(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
        } }
{
    if (!m_services.paneFactory) {
        m_services.paneFactory = [this] { return std::make_unique<ZLWebTranscriptPane>(m_profile); };
    }
    m_context.chats.addObserver(this);
}

ZLChatWindowRegistry::~ZLChatWindowRegistry()
{
    m_context.chats.removeObserver(this);
    for (auto& window : m_windows) {
        delete window.data();
    }
    m_windows.clear();
}

void ZLChatWindowRegistry::connectRoster(ZLRosterWindow& roster)
{
    connect(&roster, &ZLRosterWindow::chatRequested, this,
        [this](const QString& profileHashname) { chatWithFriend(profileHashname); });
}

// Tabs ------------------------------------------------------------------------------

ZLChatWindowTab* ZLChatWindowRegistry::makeTab(const std::shared_ptr<ZLHeadlessChatTab>& headless)
{
    auto tab = std::make_unique<ZLChatWindowTab>(m_context, headless);
    connect(tab.get(), &ZLChatWindowTab::changed, this, &ZLChatWindowRegistry::tabChanged);
    ZLChatWindowTab* made = tab.get();
    connect(made, &ZLChatWindowTab::messageArrived, this, [this, made] {
        if (!made->window()) {
            bringBack(*made);
        }
    });
    m_tabs.push_back(std::move(tab));
    // A chat reopened shows its logged past, then what its session holds.
    made->showLoggedHistory();
    made->showSessionMessages();
    emit openChatsChanged();
    return made;
}

ZLChatWindowTab* ZLChatWindowRegistry::tabFor(ZLChatSession& session, bool create)
{
    auto headless = m_context.chats.tabWithFullIdentifier(session.fullChatIdentifier());
    if (!headless) {
        return nullptr;
    }
    for (const auto& tab : m_tabs) {
        if (tab->shows(headless.get())) {
            return tab.get();
        }
    }
    return create ? makeTab(headless) : nullptr;
}

ZLChatWindowTab* ZLChatWindowRegistry::tabForChat(const std::string& fullChatIdentifier) const
{
    auto headless = m_context.chats.tabWithFullIdentifier(fullChatIdentifier);
    for (const auto& tab : m_tabs) {
        if (headless && tab->shows(headless.get())) {
            return tab.get();
        }
    }
    return nullptr;
}

void ZLChatWindowRegistry::dropTab(ZLChatWindowTab* tab)
{
    auto found = std::find_if(m_tabs.begin(), m_tabs.end(), [&](const auto& kept) { return kept.get() == tab; });
    if (found == m_tabs.end()) {
        return;
    }
    // Not from inside the tab's own signal.
    (*found)->setParent(nullptr);
    auto gone = std::move(*found);
    m_tabs.erase(found);
    gone.release()->deleteLater();
    emit openChatsChanged();
}

void ZLChatWindowRegistry::tabClosed(ZLChatWindowTab* tab)
{
    auto running = tab->session();
    if (!running || !running->hasAvailableParticipants()) {
        dropTab(tab);
    }
    emit openChatsChanged();
}

void ZLChatWindowRegistry::tabChanged()
{
    const std::size_t total = unreadTotal();
    if (total != m_lastUnread) {
        m_lastUnread = total;
        emit unreadTotalChanged(total);
    }
    emit openChatsChanged();
}

// Windows -------------------------------------------------------------------------

std::vector<ZLChatWindow*> ZLChatWindowRegistry::windows() const
{
    std::vector<ZLChatWindow*> open;
    for (const auto& window : m_windows) {
        if (window) {
            open.push_back(window.data());
        }
    }
    return open;
}

ZLChatWindow& ZLChatWindowRegistry::newWindow()
{
    ZLChatTabView::Hooks hooks;
    hooks.ownDeviceHashname = m_context.friends.myDeviceHashname();
    hooks.onlineFriends = [this] {
        std::vector<std::pair<std::string, std::string>> online;
        for (const auto& person : m_context.friends.onlineFriends()) {
            online.emplace_back(person->profileHashname(), person->displayName());
        }
        return online;
    };
    auto* window = new ZLChatWindow(m_services.paneFactory(), std::move(hooks));
    connect(window, &ZLChatWindow::tabClosed, this, [this, window](ZLChatWindowTab* tab) {
        tabClosed(tab);
        if (window->tabCount() == 0) {
            windowEmptied(window);
        }
    });
    connect(window, &ZLChatWindow::tabDraggedOut, this,
        [this](ZLChatWindowTab* tab, ZLChatWindow* target, QPoint at) { moveTab(*tab, target, at); });
    connect(window, &ZLChatWindow::chatWithFriendRequested, this,
        [this](const QString& profile) { chatWithFriend(profile); });
    connect(window, &ZLChatWindow::viewFriendRequested, this, &ZLChatWindowRegistry::viewFriendRequested);
    connect(window, &ZLChatWindow::titleChanged, this, &ZLChatWindowRegistry::openChatsChanged);
    m_windows.emplace_back(window);
    return *window;
}

ZLChatWindow& ZLChatWindowRegistry::currentWindow()
{
    std::erase_if(m_windows, [](const QPointer<ZLChatWindow>& window) { return window.isNull(); });
    return m_windows.empty() ? newWindow() : *m_windows.back();
}

void ZLChatWindowRegistry::windowEmptied(ZLChatWindow* window)
{
    std::erase_if(m_windows, [&](const QPointer<ZLChatWindow>& kept) { return kept.isNull() || kept == window; });
    window->hide();
    window->deleteLater();
}

ZLChatWindow* ZLChatWindowRegistry::moveTab(ZLChatWindowTab& tab, ZLChatWindow* target, std::optional<QPoint> position)
{
    ZLChatWindow* source = tab.window();
    if (source && source == target) {
        return source;
    }
    if (!target) {
        target = &newWindow();
        if (position) {
            target->move(*position);
        }
    }
    if (source) {
        source->removeTab(tab);
    }
    target->addTab(tab, true);
    target->show();
    target->raise();
    target->activateWindow();
    if (source && source->tabCount() == 0) {
        windowEmptied(source);
    }
    emit openChatsChanged();
    return target;
}

void ZLChatWindowRegistry::showTab(ZLChatWindowTab& tab)
{
    ZLChatWindow* window = tab.window();
    if (!window) {
        window = &currentWindow();
        window->addTab(tab, true);
    }
    window->selectTab(tab);
    window->show();
    window->raise();
    window->activateWindow();
    emit openChatsChanged();
}

void ZLChatWindowRegistry::bringBack(ZLChatWindowTab& tab)
{
    ZLChatWindow& window = currentWindow();
    window.addTab(tab, false);
    if (!window.isVisible()) {
        // Shown, but the user's current window keeps the keyboard.
        window.setAttribute(Qt::WA_ShowWithoutActivating);
        window.show();
        window.setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    emit openChatsChanged();
}

// What the application asks -------------------------------------------------------------

ZLChatWindowTab* ZLChatWindowRegistry::chatWithFriend(const QString& profileHashname)
{
    auto person = m_context.friends.friendWithProfileHashname(profileHashname.toStdString());
    if (!person) {
        return nullptr;
    }
    auto session = m_context.chats.chatWithFriend(person);
    if (!session) {
        return nullptr;
    }
    ZLChatWindowTab* tab = tabFor(*session);
    if (tab) {
        showTab(*tab);
    }
    return tab;
}

bool ZLChatWindowRegistry::openChat(const QString& chatIdentifier)
{
    const std::string identifier = chatIdentifier.toStdString();
    auto session = m_context.chats.sessionWithFullIdentifier(identifier);
    if (!session) {
        session = m_context.chats.sessionWithIdentifier(identifier);
    }
    ZLChatWindowTab* tab = session ? tabFor(*session) : nullptr;
    if (!tab) {
        return false;
    }
    showTab(*tab);
    return true;
}

std::vector<ZLChatWindowTab*> ZLChatWindowRegistry::openChats() const
{
    std::vector<ZLChatWindowTab*> open;
    for (const auto& tab : m_tabs) {
        auto running = tab->session();
        if (running && running->hasAvailableParticipants()) {
            open.push_back(tab.get());
        }
    }
    return open;
}

std::size_t ZLChatWindowRegistry::unreadTotal() const
{
    return m_context.chats.unreadMessageCount();
}

// The session calls -------------------------------------------------------------------------

void ZLChatWindowRegistry::sessionStarting(ZLChatSession& session)
{
    if (auto* tab = tabFor(session)) {
        tab->sessionStarting();
    }
}

void ZLChatWindowRegistry::sessionLocked(ZLChatSession& session)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionLocked();
    }
}

void ZLChatWindowRegistry::sessionLeft(ZLChatSession& session)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionLeft();
    }
}

void ZLChatWindowRegistry::sessionUnlocked(ZLChatSession& session)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionUnlocked();
    }
    emit openChatsChanged();
}

void ZLChatWindowRegistry::sessionFailed(ZLChatSession& session)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionFailed();
    }
}

void ZLChatWindowRegistry::sessionParticipantsUpdate(ZLChatSession& session)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionParticipantsUpdate();
    }
}

void ZLChatWindowRegistry::sessionAlert(ZLChatSession& session, const ZLChatAlert& alert)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionAlert(alert);
    }
}

void ZLChatWindowRegistry::sessionMessage(ZLChatSession& session, const ZLChatMessage& message)
{
    ZLChatWindowTab* tab = tabFor(session, false);
    if (!tab) {
        // A chat whose tab was closed for good comes back; the new tab
        // draws the session's messages, this one included.
        if (tabFor(session, true)) {
            bringBack(*tabFor(session, false));
        }
        tabChanged();
        return;
    }
    tab->sessionMessage(message);
    tabChanged();
}

void ZLChatWindowRegistry::sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
    const ZLChatSessionParticipant& participant, const std::string& state)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionMessageUpdated(message, participant, state);
    }
    tabChanged();
}

void ZLChatWindowRegistry::sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
    const ZLChatSessionParticipant& recipient, const std::string& state)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionMessageDelivery(message, recipient, state);
    }
}

void ZLChatWindowRegistry::sessionParticipantStartedTyping(
    ZLChatSession& session, const ZLChatSessionParticipant& participant)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionParticipantStartedTyping(participant);
    }
}

void ZLChatWindowRegistry::sessionParticipantStoppedTyping(
    ZLChatSession& session, const ZLChatSessionParticipant& participant)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionParticipantStoppedTyping(participant);
    }
}

void ZLChatWindowRegistry::sessionParticipantStatus(
    ZLChatSession& session, const ZLChatSessionParticipant& participant, const std::string& state)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionParticipantStatus(participant, state);
    }
    emit openChatsChanged();
}

void ZLChatWindowRegistry::sessionAttachmentProgress(ZLChatSession& session, const ZLChatMessage& message,
    const std::string& name, std::size_t bytes, std::optional<std::size_t> total)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionAttachmentProgress(message, name, bytes, total);
    }
}

void ZLChatWindowRegistry::sessionAttachmentSaved(
    ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::filesystem::path& file)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionAttachmentSaved(message, name, file);
    }
}

void ZLChatWindowRegistry::sessionAttachmentFailed(
    ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::string& reason)
{
    if (auto* tab = tabFor(session, false)) {
        tab->sessionAttachmentFailed(message, name, reason);
    }
}
