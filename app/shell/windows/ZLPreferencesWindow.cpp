/*
 * Builds the tabs of the preferences and ties each control to its stored setting. Ordinary check
 * boxes and menus go through addCheckBox and addMenu, which use one key both as the object name
 * for lookup and as the database key, and hand the writing to a ZLSettingBinding. Launch at login
 * takes its own path, because its truth is the autostart entry and the database only records the
 * outcome. The controller must already have its friends and database controllers when the window
 * is made, as both are used without a check.
 */
#include "ZLPreferencesWindow.h"

#include "ZLManageSeedsWindow.h"
#include "ZLProfilePane.h"
#include "ZLSettingBinding.h"
#include "events/ZLAppContext.h"
#include "events/ZLNotificationCenter.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLAutostartEntry.h"
#include "shell/ZLController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Adds the tab at once, so the order of calls in the constructor is the order of the tabs.
QWidget* newPane(QTabWidget* panes, const QString& title)
{
    auto* pane = new QWidget(panes);
    auto* layout = new QFormLayout(pane);
    layout->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    panes->addTab(pane, title);
    return pane;
}

QFormLayout* formOf(QWidget* pane)
{
    // The unchecked cast holds only for panes made by newPane, which gives them a form layout. The
    // profile pane has a box layout and must not be passed here.
    return static_cast<QFormLayout*>(pane->layout());
}

ZLAutostartEntry autostartEntry()
{
    return ZLAutostartEntry(ZLAutostartEntry::defaultFolder(), QCoreApplication::applicationFilePath().toStdString());
}

} // namespace

