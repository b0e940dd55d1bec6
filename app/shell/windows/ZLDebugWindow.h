#pragma once

#include <QMessageBox>
#include <QWidget>
#include <functional>
#include <memory>

class QAction;
class QTabWidget;
class QTableWidget;
class QTimer;
class QTreeWidget;
class ZLAppContext;
class ZLController;
class ZLDebugLogBook;
class ZLQueuedRefresh;

// The developer's window: the peer inspector (every open line with its
// paths and channels, refreshed while the window is shown), the application
// packet log and the event log (from the log book, newest at the bottom),
// and the maintenance actions, each behind a confirmation whose default is
// Cancel. After one is carried out the application must restart: the window
// asks to quit one second later.
class ZLDebugWindow : public QWidget
{
    Q_OBJECT

public:
    // Shows the box and answers the button chosen; tests answer themselves.
    using Confirmation = std::function<QMessageBox::StandardButton(QMessageBox& box)>;

    static constexpr int kPeerRefreshMillis = 2000;
    static constexpr int kQuitDelayMillis = 1000;

    ZLDebugWindow(ZLController& controller, ZLAppContext& app, ZLDebugLogBook& book, QWidget* parent = nullptr);
    ~ZLDebugWindow() override;

    void setConfirmation(Confirmation confirmation) { m_confirmation = std::move(confirmation); }

    QTabWidget* tabs() const { return m_tabs; }
    QTreeWidget* peerList() const { return m_peerList; }
    QTableWidget* packetLog() const { return m_packetLog; }
    QTableWidget* applicationLog() const { return m_applicationLog; }
    QAction* refreshAction() const { return m_refresh; }
    QAction* manageSeedsAction() const { return m_manageSeeds; }
    QAction* deleteFriendsAction() const { return m_deleteFriends; }
    QAction* resetDatabasesAction() const { return m_resetDatabases; }
    QAction* resetKeychainAction() const { return m_resetKeychain; }

    // `report`: post what was found as events (not on the timer's refresh).
    void refreshPeers(bool report = true);
    void reloadLogs();
    // The selected rows of the shown log as text (what Copy puts on the
    // clipboard): "time | type | message\n" for events, "time | direction |
    // packet\n\n" for packets.
    QString selectionText() const;
    void copySelection() const;

signals:
    // The user asked for the seed group manager.
    void manageSeedsRequested();
    // A maintenance action was carried out: quit now.
    void quitRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void confirmThen(const QString& question, const std::function<bool()>& action);
    static QString timeText(std::int64_t seconds);

    ZLController& m_controller;
    ZLAppContext& m_app;
    ZLDebugLogBook& m_book;
    Confirmation m_confirmation;
    QTabWidget* m_tabs = nullptr;
    QTreeWidget* m_peerList = nullptr;
    QTableWidget* m_packetLog = nullptr;
    QTableWidget* m_applicationLog = nullptr;
    QAction* m_refresh = nullptr;
    QAction* m_manageSeeds = nullptr;
    QAction* m_deleteFriends = nullptr;
    QAction* m_resetDatabases = nullptr;
    QAction* m_resetKeychain = nullptr;
    QTimer* m_peerTimer = nullptr;
    std::unique_ptr<ZLQueuedRefresh> m_logRefresh;
};
