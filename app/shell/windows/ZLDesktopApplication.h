#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

class QMainWindow;
class THNodeContext;
class ZLAppContext;
class ZLController;
class ZLDialogPrompt;
class ZLKeyPairGenerator;
class ZLKeychainController;
class ZLRSAKeyPairGenerator;
class ZLSecretStore;
class ZLSeedGroupChooser;
class ZLTrayIcon;
class ZLRosterWindow;
class ZLPreferencesWindow;
class ZLDBusIdleSource;
class ZLX11IdleSource;
class ZLDBusScreenSaverSource;
class ZLLogindSleepSource;
class ZLPresenceMonitor;
class ZLUnityLauncherBadge;
class ZLDesktopBadge;
class ZLDBusUserNotifier;
class ZLAttentionController;
class ZLChatHistoryWindow;
class ZLChatWindowRegistry;
class ZLCurlHTTPFetcher;
class ZLDebugLogBook;
class ZLDebugWindow;
class ZLLinkProviderTable;
class ZLTranscriptProfile;
class ZLWindowMenu;

// The desktop application on the Qt loop: the node and application
// contexts, the keychain, the controller with dialogs for its questions,
// the roster window and the tray icon; and the way out, which tells friends
// "offline" before anything is torn down.
class ZLDesktopApplication : public QObject
{
    Q_OBJECT

public:
    // How long the loop runs after "offline" went out, so the packets leave
    // before the sockets close.
    static constexpr int kOfflineGraceMillis = 300;

    struct Options
    {
        // Where the "Zolan Messenger" data folder goes; empty: the user's
        // default ($XDG_DATA_HOME or ~/.local/share).
        std::filesystem::path dataBase;
        // The installed seed groups; empty: the installed resources, else
        // the source tree's (a build run from its tree).
        std::filesystem::path seedsFolder;
        bool selectSeedGroup = false;
        // Tests: a keychain of their own (default: the Secret Service), the
        // device keys (default: new RSA keys) and one address to bind
        // (default: every interface).
        ZLSecretStore* secretStore = nullptr;
        ZLKeyPairGenerator* keyGenerator = nullptr;
        std::optional<std::string> bindAddress;
        // Tests: link previews may fetch from 127.0.0.2 (a local server).
        bool allowTestAddress = false;
    };

    explicit ZLDesktopApplication(Options options, QObject* parent = nullptr);
    ~ZLDesktopApplication() override;

    // Brings everything up and shows the roster. False with `error` (for a
    // dialog) when the application cannot run; nothing keeps running then.
    bool start(std::string& error);

    // Brings the roster to the front and gives `url` (when not empty) to the
    // controller. Before start() has finished, the URL waits for it.
    void activate(const QString& url);

    // Quits the application: friends are told "offline" at once and the
    // loop ends shortly after. Safe to call more than once.
    void quit();
    bool isQuitting() const { return m_quitting; }

    // Takes everything down in order: windows, then the controller, then
    // the contexts. Run after the loop ended; the destructor does it too.
    void shutDown();

    ZLController* controller() { return m_controller.get(); }
    ZLRosterWindow* rosterWindow() { return m_roster.get(); }
    // Null before start() or where the session has no tray.
    ZLTrayIcon* trayIcon() { return m_tray.get(); }
    // Null before start().
    ZLAttentionController* attention() { return m_attention.get(); }

    // The preferences window, made on first use.
    void showPreferences();
    // The chat history and debug windows, made on first use.
    void showChatHistory();
    void showDebugWindow();
    // Null before start().
    ZLChatWindowRegistry* chatWindows() { return m_chatWindows.get(); }
    ZLChatHistoryWindow* chatHistoryWindow() { return m_history.get(); }
    ZLDebugWindow* debugWindow() { return m_debug.get(); }
    ZLTranscriptProfile* transcriptProfile() { return m_transcriptProfile.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void goOffline();
    void flushBeforeExit();
    std::filesystem::path seedsFolder() const;
    // The chat windows, their link previews and the Window menu.
    void startChatWindows();
    // Presence from idle time, the screen saver and sleep; the badge and
    // notifications. Each falls back to nothing where the desktop lacks it.
    void startDesktopServices();

    Options m_options;
    std::unique_ptr<THNodeContext> m_node;
    std::unique_ptr<ZLAppContext> m_app;
    // Log entries for the debug window, kept from the start whether or not
    // the window is open.
    std::unique_ptr<ZLDebugLogBook> m_debugLog;
    std::unique_ptr<ZLSecretStore> m_ownSecrets;
    std::unique_ptr<ZLRSAKeyPairGenerator> m_keyGenerator;
    std::unique_ptr<ZLKeychainController> m_keychain;
    std::unique_ptr<ZLDialogPrompt> m_prompt;
    std::unique_ptr<ZLSeedGroupChooser> m_chooser;
    std::unique_ptr<ZLController> m_controller;
    std::unique_ptr<ZLRosterWindow> m_roster;
    std::unique_ptr<ZLPreferencesWindow> m_preferences;
    // Every page of the transcript profile must be gone before it: the
    // windows are declared after it.
    std::unique_ptr<ZLTranscriptProfile> m_transcriptProfile;
    std::unique_ptr<ZLCurlHTTPFetcher> m_fetcher;
    std::unique_ptr<ZLLinkProviderTable> m_providers;
    std::unique_ptr<ZLChatWindowRegistry> m_chatWindows;
    std::unique_ptr<ZLWindowMenu> m_windowMenu;
    std::unique_ptr<ZLChatHistoryWindow> m_history;
    std::unique_ptr<ZLDebugWindow> m_debug;
    std::unique_ptr<ZLTrayIcon> m_tray;
    // The monitor uses the sources and the attention the badge and the
    // notifier: each is declared after what it uses, so it goes first.
    std::unique_ptr<ZLX11IdleSource> m_x11Idle;
    std::unique_ptr<ZLDBusIdleSource> m_idle;
    std::unique_ptr<ZLDBusScreenSaverSource> m_screenSaver;
    std::unique_ptr<ZLLogindSleepSource> m_sleep;
    std::unique_ptr<ZLPresenceMonitor> m_presence;
    std::unique_ptr<ZLUnityLauncherBadge> m_launcherBadge;
    std::unique_ptr<ZLDesktopBadge> m_badge;
    std::unique_ptr<ZLDBusUserNotifier> m_notifier;
    std::unique_ptr<ZLAttentionController> m_attention;
    QStringList m_pendingURLs;
    bool m_started = false;
    bool m_quitting = false;
    bool m_wentOffline = false;
};