ZLPreferencesWindow::ZLPreferencesWindow(ZLController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_events(controller.friendsController()->app().notificationCenter(), "ZLPreferencesWindow", this)
    , m_panes(new QTabWidget(this))
    , m_profile(new ZLProfilePane(controller, m_panes))
{
    m_events.methodCall("windowDidLoad");
    setWindowTitle(tr("Preferences"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_panes);

    QWidget* general = newPane(m_panes, tr("General"));
    // The pane was already created as a member; adding it between the two newPane calls makes it
    // the second tab.
    m_panes->addTab(m_profile, tr("Profile"));
    QWidget* privacy = newPane(m_panes, tr("Privacy"));
    QWidget* notifications = newPane(m_panes, tr("Notifications"));

    addCheckBox(general, QStringLiteral("hideOffline"), tr("Hide offline friends"));
    addMenu(general, QStringLiteral("names"), tr("Show names as:"),
        { { tr("First Last"), QStringLiteral("firstLast") }, { tr("Last, First"), QStringLiteral("lastFirst") },
            { tr("First name"), QStringLiteral("first") }, { tr("Nickname"), QStringLiteral("nickname") } });
    // Shows whether the autostart entry exists, not the stored setting: the
    // file is what the session reads, and it may have been removed by hand.
    m_openAtLogin = new QCheckBox(tr("Open at login"), general);
    m_openAtLogin->setObjectName(QStringLiteral("openAtLogin"));
    // Set before the signal is connected, so that showing the present state doesn't run
    // setOpensAtLogin and write the entry again.
    m_openAtLogin->setChecked(autostartEntry().isInstalled());
    connect(m_openAtLogin, &QCheckBox::toggled, this, &ZLPreferencesWindow::setOpensAtLogin);
    formOf(general)->addRow(m_openAtLogin);
    m_launchError = new QLabel(general);
    m_launchError->setWordWrap(true);
    m_launchError->setVisible(false);
    formOf(general)->addRow(m_launchError);
    addCheckBox(general, QStringLiteral("checkForUpdates"), tr("Check for updates when starting"));
    auto* seeds = new QPushButton(tr("Seed Groups…"), general);
    connect(seeds, &QPushButton::clicked, this, &ZLPreferencesWindow::showSeedGroups);
    formOf(general)->addRow(tr("Network:"), seeds);
    addCheckBox(general, QStringLiteral("discoverLocalPeers"), tr("Find friends on this network without a seed"));

    addCheckBox(privacy, QStringLiteral("autoAcceptFriends"), tr("Accept friend requests without asking"));
    addCheckBox(privacy, QStringLiteral("logChatHistory"), tr("Keep a history of chats"));
    // The order matters beyond looks: addMenu falls back to the last item, so an unknown stored
    // value shows here as "Never", and in the names menu as "Nickname".
    addMenu(privacy, QStringLiteral("resolveURLMetadata"), tr("Link previews:"),
        { { tr("For every link"), QStringLiteral("YES") }, { tr("For known sites"), QStringLiteral("known") },
            { tr("Never"), QStringLiteral("NO") } });

    addCheckBox(notifications, QStringLiteral("useNotificationCenter"), tr("Show notifications"));
    addCheckBox(notifications, QStringLiteral("bounceContinuously"), tr("Keep asking for attention while unread"));

    auto* close = new QShortcut(QKeySequence::Close, this);
    // Goes through close and therefore closeEvent, so the shortcut also keeps a name still being
    // typed.
    connect(close, &QShortcut::activated, this, &QWidget::close);
}

QCheckBox* ZLPreferencesWindow::addCheckBox(QWidget* pane, const QString& key, const QString& title)
{
    auto* box = new QCheckBox(title, pane);
    box->setObjectName(key);
    const bool hideOffline = key == QLatin1String("hideOffline");
    const bool discovery = key == QLatin1String("discoverLocalPeers");
    // The callback outlives this call, while key is only a reference to the caller's string. It
    // therefore carries the two comparison results by value instead of the key.
    ZLSettingBinding::Changed changed = [this, hideOffline, discovery, box] {
        m_events.methodCall("updateConfig:");
        // The roster filters on use; this makes it look again.
        if (hideOffline) {
            m_controller.friendsController()->app().notificationCenter().post(
                std::string(ZLFriendsController::kRosterUpdatedNotification), this, "ZLPreferencesWindow");
        }
        // Announcing and listening start or stop at once.
        if (discovery) {
            m_controller.setDiscoverLocalPeers(box->isChecked());
        }
    };
    new ZLSettingBinding(box, *m_controller.databaseController(), key.toStdString(), std::move(changed));
    formOf(pane)->addRow(box);
    return box;
}

QComboBox* ZLPreferencesWindow::addMenu(
    QWidget* pane, const QString& key, const QString& title, const QList<QPair<QString, QString>>& items)
{
    auto* menu = new QComboBox(pane);
    menu->setObjectName(key);
    for (const auto& [label, value] : items) {
        // The translated label is what the user sees; the value travels as item data and doesn't
        // change with the language.
        menu->addItem(label, value);
    }
    // Anything unknown shows as the last choice, as the readers treat it.
    new ZLSettingBinding(menu, *m_controller.databaseController(), key.toStdString(), menu->count() - 1,
        [this] { m_events.methodCall("updateConfig:"); });
    formOf(pane)->addRow(title, menu);
    return menu;
}

QCheckBox* ZLPreferencesWindow::checkBox(const QString& key) const
{
    // Searches all descendants by object name, so "openAtLogin" is found as well although it has
    // no binding. An unknown key, or the key of a menu, gives null.
    return findChild<QCheckBox*>(key);
}

QComboBox* ZLPreferencesWindow::menu(const QString& key) const
{
    return findChild<QComboBox*>(key);
}

QString ZLPreferencesWindow::launchError() const
{
    return m_launchError->text();
}

// Tries to change the autostart entry, then makes the database and the box follow the result
// rather than the wish. If switching on fails and set returns false, "NO" is stored, the box goes
// back to unchecked and the reason appears under it.
void ZLPreferencesWindow::setOpensAtLogin(bool on)
{
    m_events.methodCall("updateConfig:");
    std::string error;
    const bool installed = autostartEntry().set(on, error);
    m_controller.databaseController()->setConfigValue(installed ? "YES" : "NO", "openAtLogin");
    if (installed != on) {
        // Without the blocker, putting the box back would emit toggled and enter this method again
        // with the opposite value.
        const QSignalBlocker quiet(m_openAtLogin);
        m_openAtLogin->setChecked(installed);
    }
    if (!error.empty()) {
        m_events.error("updateConfig:", "launch at login: {}", error);
    }
    // An empty error clears and hides the message of an earlier failed attempt.
    m_launchError->setText(error.empty() ? QString() : tr("Launch at login: %1").arg(QString::fromStdString(error)));
    m_launchError->setVisible(!error.empty());
}

void ZLPreferencesWindow::showSeedGroups()
{
    // Created on first use as a child of this window and reused afterwards; later calls only bring
    // it to the front.
    if (!m_seeds) {
        m_seeds = new ZLManageSeedsWindow(m_controller, this);
    }
    m_seeds->show();
    m_seeds->raise();
    m_seeds->activateWindow();
}

void ZLPreferencesWindow::closeEvent(QCloseEvent* event)
{
    // Names typed into a field that still has focus are kept.
    if (QWidget* focused = focusWidget()) {
        // Losing focus makes a line edit emit editingFinished, which is what the profile pane
        // waits for before it stores the names.
        focused->clearFocus();
    }
    QWidget::closeEvent(event);
}
