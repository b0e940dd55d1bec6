/*
 * Fills a three-tab window with the current peers and two logs, and runs maintenance actions
 * behind a confirmation. Peers are polled by a timer that runs while the window is shown. Logs are
 * pushed instead: the book's change handler schedules a queued refresh, which ends in reloadLogs.
 * The maintenance actions pass through confirmThen, which asks, runs the action and later emits
 * the quit request. The widgets must exist before the handler is set, and the handler must be
 * cleared before the members are destroyed.
 */
#include "ZLDebugWindow.h"

#include "ZLQueuedRefresh.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "shell/ZLDebugLogBook.h"
#include "shell/ZLDebugPeerInspector.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHeaderView>
#include <QKeySequence>
#include <QShortcut>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

QTableWidget* makeLog(const QString& name, const QStringList& columns)
{
    // Made without a parent; adding the table as a tab hands its ownership to the tab widget.
    auto* table = new QTableWidget(0, static_cast<int>(columns.size()));
    table->setObjectName(name);
    table->setHorizontalHeaderLabels(columns);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(true);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setAlternatingRowColors(true);
    return table;
}

void setRow(QTableWidget* table, int row, const QStringList& cells)
{
    for (int column = 0; column < cells.size(); ++column) {
        // The table owns its items and deletes the one it replaces, so refilling a row leaks
        // nothing.
        table->setItem(row, column, new QTableWidgetItem(cells[column]));
    }
}

QString directionText(ZLPacketDirection direction)
{
    return direction == ZLPacketDirection::Outbound ? QStringLiteral("outbound") : QStringLiteral("inbound");
}

} // namespace

