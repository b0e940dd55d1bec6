/*
 * Shows one friend's profile, devices and groups, and lets the user change the alias and groups,
 * accept devices or remove the friend. The friend record is the single source: edits are written
 * to it and the fields are then filled from it again. Notifications about friends and devices lead
 * to the same reload(), by way of scheduleReload(). As a reload can come while the user is typing,
 * the alias field and the group list are each skipped while being edited. m_loading marks changes
 * the window makes to the group list itself, so they are not taken for the user's.
 */
#include "ZLFriendDetailsWindow.h"

#include "ZLFriendStatus.h"
#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString qText(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* valueLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

ZLFriendDetailsWindow::ZLFriendDetailsWindow(
    ZLController& controller, std::shared_ptr<ZLFriend> friendRecord, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_friend(std::move(friendRecord))
    , m_picture(new QLabel(this))
    , m_name(new QLabel(this))
    , m_status(new QLabel(this))
    , m_profile(new QFormLayout)
    , m_firstname(valueLabel(this))
    , m_lastname(valueLabel(this))
    , m_nickname(valueLabel(this))
    , m_alias(new QLineEdit(this))
    , m_fingerprint(valueLabel(this))
    , m_devices(new QListWidget(this))
    , m_claims(new QVBoxLayout)
    , m_groups(new QListWidget(this))
    , m_addGroup(new QPushButton(QStringLiteral("Add Group"), this))
    , m_removeGroup(new QPushButton(QStringLiteral("Remove Group"), this))
    , m_removeFriend(new QPushButton(QStringLiteral("Remove Friend\u2026"), this))
{
    auto* layout = new QVBoxLayout(this);

    auto* header = new QHBoxLayout;
    m_picture->setFixedSize(64, 64);
    header->addWidget(m_picture, 0, Qt::AlignVCenter);
    auto* headerTexts = new QVBoxLayout;
    headerTexts->setSpacing(2);
    QFont big = m_name->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.4);
    m_name->setFont(big);
    headerTexts->addWidget(m_name);
    headerTexts->addWidget(m_status);
    header->addLayout(headerTexts, 1);
    header->setAlignment(headerTexts, Qt::AlignVCenter);
    layout->addLayout(header);

    auto* profileBox = new QGroupBox(QStringLiteral("Profile"), this);
    // m_profile was made without a parent; from here the box owns it. m_claims gets its owner the
    // same way, from addLayout() below.
    profileBox->setLayout(m_profile);
    m_profile->addRow(QStringLiteral("First name:"), m_firstname);
    m_profile->addRow(QStringLiteral("Last name:"), m_lastname);
    m_profile->addRow(QStringLiteral("Nickname:"), m_nickname);
    m_alias->setObjectName(QStringLiteral("alias"));
    m_alias->setPlaceholderText(QStringLiteral("A name only you see"));
    m_profile->addRow(QStringLiteral("Alias:"), m_alias);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_fingerprint->setFont(fixed);
    m_fingerprint->setToolTip(
        QStringLiteral("Compare this with what your friend's own window shows, in person or on a call."));
    m_profile->addRow(QStringLiteral("Fingerprint:"), m_fingerprint);
    layout->addWidget(profileBox);

    // Device IDs are shown whole, so they can be compared digit by digit.
    auto* devicesBox = new QGroupBox(QStringLiteral("Devices"), this);
    auto* devicesLayout = new QVBoxLayout(devicesBox);
    m_devices->setFont(fixed);
    m_devices->setMaximumHeight(64);
    devicesLayout->addWidget(m_devices);
    devicesLayout->addLayout(m_claims);
    layout->addWidget(devicesBox);

    auto* groupsBox = new QGroupBox(QStringLiteral("Groups"), this);
    auto* groupsLayout = new QHBoxLayout(groupsBox);
    m_groups->setMaximumHeight(72);
    m_groups->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    groupsLayout->addWidget(m_groups, 1);
    auto* groupButtons = new QVBoxLayout;
    groupButtons->addWidget(m_addGroup);
    groupButtons->addWidget(m_removeGroup);
    groupButtons->addStretch(1);
    groupsLayout->addLayout(groupButtons);
    layout->addWidget(groupsBox);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(m_removeFriend);
    layout->addLayout(bottom);

    // editingFinished comes on Return and again when the field loses focus. Comparing with the
    // stored alias makes the second one do nothing, and a blank field counts as equal to having no
    // alias.
    connect(m_alias, &QLineEdit::editingFinished, this, [this] {
        const std::string alias = m_alias->text().trimmed().toStdString();
        if (alias != m_friend->alias().value_or("")) {
            m_friend->setAlias(alias);
            reload();
        }
    });
    // itemChanged is also sent for changes made by code, so only those outside m_loading are
    // committed.
    connect(m_groups, &QListWidget::itemChanged, this, [this] {
        if (!m_loading) {
            commitGroups();
        }
    });
    connect(m_addGroup, &QPushButton::clicked, this, [this] {
        auto* item = new QListWidgetItem(QString());
        // Set before the item joins the list, because changing the flags of an item already in it
        // sends itemChanged.
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        m_loading = true;
        m_groups->addItem(item);
        m_loading = false;
        // Committed once named; an empty row is dropped then.
        m_groups->editItem(item);
    });
    connect(m_removeGroup, &QPushButton::clicked, this, [this] {
        // The last row cannot be removed, in keeping with the rule that a friend has at least one
        // group.
        if (auto* item = m_groups->currentItem(); item && m_groups->count() > 1) {
            m_loading = true;
            delete item;
            m_loading = false;
            // Deleting a row does not send itemChanged, so the new list is committed by hand.
            commitGroups();
        }
    });
    // Looks at the friend's stored groups, not the rows, so a new row without a name does not
    // enable the button by itself.
    connect(m_groups, &QListWidget::currentRowChanged, this,
        [this] { m_removeGroup->setEnabled(m_groups->currentItem() && m_friend->groups().size() > 1); });
    connect(m_removeFriend, &QPushButton::clicked, this, &ZLFriendDetailsWindow::confirmRemoval);

    if (ZLFriendsController* friends = controller.friendsController()) {
        ZLNotificationCenter& center = friends->app().notificationCenter();
        // The friend observer is registered for this record alone, the device observer for no
        // particular object, so news of another friend's device can cause a reload too.
        const void* object = m_friend.get();
        m_observers.push_back(center.addObserver(std::string(ZLFriendsController::kFriendChangedNotification), object,
            [this](const ZLNotification&) { scheduleReload(); }));
        m_observers.push_back(center.addObserver(std::string(ZLFriendsController::kFriendDeviceNotification), nullptr,
            [this](const ZLNotification&) { scheduleReload(); }));
    }
    resize(580, 600);
    reload();
}

