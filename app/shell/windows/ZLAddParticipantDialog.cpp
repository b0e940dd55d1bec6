/*
 * Offers two ways to name one participant, and closes after either. A typed ID leaves as
 * deviceChosen with a device hashname, a friend from the list as friendChosen with a profile
 * hashname, so receivers must not mix the two up. The dialog adds nobody itself: it emits the
 * signal and then accepts. ID checking is shared with ZLAddFriendDialog, and the caller supplies
 * the friends through setOnlineFriends().
 */
#include "ZLAddParticipantDialog.h"

#include "ZLAddFriendDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kProfileRole = Qt::UserRole + 1;
} // namespace

ZLAddParticipantDialog::ZLAddParticipantDialog(std::string ownDeviceHashname, QWidget* parent)
    : QDialog(parent)
    , m_ownDevice(std::move(ownDeviceHashname))
    , m_hashnameField(new QLineEdit(this))
    , m_addHashname(new QPushButton(QStringLiteral("Add"), this))
    , m_friends(new QListWidget(this))
    , m_addFriend(new QPushButton(QStringLiteral("Add Friend"), this))
{
    setWindowTitle(QStringLiteral("Add Participants"));
    m_hashnameField->setPlaceholderText(QStringLiteral("Device ID (64 characters)"));
    // Both buttons start disabled, as the handlers that enable them run only on a change and the
    // field and list begin empty.
    m_addHashname->setEnabled(false);
    m_addFriend->setEnabled(false);

    auto* byID = new QHBoxLayout;
    byID->addWidget(m_hashnameField, 1);
    byID->addWidget(m_addHashname);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Add a device by its ID:"), this));
    layout->addLayout(byID);
    layout->addWidget(new QLabel(QStringLiteral("Or a friend who is online:"), this));
    layout->addWidget(m_friends, 1);
    layout->addWidget(m_addFriend, 0, Qt::AlignRight);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_hashnameField, &QLineEdit::textChanged, this, &ZLAddParticipantDialog::hashnameEdited);
    connect(m_addHashname, &QPushButton::clicked, this, [this] {
        const QString hashname = ZLAddFriendDialog::normalisedHashname(m_hashnameField->text());
        // The same test as in hashnameEdited(), so an ID that is malformed or this device's own is
        // never emitted, whatever state the button is in.
        if (!ZLAddFriendDialog::isDeviceHashname(hashname) || hashname.toStdString() == m_ownDevice) {
            return;
        }
        // Emitted before accept(), so directly connected receivers have handled the choice by the
        // time the dialog reports that it finished.
        emit deviceChosen(hashname);
        accept();
    });
    connect(m_friends, &QListWidget::currentRowChanged, this, [this](int row) { m_addFriend->setEnabled(row >= 0); });
    auto chooseFriend = [this] {
        if (auto* item = m_friends->currentItem()) {
            emit friendChosen(item->data(kProfileRole).toString());
            accept();
        }
    };
    connect(m_addFriend, &QPushButton::clicked, this, chooseFriend);
    connect(m_friends, &QListWidget::itemDoubleClicked, this, chooseFriend);
}

// Replaces the whole list and doesn't restore the earlier choice, so the user has to pick again
// after an update.
void ZLAddParticipantDialog::setOnlineFriends(const std::vector<OnlineFriend>& friends)
{
    m_friends->clear();
    for (const auto& f : friends) {
        auto* item = new QListWidgetItem(QString::fromStdString(f.name), m_friends);
        item->setData(kProfileRole, QString::fromStdString(f.profileHashname));
        item->setSizeHint(QSize(0, 36));
    }
    // Brings the button in line with the rebuilt list: it is off while no row is current, which is
    // also the case for an empty list.
    m_addFriend->setEnabled(m_friends->currentRow() >= 0);
}

void ZLAddParticipantDialog::hashnameEdited()
{
    const QString hashname = ZLAddFriendDialog::normalisedHashname(m_hashnameField->text());
    m_addHashname->setEnabled(ZLAddFriendDialog::isDeviceHashname(hashname) && hashname.toStdString() != m_ownDevice);
}
