/*
 * Builds the application's objects from the bottom up and takes them down from the top. start()
 * makes the contexts, then the keychain and the controller, then the roster, tray, chat windows
 * and desktop services, each handed references or raw pointers to earlier ones. m_started is the
 * gate between the phases: until it is set, activate() only queues URLs and the extra windows
 * refuse to open. On the way out, goOffline() does its work once, whether reached from quit() or
 * from the session ending. shutDown() serves a failed start as well as the destructor, so it copes
 * with members that were never made.
 */
#include "ZLDesktopApplication.h"

#include "THNodeContext.h"
#include "THQtRuntime.h"
#include "ZLApplicationIcon.h"
#include "ZLChatHistoryWindow.h"
#include "ZLChatWindowRegistry.h"
#include "ZLCurlHTTPFetcher.h"
#include "ZLDBusIdleSource.h"
#include "ZLDBusScreenSaverSource.h"
#include "ZLDBusUserNotifier.h"
#include "ZLDebugWindow.h"
#include "ZLDesktopBadge.h"
#include "ZLDialogPrompt.h"
#include "ZLLogindSleepSource.h"
#include "ZLManageSeedsWindow.h"
#include "ZLMulticastSocket.h"
#include "ZLPreferencesWindow.h"
#include "ZLRosterWindow.h"
#include "ZLSeedGroupDialog.h"
#include "ZLTranscriptProfile.h"
#include "ZLTrayIcon.h"
#include "ZLUnityLauncherBadge.h"
#include "ZLWindowMenu.h"
#include "ZLX11IdleSource.h"
#include "chat/ZLLinkProviderTable.h"
#include "events/ZLAppContext.h"
#include "events/ZLEventSource.h"
#include "runtime/THNetwork.h"
#include "shell/ZLAttentionController.h"
#include "shell/ZLAutostartEntry.h"
#include "shell/ZLController.h"
#include "shell/ZLDebugLogBook.h"
#include "shell/ZLPresenceMonitor.h"
#include "storage/ZLDataFolder.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLLibsecretStore.h"
#include "storage/ZLRSAKeyPairGenerator.h"
#include "storage/ZLUserAccount.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenuBar>
#include <QThread>
#include <QTimer>
#include <utility>

namespace fs = std::filesystem;

