/*
 * Lays out the roster window and keeps its widgets in step with the roster model and the
 * controllers. The constructor builds the ID widget before the centre and the menus, which both
 * use it, and then wires the refresh paths. The model's refreshed signal leads to the placeholder,
 * the request count and the presence button, while its insert and reset signals restore which
 * groups are open. Rows are turned into friends through the model, and friends are passed on as
 * profile hashnames. Secondary windows are made on demand, held in guarded pointers and owned by
 * this window.
 */
#include "ZLRosterWindow.h"

#include "ZLAddFriendDialog.h"
#include "ZLCopyableID.h"
#include "ZLFriendDetailsWindow.h"
#include "ZLInviteDialog.h"
#include "ZLOpenInvitationDialog.h"
#include "ZLPendingFriendsWindow.h"
#include "ZLPresenceMenu.h"
#include "ZLRosterItemDelegate.h"
#include "ZLRosterModel.h"
#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaMethod>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

// The model, the widgets and the presence menu take the window as parent, so Qt deletes them with
// it and the members can stay plain pointers. m_ownID starts null because its text is looked up in
// the body.
ZLRosterWindow::ZLRosterWindow(ZLController& controller, QWidget* parent)
    : QMainWindow(parent)
    , m_controller(controller)
    , m_model(new ZLRosterModel(controller, this))
    , m_view(new QTreeView(this))
    , m_stack(new QStackedWidget(this))
    , m_placeholder(new QLabel(this))
    , m_ownName(new QLabel(this))
    , m_presenceButton(new QToolButton(this))
    , m_pendingButton(new QToolButton(this))
    , m_presenceMenu(new ZLPresenceMenu(controller, this))
    , m_ownID(nullptr)
{
    setWindowTitle(QStringLiteral("Zolan Messenger"));
    ZLFriendsController* friends = controller.friendsController();
    // Must exist before the two build calls: buildCentre() puts it in the layout and buildMenus()
    // connects the copy action to it. Without a friends controller the ID is an empty string.
    m_ownID = new ZLCopyableID(QStringLiteral("Your ID (give it to a friend to be added):"),
        friends ? QString::fromStdString(friends->myDeviceHashname()) : QString(), this);
    buildCentre();
    buildMenus();
    resize(340, 560);

    connect(m_presenceMenu, &ZLPresenceMenu::presenceShown, this, [this] { updatePresenceButton(); });
    // A tree view shows new rows closed, so the remembered state is applied to each inserted
    // group. Only top-level rows are groups, hence the test for an invalid parent. With first 2
    // and last 3, rows 2 and 3 are visited.
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid()) {
            for (int row = first; row <= last; ++row) {
                const QModelIndex group = m_model->index(row, 0);
                m_view->setExpanded(group, m_model->groupExpanded(m_model->groupName(group)));
            }
        }
    });
    // updatePendingCount() ends by updating the presence button, so this one signal refreshes that
    // as well.
    connect(m_model, &ZLRosterModel::refreshed, this, [this] {
        updatePlaceholder();
        updatePendingCount();
    });
    // A reset makes the view forget which rows were open. The view connected its own reset handler
    // when buildCentre() gave it the model, so that one runs before this one and does not undo the
    // restored states.
    connect(m_model, &QAbstractItemModel::modelReset, this, &ZLRosterWindow::applyGroupStates);
    applyGroupStates();
    updatePlaceholder();
    updatePresenceButton();
    updatePendingCount();
    if (ZLFriendsController* friends = m_controller.friendsController()) {
        // The returned token is kept for the destructor, because the callback captures this
        // window. It stays 0 when there is no friends controller to observe.
        m_profileObserver = friends->app().notificationCenter().addObserver(
            "profileUpdated", nullptr, [this](const ZLNotification&) { updateOwnName(); });
    }
    // Invitation links handed to the application are shown here, where the
    // user confirms them.
    m_controller.setInvitationHandler(
        [this](const std::string& link) { showOpenInvitationWindow(QString::fromStdString(link)); });
}