ZLFriendDetailsWindow::~ZLFriendDetailsWindow()
{
    // The fields report focus and rows going as the base class deletes
    // them, when this object is no longer one.
    m_groups->disconnect(this);
    m_devices->disconnect(this);
    m_alias->disconnect(this);
    // The observers capture this object, so they must be removed before it goes. The friends
    // controller is asked for again because it can be null.
    if (ZLFriendsController* friends = m_controller.friendsController()) {
        for (auto token : m_observers) {
            friends->app().notificationCenter().removeObserver(token);
        }
    }
}

QString ZLFriendDetailsWindow::readableFingerprint(const std::string& fingerprint)
{
    // "abcd ef01 ..." (16 groups) as four lines of four groups.
    const QStringList groups = qText(fingerprint).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList lines;
    // mid() takes what is left at the end, so six groups give a line of four and a line of two. An
    // empty fingerprint gives an empty text.
    for (int i = 0; i < groups.size(); i += 4) {
        lines << groups.mid(i, 4).join(QLatin1Char(' '));
    }
    return lines.join(QLatin1Char('\n'));
}

void ZLFriendDetailsWindow::scheduleReload()
{
    m_queuedReload.schedule();
}

void ZLFriendDetailsWindow::reload()
{
    const ZLFriend& f = *m_friend;
    setWindowTitle(qText(f.displayName()));
    m_picture->setPixmap(ZLStatusImages::rounded(ZLStatusImages::thumbnail(f.thumbnail(), 128), 64));
    m_name->setText(qText(f.displayName()));
    m_status->setText(ZLFriendStatus::label(f));
    m_firstname->setText(qText(f.profileText("firstname")));
    m_lastname->setText(qText(f.profileText("lastname")));
    m_nickname->setText(qText(f.profileText("nickname")));
    // Text being typed would be overwritten by a reload from a notification, so the field is left
    // alone while it has focus.
    if (!m_alias->hasFocus()) {
        m_alias->setText(qText(f.alias().value_or("")));
    }
    m_fingerprint->setText(readableFingerprint(f.fingerprint()));
    reloadDevices();
    reloadGroups();
    m_removeFriend->setEnabled(f.state() != ZLFriend::State::Declined);
}