ZLDebugWindow::ZLDebugWindow(ZLController& controller, ZLAppContext& app, ZLDebugLogBook& book, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_app(app)
    , m_book(book)
    , m_confirmation([](QMessageBox& box) { return static_cast<QMessageBox::StandardButton>(box.exec()); })
{
    setWindowTitle(tr("Debug"));
    resize(960, 600);
    build();
    // Must exist before the handler is set, because the handler keeps a plain pointer to it. The
    // destructor's body clears the handler while this member is still alive, so no call can reach
    // a deleted refresh.
    m_logRefresh = std::make_unique<ZLQueuedRefresh>(this, [this] { reloadLogs(); });
    // Entries come from whichever thread sends or posts; the tables are
    // rebuilt on this window's thread, once per burst.
    m_book.setChangeHandler([refresh = m_logRefresh.get()] { refresh->schedule(); });
    // Entries already in the book trigger no change call for this window, so the first fill is
    // done directly.
    reloadLogs();
    refreshPeers();
}

ZLDebugWindow::~ZLDebugWindow()
{
    // Waits for a handler call running on another thread.
    m_book.setChangeHandler(nullptr);
}

void ZLDebugWindow::build()
{
    auto* toolbar = new QToolBar;
    m_refresh = toolbar->addAction(QIcon::fromTheme("view-refresh"), tr("Refresh"));
    m_manageSeeds = toolbar->addAction(QIcon::fromTheme("network-server"), tr("Manage Seeds"));
    toolbar->addSeparator();
    m_deleteFriends = toolbar->addAction(QIcon::fromTheme("edit-delete"), tr("Delete Friends"));
    m_resetDatabases = toolbar->addAction(QIcon::fromTheme("edit-clear"), tr("Reset Databases"));
    m_resetKeychain = toolbar->addAction(QIcon::fromTheme("dialog-password"), tr("Reset Keychain"));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    m_peerList = new QTreeWidget;
    m_peerList->setObjectName("peerList");
    m_peerList->setColumnCount(3);
    m_peerList->setHeaderLabels({ tr("Peers"), tr("Address"), tr("Last activity") });
    m_peerList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    // A tree stretches its last column by default; turning that off leaves the spare width to the
    // first column, where the long hashnames are.
    m_peerList->header()->setStretchLastSection(false);
    m_peerList->setUniformRowHeights(true);

    m_packetLog = makeLog("peerPacketLog", { tr("Time"), tr("Peer"), tr("Direction"), tr("Packet") });
    m_applicationLog = makeLog("applicationLog", { tr("Time"), tr("Type"), tr("Message") });

    m_tabs = new QTabWidget;
    m_tabs->addTab(m_peerList, tr("Peers"));
    m_tabs->addTab(m_packetLog, tr("Packets"));
    m_tabs->addTab(m_applicationLog, tr("Application Log"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolbar);
    layout->addWidget(m_tabs, 1);

    m_peerTimer = new QTimer(this);
    m_peerTimer->setInterval(kPeerRefreshMillis);
    // Polls without reporting, so an open window doesn't post events every two seconds.
    connect(m_peerTimer, &QTimer::timeout, this, [this] { refreshPeers(false); });

    // The lambda matters: triggered carries a bool, and connecting refreshPeers directly would
    // pass that checked state, false here, as its report argument.
    connect(m_refresh, &QAction::triggered, this, [this] { refreshPeers(); });
    connect(m_manageSeeds, &QAction::triggered, this, &ZLDebugWindow::manageSeedsRequested);
    connect(m_deleteFriends, &QAction::triggered, this, [this] {
        confirmThen(tr("Delete all friends?"), [this] {
            auto* db = m_controller.databaseController();
            return db && db->deleteAllFriends();
        });
    });
    connect(m_resetDatabases, &QAction::triggered, this, [this] {
        confirmThen(tr("Reset Databases?"), [this] {
            auto* db = m_controller.databaseController();
            return db && db->resetDatabases();
        });
    });
    connect(m_resetKeychain, &QAction::triggered, this, [this] {
        confirmThen(tr("Delete Keychain and Reset Databases?"), [this] {
            // Two separate statements, so the databases are reset even when deleting the identity
            // fails; a single && expression would skip the second step.
            bool deleted = m_controller.keychain().deleteIdentity();
            auto* db = m_controller.databaseController();
            bool reset = db && db->resetDatabases();
            return deleted && reset;
        });
    });

    auto* copy = new QShortcut(QKeySequence::Copy, this);
    connect(copy, &QShortcut::activated, this, [this] { copySelection(); });
    auto* close = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

void ZLDebugWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Fills the list at once, since the timer first fires only after a full interval.
    refreshPeers();
    m_peerTimer->start();
}

void ZLDebugWindow::hideEvent(QHideEvent* event)
{
    m_peerTimer->stop();
    QWidget::hideEvent(event);
}

// Blocks until the confirmation is answered; any answer but Ok, including Escape, leaves without
// running the action or quitting. The action's result isn't used, so a failed one leads to the
// quit request as well. That request is tied to this window and is dropped if the window is
// destroyed before the delay ends.
void ZLDebugWindow::confirmThen(const QString& question, const std::function<bool()>& action)
{
    QMessageBox box(QMessageBox::Warning, tr("Debug"), question, QMessageBox::Ok | QMessageBox::Cancel, this);
    box.setInformativeText(QStringLiteral("Applicatition will close when completed."));
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    if (m_confirmation(box) != QMessageBox::Ok) {
        return;
    }
    action();
    // Whatever came of it, what runs now no longer matches the disk.
    QTimer::singleShot(kQuitDelayMillis, this, [this] { emit quitRequested(); });
}

QString ZLDebugWindow::timeText(std::int64_t seconds)
{
    // Zero stands for no recorded time and gives a blank cell; otherwise it would show as a date
    // at the start of 1970. Other values are shown in local time.
    if (seconds == 0) {
        return {};
    }
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Gathers the names first, then lets the inspector walk the switch with them. The database,
// friends controller and switch may each be null: without the first two, names are missing, and
// without the switch the list ends up empty.
void ZLDebugWindow::refreshPeers(bool report)
{
    ZLDebugPeerInspector::Names names;
    if (auto* db = m_controller.databaseController(); db && db->peerGroup()) {
        for (const auto& seed : db->peerIdentitiesWithType(ZLDatabaseController::seedPeerType, *db->peerGroup())) {
            names.seeds.insert(seed.hashname);
        }
    }
    if (auto* friends = m_controller.friendsController()) {
        auto all = friends->allFriends();
        // Captures the friends by copy, because the function is called by the inspector after this
        // block's own list is gone. The first friend owning the device gives the name.
        names.friendName = [all](const std::string& device) -> std::optional<std::string> {
            for (const auto& person : all) {
                if (person->hasDeviceIdentity(device)) {
                    return person->displayName();
                }
            }
            return std::nullopt;
        };
    }
    std::vector<ZLDebugPeerEntity> peers;
    if (THSwitch* thSwitch = m_controller.thSwitch()) {
        ZLDebugPeerInspector inspector(m_app.notificationCenter());
        peers = inspector.inspect(*thSwitch, names, report);
    }

    // The tree is rebuilt from new items each time, which start collapsed; that is why everything
    // is expanded again at the end.
    m_peerList->clear();
    for (const auto& peer : peers) {
        auto* peerItem = new QTreeWidgetItem(
            m_peerList, { text(peer.hashname), text(peer.ipAddress), timeText(peer.lastActivity) });
        for (const auto& path : peer.paths) {
            // A path without an IP address gets a blank cell, as joining the parts would leave a
            // lone colon before the port.
            auto* pathItem = new QTreeWidgetItem(peerItem,
                { text(path.description), path.ipAddress.empty() ? QString() : text(path.ipAddress + ":" + path.port),
                    timeText(path.lastInActivity) });
            for (const auto& channel : path.channels) {
                new QTreeWidgetItem(pathItem, { text(channel.channelID), QString(), timeText(channel.lastInActivity) });
            }
        }
    }
    m_peerList->expandAll();
}

void ZLDebugWindow::reloadLogs()
{
    // Works on a local copy, so the row count and the rows filled below agree even if another
    // thread adds entries meanwhile.
    auto packets = m_book.packetLog();
    m_packetLog->setRowCount(static_cast<int>(packets.size()));
    for (int row = 0; row < static_cast<int>(packets.size()); ++row) {
        const auto& entry = packets[static_cast<std::size_t>(row)];
        setRow(m_packetLog, row,
            { timeText(entry.timestamp), text(entry.hashname), directionText(entry.direction), text(entry.packet) });
    }
    // Wrapped packets can need several lines. Heights are settled before scrolling, so that the
    // scroll reaches the final bottom.
    m_packetLog->resizeRowsToContents();
    m_packetLog->scrollToBottom();

    auto events = m_book.applicationLog();
    m_applicationLog->setRowCount(static_cast<int>(events.size()));
    for (int row = 0; row < static_cast<int>(events.size()); ++row) {
        const auto& entry = events[static_cast<std::size_t>(row)];
        setRow(m_applicationLog, row, { timeText(entry.timestamp), text(entry.type), text(entry.message) });
    }
    m_applicationLog->scrollToBottom();
}

QString ZLDebugWindow::selectionText() const
{
    QString result;
    // The selection model doesn't promise rows from top to bottom; the set sorts them, so picking
    // row 5 and then row 2 still yields 2 before 5. On the peers tab neither branch applies and
    // the result is empty.
    std::set<int> rows;
    if (m_tabs->currentWidget() == m_applicationLog) {
        for (const auto& index : m_applicationLog->selectionModel()->selectedRows()) {
            rows.insert(index.row());
        }
        for (int row : rows) {
            // One arg call with all three texts replaces the markers in a single pass, so a "%1"
            // inside a logged message stays as it is. Chained calls would substitute into it.
            result += QStringLiteral("%1 | %2 | %3\n")
                          .arg(m_applicationLog->item(row, 0)->text(), m_applicationLog->item(row, 1)->text(),
                              m_applicationLog->item(row, 2)->text());
        }
    } else if (m_tabs->currentWidget() == m_packetLog) {
        for (const auto& index : m_packetLog->selectionModel()->selectedRows()) {
            rows.insert(index.row());
        }
        for (int row : rows) {
            // Cells 0, 2 and 3 are taken, leaving out the peer in column 1. The blank line
            // separates packets, whose text may itself span lines.
            result += QStringLiteral("%1 | %2 | %3\n\n")
                          .arg(m_packetLog->item(row, 0)->text(), m_packetLog->item(row, 2)->text(),
                              m_packetLog->item(row, 3)->text());
        }
    }
    return result;
}

void ZLDebugWindow::copySelection() const
{
    QApplication::clipboard()->setText(selectionText());
}