ZLDesktopApplication::ZLDesktopApplication(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

ZLDesktopApplication::~ZLDesktopApplication()
{
    // Leaving this to the members' own destruction would get the order wrong: m_debugLog is
    // declared after m_app and would go first, while m_app still holds pointers to it. After an
    // explicit shutDown() this second run finds only empty pointers.
    shutDown();
}

namespace {

// A resource of the install, else of the source tree (a build run from its
// tree).
fs::path resourcePath(const fs::path& relative)
{
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // falls through to the source tree.
    std::error_code ignored;
    const fs::path installed = fs::path(ZOLAN_INSTALLED_RESOURCES) / relative;
    if (fs::exists(installed, ignored)) {
        return installed;
    }
    // Returned without a check that it exists; the reader of the file has to cope with a missing
    // one.
    return fs::path(ZOLAN_SOURCE_RESOURCES) / relative;
}

} // namespace

fs::path ZLDesktopApplication::seedsFolder() const
{
    // A folder given in the options wins outright, with no fallback when it does not exist.
    if (!m_options.seedsFolder.empty()) {
        return m_options.seedsFolder;
    }
    return resourcePath("seeds");
}

bool ZLDesktopApplication::start(std::string& error)
{
    // A relative folder is fixed against the current directory now, so a later change of directory
    // cannot move the data. Only defaultBase() can leave this empty.
    fs::path base = m_options.dataBase.empty() ? ZLDataFolder::defaultBase() : fs::absolute(m_options.dataBase);
    if (base.empty()) {
        error = "There is no folder for the application's data: set XDG_DATA_HOME or HOME.";
        return false;
    }
    ZLController::Options options;
    options.database.dataBase = base;
    options.database.seedsFolder = seedsFolder();
    options.database.account = ZLUserAccount::current();
    options.database.askCheckForUpdates = false;
    // "Yes" to the first-start question writes the autostart entry.
    options.database.setOpensAtLogin
        = ZLAutostartEntry::settingHook(QCoreApplication::applicationFilePath().toStdString());
    options.selectSeedGroup = m_options.selectSeedGroup;
    // Parsed before any member is made, so a bad address can return plainly; the failure further
    // down has to call shutDown().
    if (m_options.bindAddress) {
        std::uint32_t address = 0;
        if (!thParseIPv4(*m_options.bindAddress, address)) {
            error = "Not an IPv4 address: " + *m_options.bindAddress;
            return false;
        }
        options.bindAddress = address;
        options.ownAddresses = { *m_options.bindAddress };
    }

    // The node comes first because the log's clock, the key generator's random source and the
    // fetcher's scheduler are all taken from it.
    m_node = std::make_unique<THNodeContext>(THQtRuntime::make("zolan", true));
    m_app = std::make_unique<ZLAppContext>(*m_node);
    m_debugLog = std::make_unique<ZLDebugLogBook>(m_node->clock());
    // Attached before the controller exists, so what is logged while it starts reaches the book
    // too.
    m_app->eventLogger().setDebugController(m_debugLog.get());
    m_app->setPacketLogListener(m_debugLog.get());
    // A store from the options is borrowed: it must outlive this object, and m_ownSecrets stays
    // null. The key generator below follows the same rule.
    ZLSecretStore* secrets = m_options.secretStore;
    if (!secrets) {
        m_ownSecrets = std::make_unique<ZLLibsecretStore>();
        secrets = m_ownSecrets.get();
    }
    ZLKeyPairGenerator* keyGenerator = m_options.keyGenerator;
    if (!keyGenerator) {
        m_keyGenerator = std::make_unique<ZLRSAKeyPairGenerator>(m_node->random());
        keyGenerator = m_keyGenerator.get();
    }
    m_keychain = std::make_unique<ZLKeychainController>(*m_app, *secrets, *keyGenerator);
    m_prompt = std::make_unique<ZLDialogPrompt>();
    m_chooser = std::make_unique<ZLSeedGroupDialog>();
    m_controller = std::make_unique<ZLController>(*m_app, *m_keychain, *keyGenerator, *m_prompt, *m_chooser, options);
    if (!m_controller->start()) {
        // The message is copied out before shutDown() destroys the controller that holds it.
        error = m_controller->failureMessage();
        shutDown();
        return false;
    }

    m_controller->enableLocalDiscovery([] { return std::make_unique<ZLMulticastSocket>(); });
    m_roster = std::make_unique<ZLRosterWindow>(*m_controller);
    m_roster->setWindowIcon(ZLApplicationIcon::icon());
    m_roster->installEventFilter(this);
    // Boxes asked before this point have no parent window. The prompt keeps a QPointer, which
    // empties itself when the roster is destroyed first.
    m_prompt->setParent(m_roster.get());
    m_tray = std::make_unique<ZLTrayIcon>(ZLApplicationIcon::icon());
    // The empty URL means "come to the front" and nothing more.
    connect(m_tray.get(), &ZLTrayIcon::showRosterRequested, this, [this] { activate(QString()); });
    connect(m_tray.get(), &ZLTrayIcon::quitRequested, this, &ZLDesktopApplication::quit);
    m_tray->show();
    connect(m_roster.get(), &ZLRosterWindow::preferencesRequested, this, &ZLDesktopApplication::showPreferences);
    connect(m_roster.get(), &ZLRosterWindow::quitRequested, this, &ZLDesktopApplication::quit);
    connect(m_roster.get(), &ZLRosterWindow::chatHistoryRequested, this, &ZLDesktopApplication::showChatHistory);
    connect(m_roster.get(), &ZLRosterWindow::debugWindowRequested, this, &ZLDesktopApplication::showDebugWindow);
    // The order matters: startDesktopServices() connects to m_chatWindows and hands m_tray to the
    // badge, so both must exist by then.
    startChatWindows();
    startDesktopServices();
    // The session is ending: the session manager may not wait for a clean
    // quit, so friends hear "offline" now.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [this] { goOffline(); });
    // A quit that did not come through quit() (the session manager's, or
    // the last window's) still says "offline" first.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ZLDesktopApplication::flushBeforeExit);
    m_roster->show();
    m_started = true;

    // m_started is already true, so activate() handles each URL here instead of queueing it again.
    // The member is emptied before the loop, which walks its own list.
    const QStringList pending = std::exchange(m_pendingURLs, {});
    for (const QString& url : pending) {
        activate(url);
    }
    return true;
}

void ZLDesktopApplication::startDesktopServices()
{
    // Made before m_idle, which is given a raw pointer to it.
    m_x11Idle = std::make_unique<ZLX11IdleSource>();
    m_idle = std::make_unique<ZLDBusIdleSource>(QDBusConnection::sessionBus(), m_x11Idle.get());
    m_screenSaver = std::make_unique<ZLDBusScreenSaverSource>();
    m_sleep = std::make_unique<ZLLogindSleepSource>();
    m_presence = std::make_unique<ZLPresenceMonitor>(
        *m_app, *m_controller, ZLPresenceMonitor::Sources { m_idle.get(), m_screenSaver.get(), m_sleep.get() });

    m_launcherBadge = std::make_unique<ZLUnityLauncherBadge>();
    m_badge = std::make_unique<ZLDesktopBadge>(m_launcherBadge.get(), m_tray.get());
    m_notifier = std::make_unique<ZLDBusUserNotifier>();
    // Both controllers are dereferenced unchecked, so this may run only once m_controller->start()
    // has succeeded.
    m_attention = std::make_unique<ZLAttentionController>(
        *m_app, *m_controller->friendsController(), *m_controller->chatController(), m_badge.get(), m_notifier.get());
    m_attention->setOpenPendingRequests([this] {
        // The roster is shown and restored first, so the requests window does not open over a
        // hidden or minimized one.
        activate(QString());
        m_roster->showPendingFriendsWindow();
    });
    // A message's notification opens its chat; one whose chat is gone
    // brings the application forward.
    m_attention->setOpenChat([this](const std::string& chatIdentifier) {
        if (!m_chatWindows || !m_chatWindows->openChat(QString::fromStdString(chatIdentifier))) {
            activate(QString());
        }
    });
    connect(m_chatWindows.get(), &ZLChatWindowRegistry::unreadTotalChanged, this, [this] {
        // shutDown() resets m_attention before the chat windows, so a signal sent while those go
        // finds a null pointer here.
        if (m_attention) {
            m_attention->updateDockBadge();
        }
    });
    // The signal above tells only of later changes; this call sets the count the session begins
    // with.
    m_attention->updateDockBadge();
}

void ZLDesktopApplication::startChatWindows()
{
    m_transcriptProfile = std::make_unique<ZLTranscriptProfile>(*m_app, *m_controller->urlResolver());
    m_fetcher = std::make_unique<ZLCurlHTTPFetcher>(
        m_node->scheduler(), ZLCurlHTTPFetcher::Options { .allowTestAddress = m_options.allowTestAddress });
    ZLEventSource events(m_app->notificationCenter(), "ZLHTTPMetaResolver", nullptr);
    auto providers = ZLLinkProviderTable::fromFile(resourcePath(fs::path("previews") / "providers.json"), &events);
    // Without the installed table only "YES" previews anything.
    m_providers = std::make_unique<ZLLinkProviderTable>(
        providers ? std::move(*providers) : *ZLLinkProviderTable::fromJSON("{\"providers\":[]}"));

    // These are raw pointers, so the fetcher and the table have to outlive m_chatWindows;
    // shutDown() resets them after it.
    ZLChatWindowRegistry::Services services;
    services.fetcher = m_fetcher.get();
    services.providers = m_providers.get();
    m_chatWindows = std::make_unique<ZLChatWindowRegistry>(*m_controller, *m_transcriptProfile, services);
    m_chatWindows->connectRoster(*m_roster);
    connect(m_chatWindows.get(), &ZLChatWindowRegistry::viewFriendRequested, this,
        [this](const QString& hashname) { m_roster->showFriendDetails(hashname); });
    // The menu belongs to the roster's menu bar and m_windowMenu only refers to it, which is why
    // shutDown() drops m_windowMenu before the roster.
    QMenu* windowMenu = m_roster->menuBar()->addMenu(QStringLiteral("&Window"));
    m_windowMenu = std::make_unique<ZLWindowMenu>(*m_chatWindows, *windowMenu);
}

void ZLDesktopApplication::showChatHistory()
{
    if (!m_controller || !m_started) {
        return;
    }
    // Once made, the window is kept until shutDown(), so a later call shows the same one again.
    if (!m_history) {
        m_history = std::make_unique<ZLChatHistoryWindow>(*m_controller, *m_transcriptProfile);
        m_history->setWindowIcon(ZLApplicationIcon::icon());
    }
    m_history->show();
    // show() does nothing for a window that is already visible; raising and activating bring it up
    // from behind others.
    m_history->raise();
    m_history->activateWindow();
}

void ZLDesktopApplication::showDebugWindow()
{
    if (!m_controller || !m_started) {
        return;
    }
    if (!m_debug) {
        m_debug = std::make_unique<ZLDebugWindow>(*m_controller, *m_app, *m_debugLog);
        m_debug->setWindowIcon(ZLApplicationIcon::icon());
        connect(m_debug.get(), &ZLDebugWindow::quitRequested, this, &ZLDesktopApplication::quit);
        connect(m_debug.get(), &ZLDebugWindow::manageSeedsRequested, this, [this] {
            auto* seeds = new ZLManageSeedsWindow(*m_controller, m_debug.get());
            // A widget with a parent is normally drawn inside it. This flag makes it a window of
            // its own, while the debug window still owns it and deletes it if it is not closed
            // first.
            seeds->setWindowFlag(Qt::Window);
            seeds->setAttribute(Qt::WA_DeleteOnClose);
            seeds->show();
        });
    }
    m_debug->show();
    m_debug->raise();
    m_debug->activateWindow();
}

void ZLDesktopApplication::showPreferences()
{
    if (!m_controller || !m_started) {
        return;
    }
    if (!m_preferences) {
        m_preferences = std::make_unique<ZLPreferencesWindow>(*m_controller);
        m_preferences->setWindowIcon(ZLApplicationIcon::icon());
    }
    m_preferences->show();
    m_preferences->raise();
    m_preferences->activateWindow();
}

void ZLDesktopApplication::activate(const QString& url)
{
    if (!m_started) {
        if (!url.isEmpty()) {
            m_pendingURLs.append(url);
        }
        return;
    }
    m_roster->show();
    // Only the minimized bit is cleared, so a maximized roster stays maximized: minimized and
    // maximized (1 | 2) becomes maximized and active (2 | 8).
    m_roster->setWindowState((m_roster->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    m_roster->raise();
    m_roster->activateWindow();
    if (!url.isEmpty()) {
        m_controller->handleURL(url.toStdString());
    }
}

void ZLDesktopApplication::quit()
{
    if (m_quitting) {
        return;
    }
    // Besides stopping a second timer, the flag makes eventFilter() let the roster's Close event
    // through from now on.
    m_quitting = true;
    goOffline();
    // The timer's context is the application object, not this one, so the loop still ends if this
    // object is destroyed during the grace time.
    QTimer::singleShot(kOfflineGraceMillis, QCoreApplication::instance(), &QCoreApplication::quit);
}

void ZLDesktopApplication::goOffline()
{
    if (m_controller && m_started && !m_wentOffline) {
        // Set before the call, so anything that leads back here meanwhile does nothing.
        m_wentOffline = true;
        m_controller->goOffline();
    }
}

void ZLDesktopApplication::flushBeforeExit()
{
    // After quit() the grace time has already passed in the running loop, so no second wait is
    // added.
    if (m_wentOffline || !m_started) {
        return;
    }
    goOffline();
    // The main loop has ended: run it by hand for the packets to leave.
    QElapsedTimer elapsed;
    elapsed.start();
    // Each pass handles events for up to about 20 ms and then sleeps 10 ms, which keeps an idle
    // wait from using a whole core. The time is checked only between passes, so the wait can run a
    // little past 300 ms.
    while (elapsed.elapsed() < kOfflineGraceMillis) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool ZLDesktopApplication::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_roster.get() && event->type() == QEvent::Close && !m_quitting) {
        // Returning true keeps the event from the roster, and ignore() tells Qt that the close was
        // refused; without it the window would be closed anyway.
        event->ignore();
        if (ZLTrayIcon::isAvailable()) {
            m_roster->hide();
        } else {
            // With no tray icon there would be no way back to a hidden roster, so closing it
            // quits.
            quit();
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void ZLDesktopApplication::shutDown()
{
    // Cleared first, so activate() and the show functions leave the windows alone while they are
    // being destroyed.
    m_started = false;
    m_pendingURLs.clear();
    // Windows and services use the controller; the controller uses the
    // contexts.
    m_attention.reset();
    m_notifier.reset();
    m_badge.reset();
    m_launcherBadge.reset();
    m_presence.reset();
    m_sleep.reset();
    m_screenSaver.reset();
    m_idle.reset();
    m_x11Idle.reset();
    m_preferences.reset();
    // The chat windows' pages go before the profile they were made on.
    m_debug.reset();
    m_history.reset();
    m_windowMenu.reset();
    m_chatWindows.reset();
    m_providers.reset();
    m_fetcher.reset();
    m_transcriptProfile.reset();
    // The badge, which points at the tray icon, is already gone by now.
    m_tray.reset();
    if (m_roster) {
        m_roster->removeEventFilter(this);
        m_roster.reset();
    }
    // The controller goes before the chooser, prompt, keychain and key generator because it was
    // built on references to them.
    m_controller.reset();
    m_chooser.reset();
    m_prompt.reset();
    m_keychain.reset();
    m_keyGenerator.reset();
    m_ownSecrets.reset();
    // Null when start() failed early or never ran. The log is detached first, so the context no
    // longer reports to it while going down.
    if (m_app) {
        m_app->setPacketLogListener(nullptr);
        m_app->eventLogger().setDebugController(nullptr);
    }
    m_app.reset();
    m_debugLog.reset();
    // Last of all, since the log was given the node's clock and the context the node itself.
    m_node.reset();
}