void ZLFriendDetailsWindow::reloadDevices()
{
    m_devices->clear();
    for (const auto& device : m_friend->devices()) {
        auto* item = new QListWidgetItem(qText(device->hashname()), m_devices);
        const bool online = device->online();
        item->setIcon(QIcon(ZLStatusImages::statusImage(online ? "status-green" : "status-grey", 16)));
        item->setToolTip(online ? QStringLiteral("Connected") : QStringLiteral("Not connected"));
    }
    // takeAt() hands over the layout item but not its widget, so each is deleted separately. The
    // widget goes by deleteLater(), since a click on its own button may still be in progress.
    while (QLayoutItem* item = m_claims->takeAt(0)) {
        if (item->widget()) {
            item->widget()->deleteLater();
        }
        delete item;
    }
    ZLFriendsController* friends = m_controller.friendsController();
    // The old claim rows are already cleared, so none stay behind when there is no friends
    // controller.
    if (!friends) {
        return;
    }
    // Devices that say they are this friend's without proof: the user, who
    // can ask the friend, decides.
    for (const auto& [device, profile] : friends->unprovenClaims()) {
        if (profile != m_friend->profileHashname()) {
            continue;
        }
        auto* row = new QWidget;
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        // Both values go in with one arg() call, so a "%1" in a friend's name is shown as it is
        // and not replaced. The ID is cut to 16 characters here, and the tooltip has all of it.
        auto* text = new QLabel(QStringLiteral("New device %1\u2026 says it is %2's.")
                                    .arg(qText(device).left(16), qText(m_friend->displayName())));
        text->setWordWrap(true);
        text->setToolTip(qText(device));
        rowLayout->addWidget(text, 1);
        auto* accept = new QPushButton(QStringLiteral("Accept Device"));
        accept->setObjectName(QStringLiteral("accept-") + qText(device));
        rowLayout->addWidget(accept);
        // Copied for the click handler, which runs long after the loop's references are gone;
        // structured bindings also cannot be captured before C++20.
        const std::string profileHashname = profile;
        const std::string deviceHashname = device;
        connect(accept, &QPushButton::clicked, this, [this, profileHashname, deviceHashname] {
            // Fetched again at the time of the click, when it may have become null.
            if (ZLFriendsController* directory = m_controller.friendsController()) {
                directory->acceptDevice(profileHashname, deviceHashname);
            }
            scheduleReload();
        });
        // The row had no parent until now; adding it to the layout gives it to the devices box.
        m_claims->addWidget(row);
    }
}

void ZLFriendDetailsWindow::reloadGroups()
{
    // A group name being typed is left alone until it is committed.
    QWidget* focus = QApplication::focusWidget();
    // The editor for a name is a child inside the list, so focus within the list but not on it
    // means that one is open.
    if (focus && focus != m_groups && m_groups->isAncestorOf(focus)) {
        return;
    }
    // Each item below is already in the list when its flags are set, which sends itemChanged.
    // Without m_loading the first one would commit a list of one group and lose the rest.
    m_loading = true;
    m_groups->clear();
    for (const auto& group : m_friend->groups()) {
        auto* item = new QListWidgetItem(qText(group), m_groups);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    m_loading = false;
    // Worked out afresh because clear() dropped the current row.
    m_removeGroup->setEnabled(m_groups->currentItem() && m_friend->groups().size() > 1);
}

bool ZLFriendDetailsWindow::commitGroups()
{
    std::vector<std::string> groups;
    for (int row = 0; row < m_groups->count(); ++row) {
        // Rows are passed on as typed, blank ones included; what to keep is left to setGroups().
        groups.push_back(m_groups->item(row)->text().toStdString());
    }
    // The friend keeps at least one group; an edit that would leave none
    // is undone.
    const bool taken = m_friend->setGroups(groups);
    // Called whether or not the groups were taken, so the list is filled from what the friend
    // holds and not from what was typed.
    reloadGroups();
    return taken;
}

void ZLFriendDetailsWindow::confirmRemoval()
{
    const QString name = qText(m_friend->displayName());
    // Cancel is the default button, so pressing Return by habit does not remove the friend.
    const auto answer = QMessageBox::question(this, QStringLiteral("Remove Friend"),
        QStringLiteral("Remove %1 from your friends?").arg(name),
        QMessageBox::StandardButtons(QMessageBox::Cancel | QMessageBox::Yes), QMessageBox::Cancel);
    if (answer == QMessageBox::Yes) {
        removeFriend();
    }
}

void ZLFriendDetailsWindow::removeFriend()
{
    m_friend->remove();
    // m_friend shares ownership of the record, so the hashname can still be read after remove().
    // Listeners hear of the removal before the window closes.
    emit removed(qText(m_friend->profileHashname()));
    close();
}