ZLRosterWindow::~ZLRosterWindow()
{
    // The handler set in the constructor captures this window, so it is replaced by an empty one
    // before the window goes.
    m_controller.setInvitationHandler({});
    // Removal needs both the controller and a token; a token of 0 means that no observer was
    // registered.
    if (ZLFriendsController* friends = m_controller.friendsController(); friends && m_profileObserver) {
        friends->app().notificationCenter().removeObserver(m_profileObserver);
    }
}

// Stacks four parts from top to bottom: the name with the presence button, the ID, the tree or its
// placeholder, and the footer. Only the third has a stretch factor, so it takes the spare height.
void ZLRosterWindow::buildCentre()
{
    auto* centre = new QWidget(this);
    auto* layout = new QVBoxLayout(centre);
    layout->setContentsMargins(8, 8, 8, 8);

    auto* header = new QHBoxLayout;
    QFont bold = m_ownName->font();
    bold.setBold(true);
    // Scales from the current font instead of fixing a size: 10 points become 11.5.
    bold.setPointSizeF(bold.pointSizeF() * 1.15);
    m_ownName->setFont(bold);
    updateOwnName();
    header->addWidget(m_ownName, 1);
    m_presenceButton->setObjectName(QStringLiteral("presenceButton"));
    m_presenceButton->setMenu(m_presenceMenu);
    // The button has no action of its own, so a click anywhere on it opens the menu at once.
    m_presenceButton->setPopupMode(QToolButton::InstantPopup);
    m_presenceButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_presenceButton->setAutoRaise(true);
    header->addWidget(m_presenceButton);
    layout->addLayout(header);
    layout->addWidget(m_ownID);

    m_view->setObjectName(QStringLiteral("roster"));
    // Setting the model also gives the view its selection model, which selectedFriend() reads.
    m_view->setModel(m_model);
    // A view does not take ownership of its delegate; the view passed as parent is what deletes
    // it.
    m_view->setItemDelegate(new ZLRosterItemDelegate(m_view));
    m_view->setHeaderHidden(true);
    m_view->setRootIsDecorated(true);
    m_view->setIndentation(12);
    m_view->setUniformRowHeights(false);
    // Several rows can be selected together, so selectedFriend() has to settle on one of them.
    m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // With this policy the view emits customContextMenuRequested, which contextMenu() answers.
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    m_view->setAnimated(false);
    // A double-click opens the friend; a group opens and closes by its arrow
    // or a double-click (the view's own).
    connect(m_view, &QTreeView::doubleClicked, this, &ZLRosterWindow::activated);
    // These two handlers also run when the code itself calls setExpanded(). The value then written
    // to the model is the one just read from it, so restoring the states does not change them.
    connect(m_view, &QTreeView::expanded, this,
        [this](const QModelIndex& index) { m_model->setGroupExpanded(m_model->groupName(index), true); });
    connect(m_view, &QTreeView::collapsed, this,
        [this](const QModelIndex& index) { m_model->setGroupExpanded(m_model->groupName(index), false); });
    connect(m_view, &QWidget::customContextMenuRequested, this, &ZLRosterWindow::contextMenu);

    m_placeholder->setObjectName(QStringLiteral("placeholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    // Disabling the label only gives its text the greyed look; it takes no input anyway.
    m_placeholder->setEnabled(false);
    m_stack->addWidget(m_view);
    m_stack->addWidget(m_placeholder);
    layout->addWidget(m_stack, 1);

    auto* footer = new QHBoxLayout;
    auto* add = new QToolButton(this);
    add->setText(QStringLiteral("Add Friend\u2026"));
    add->setAutoRaise(true);
    connect(add, &QToolButton::clicked, this, &ZLRosterWindow::showAddFriendWindow);
    footer->addWidget(add);
    footer->addStretch(1);
    m_pendingButton->setObjectName(QStringLiteral("pendingButton"));
    m_pendingButton->setAutoRaise(true);
    connect(m_pendingButton, &QToolButton::clicked, this, &ZLRosterWindow::showPendingFriendsWindow);
    footer->addWidget(m_pendingButton);
    layout->addLayout(footer);
    setCentralWidget(centre);
}

// Fills the menu bar and keeps those actions that other code reaches through the accessors.
// Preferences, quit, history and debug are only forwarded as signals, so whoever owns the window
// decides what they do.
void ZLRosterWindow::buildMenus()
{
    QMenu* app = menuBar()->addMenu(QStringLiteral("&Zolan"));
    QAction* preferences = app->addAction(QStringLiteral("&Preferences\u2026"));
    preferences->setShortcut(QKeySequence::Preferences);
    // On macOS the role moves the action to the application menu; the quit action below has one
    // for the same reason.
    preferences->setMenuRole(QAction::PreferencesRole);
    connect(preferences, &QAction::triggered, this, &ZLRosterWindow::preferencesRequested);
    app->addSeparator();
    QAction* quit = app->addAction(QStringLiteral("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, &ZLRosterWindow::quitRequested);

    QMenu* friendsMenu = menuBar()->addMenu(QStringLiteral("&Friends"));
    m_addFriendAction = friendsMenu->addAction(QStringLiteral("&Add Friend\u2026"));
    m_addFriendAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    connect(m_addFriendAction, &QAction::triggered, this, &ZLRosterWindow::showAddFriendWindow);
    m_pendingAction = friendsMenu->addAction(QStringLiteral("&Pending Requests\u2026"));
    connect(m_pendingAction, &QAction::triggered, this, &ZLRosterWindow::showPendingFriendsWindow);
    m_inviteAction = friendsMenu->addAction(QStringLiteral("&Invite a Friend…"));
    connect(m_inviteAction, &QAction::triggered, this, &ZLRosterWindow::showInviteWindow);
    m_openInvitationAction = friendsMenu->addAction(QStringLiteral("&Open Invitation…"));
    // The lambda drops the checked flag that triggered carries and calls the slot with its default
    // empty link, so the dialog opens without reading anything.
    connect(m_openInvitationAction, &QAction::triggered, this, [this] { showOpenInvitationWindow(); });
    m_detailsAction = friendsMenu->addAction(QStringLiteral("Friend &Details\u2026"));
    m_detailsAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
    // Does nothing when no friend is selected, as the action itself is not disabled in that case.
    connect(m_detailsAction, &QAction::triggered, this, [this] {
        if (auto record = selectedFriend()) {
            showFriendDetails(QString::fromStdString(record->profileHashname()));
        }
    });
    friendsMenu->addSeparator();
    m_copyIDAction = friendsMenu->addAction(QStringLiteral("&Copy My ID"));
    connect(m_copyIDAction, &QAction::triggered, m_ownID, &ZLCopyableID::copyToClipboard);

    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    m_showOfflineAction = view->addAction(QStringLiteral("Show &Offline Friends"));
    m_showOfflineAction->setCheckable(true);
    // The item is the inverse of the model's flag: hideOffline() false shows as checked. It is set
    // before the connection below, so the starting value is not written back to the model.
    m_showOfflineAction->setChecked(!m_model->hideOffline());
    connect(m_showOfflineAction, &QAction::toggled, this, [this](bool show) { m_model->setHideOffline(!show); });
    view->addSeparator();
    QAction* history = view->addAction(QStringLiteral("Chat &History\u2026"));
    history->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_H));
    connect(history, &QAction::triggered, this, &ZLRosterWindow::chatHistoryRequested);
    QAction* debug = view->addAction(QStringLiteral("&Debug Window"));
    connect(debug, &QAction::triggered, this, &ZLRosterWindow::debugWindowRequested);

    // The same menu object also hangs on the presence button, so both places show one state. The
    // menu bar does not take ownership of it; the window remains its parent.
    menuBar()->addMenu(m_presenceMenu);
}

// Runs while the centre is built and again on each "profileUpdated" notification. The label falls
// back to "Me" when there is no database controller or when the name comes back as "Unresolved".
void ZLRosterWindow::updateOwnName()
{
    ZLDatabaseController* db = m_controller.databaseController();
    QString ownName = QStringLiteral("Me");
    if (db) {
        // The user's own name, shown the way friends' names are.
        const auto& me = db->me();
        // displayNameFor() takes a profile as JSON, so the three name fields are packed into one.
        // The "names" setting picks the order, with "firstLast" when it is missing.
        const nlohmann::json profile
            = { { "firstname", me.firstname }, { "lastname", me.lastname }, { "nickname", me.nickname } };
        const std::string name
            = ZLFriend::displayNameFor(profile, std::nullopt, db->getConfigValueForKey("names").value_or("firstLast"));
        if (name != "Unresolved") {
            ownName = QString::fromStdString(name);
        }
    }
    m_ownName->setText(ownName);
}

// Walks the top-level rows, which are the groups, and opens or closes each as the model remembers
// it. Called once by the constructor and after each model reset.
void ZLRosterWindow::applyGroupStates()
{
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const QModelIndex group = m_model->index(row, 0);
        m_view->setExpanded(group, m_model->groupExpanded(m_model->groupName(group)));
    }
    updatePlaceholder();
}

// The model decides what is shown: an empty text means that there is a roster to display, any
// other text replaces the tree.
void ZLRosterWindow::updatePlaceholder()
{
    const QString text = m_model->placeholderText();
    m_placeholder->setText(text);
    // The cast gives both branches a common pointer type; a QTreeView and a QLabel pointer have
    // none by themselves.
    m_stack->setCurrentWidget(text.isEmpty() ? static_cast<QWidget*>(m_view) : m_placeholder);
}

// Shows what the presence menu reports, not the chosen status directly. The two can differ while
// connecting: the icon then stays that of Offline and only the label changes.
void ZLRosterWindow::updatePresenceButton()
{
    const ZLPresence shown = m_presenceMenu->shownPresence();
    m_presenceButton->setIcon(QIcon(ZLStatusImages::statusImage(ZLPresenceMenu::imageNameOf(shown), 16)));
    QString text = ZLPresenceMenu::labelOf(shown);
    // A presence chosen while the network is not reached yet.
    if (shown == ZLPresence::Offline && m_controller.chosenStatus() != ZLPresence::Offline) {
        text = QStringLiteral("Connecting\u2026");
    }
    m_presenceButton->setText(text);
}

// Without a friends controller the count is 0 and the button is hidden. A count of 1 takes the
// singular text, and 3 gives "3 friend requests".
void ZLRosterWindow::updatePendingCount()
{
    ZLFriendsController* friends = m_controller.friendsController();
    const auto count = friends ? friends->pendingFriends().size() : 0;
    m_pendingButton->setText(
        count == 1 ? QStringLiteral("1 friend request") : QStringLiteral("%1 friend requests").arg(count));
    m_pendingButton->setVisible(count > 0);
    // The model's refreshed signal reaches the presence button through this call, so dropping it
    // would leave "Connecting…" standing until the menu next reports a change.
    updatePresenceButton();
}

// Prefers the current row, then takes the first selected row that gives a friend. The second step
// matters when the current row gives none, such as a group, while friends are still selected.
// Returns null when neither finds one.
std::shared_ptr<ZLFriend> ZLRosterWindow::selectedFriend() const
{
    const QModelIndex current = m_view->currentIndex();
    if (auto record = m_model->friendAt(current)) {
        return record;
    }
    for (const QModelIndex& index : m_view->selectionModel()->selectedIndexes()) {
        if (auto record = m_model->friendAt(index)) {
            return record;
        }
    }
    return nullptr;
}

// Rows without a friend are left alone here, so the view's own opening and closing of groups is
// all that happens for them.
void ZLRosterWindow::activated(const QModelIndex& index)
{
    auto record = m_model->friendAt(index);
    if (!record) {
        return;
    }
    const QString hashname = QString::fromStdString(record->profileHashname());
    // The chat windows answer chatRequested; until something listens, a
    // double-click shows who the friend is.
    if (isSignalConnected(QMetaMethod::fromSignal(&ZLRosterWindow::chatRequested))) {
        emit chatRequested(hashname);
    } else {
        showFriendDetails(hashname);
    }
}

void ZLRosterWindow::contextMenu(const QPoint& at)
{
    // The position is in the viewport's coordinates, which is why the menu is later placed through
    // viewport() and not through the view.
    const QModelIndex index = m_view->indexAt(at);
    auto record = m_model->friendAt(index);
    if (!record) {
        return;
    }
    // Makes the clicked row current, so selectedFriend() and the details shortcut agree with the
    // menu.
    m_view->setCurrentIndex(index);
    // The menu's actions act on this friend, found again by identity.
    const QString hashname = QString::fromStdString(record->profileHashname());
    // The last action needs the friend object and not just its hashname. It holds a weak pointer,
    // so the menu entry does not keep the friend alive, and does nothing if the friend is gone.
    std::weak_ptr<ZLFriend> weak = record;
    QMenu menu(this);
    menu.addAction(QStringLiteral("Chat"), this, [this, hashname] { emit chatRequested(hashname); });
    menu.addAction(QStringLiteral("Details\u2026"), this, [this, hashname] { showFriendDetails(hashname); });
    if (record->state() != ZLFriend::State::Friends) {
        menu.addAction(QStringLiteral("Ask Again to Be Friends"), this, [weak] {
            if (auto target = weak.lock()) {
                target->requestFriendship();
            }
        });
    }
    // exec() returns once the menu has closed, so a menu on the stack lives long enough for its
    // actions.
    menu.exec(m_view->viewport()->mapToGlobal(at));
}

// The guarded pointer is null before the first use and again if the dialog is ever deleted, and in
// both cases a new one is made. The window is its parent and so its owner. The getters for the
// other single dialogs work the same way.
ZLAddFriendDialog* ZLRosterWindow::addFriendDialog()
{
    if (!m_addFriend) {
        m_addFriend = new ZLAddFriendDialog(m_controller, this);
    }
    return m_addFriend;
}

ZLPendingFriendsWindow* ZLRosterWindow::pendingFriendsWindow()
{
    if (!m_pending) {
        m_pending = new ZLPendingFriendsWindow(m_controller, this);
    }
    return m_pending;
}

ZLInviteDialog* ZLRosterWindow::inviteDialog()
{
    if (!m_invite) {
        m_invite = new ZLInviteDialog(m_controller, this);
    }
    return m_invite;
}

ZLOpenInvitationDialog* ZLRosterWindow::openInvitationDialog()
{
    if (!m_openInvitation) {
        m_openInvitation = new ZLOpenInvitationDialog(m_controller, this);
    }
    return m_openInvitation;
}

ZLFriendDetailsWindow* ZLRosterWindow::friendDetailsWindow(const QString& profileHashname)
{
    // Looking up an unknown key inserts an empty entry, which also serves a window that was
    // deleted since: both are null and are filled below.
    auto& window = m_details[profileHashname];
    if (!window) {
        ZLFriendsController* friends = m_controller.friendsController();
        auto record = friends ? friends->friendWithProfileHashname(profileHashname.toStdString()) : nullptr;
        if (!record) {
            // Takes out the entry that the lookup just inserted, so unknown hashnames do not pile
            // up in the map. The reference is dead after this and must not be used.
            m_details.erase(profileHashname);
            return nullptr;
        }
        window = new ZLFriendDetailsWindow(m_controller, record, this);
    }
    return window;
}

void ZLRosterWindow::showAddFriendWindow()
{
    ZLAddFriendDialog* dialog = addFriendDialog();
    // A dialog that is already open keeps what the user has typed; only a hidden one starts
    // afresh.
    if (!dialog->isVisible()) {
        dialog->reset();
    }
    dialog->show();
    // Showing a window that is already visible does not bring it forward, so it is also raised and
    // activated. The other show methods end the same way.
    dialog->raise();
    dialog->activateWindow();
}

void ZLRosterWindow::showInviteWindow()
{
    ZLInviteDialog* dialog = inviteDialog();
    // The device's paths and seeds may have changed since it was last shown.
    dialog->refresh();
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ZLRosterWindow::showOpenInvitationWindow(const QString& link)
{
    ZLOpenInvitationDialog* dialog = openInvitationDialog();
    // An empty link comes from the menu and leaves the dialog's contents as they were.
    if (!link.isEmpty()) {
        dialog->openLink(link);
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ZLRosterWindow::showPendingFriendsWindow()
{
    ZLPendingFriendsWindow* window = pendingFriendsWindow();
    window->reload();
    window->show();
    window->raise();
    window->activateWindow();
}

// Does nothing for a hashname that the friends controller does not know. Reloading on each call
// matters because the window is reused and may hold older details.
void ZLRosterWindow::showFriendDetails(const QString& profileHashname)
{
    if (ZLFriendDetailsWindow* window = friendDetailsWindow(profileHashname)) {
        window->reload();
        window->show();
        window->raise();
        window->activateWindow();
    }
}
