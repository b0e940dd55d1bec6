/*
 * Shows one row per pending friend request and lets the user accept or decline it. The constructor
 * builds an empty scrolling list, observes three notifications of the friends controller and fills
 * the list with a first reload. Notifications and button clicks don't touch the rows themselves:
 * they schedule a queued reload, which throws away the rows and builds new ones from the
 * controller's current pending list. The destructor takes the observers back, because their
 * callbacks hold a plain pointer to the window.
 */
#include "ZLPendingFriendsWindow.h"

#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

ZLPendingFriendsWindow::ZLPendingFriendsWindow(ZLController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
    , m_rowsLayout(nullptr)
    , m_placeholder(new QLabel(QStringLiteral("No pending friend requests.")))
{
    setWindowTitle(QStringLiteral("Pending Friend Requests"));
    auto* layout = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    auto* content = new QWidget(scroll);
    m_rowsLayout = new QVBoxLayout(content);
    m_rowsLayout->setSpacing(0);
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setEnabled(false);
    m_placeholder->setMinimumHeight(48);
    // The label was created without a parent; joining this layout makes it a child of the content
    // widget, which then owns it.
    m_rowsLayout->addWidget(m_placeholder);
    // The stretch stays last and pushes the rows to the top. Reload inserts from index 0, so with
    // three rows the placeholder sits at 3 and the stretch at 4.
    m_rowsLayout->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    resize(460, 300);

    if (ZLFriendsController* friends = controller.friendsController()) {
        ZLNotificationCenter& center = friends->app().notificationCenter();
        for (auto name : { ZLFriendsController::kFriendshipUpdateNotification,
                 ZLFriendsController::kProfileDataNotification, ZLFriendsController::kProfileThumbnailNotification }) {
            // Each token is kept, since the destructor needs it to unregister the callback.
            m_observers.push_back(
                center.addObserver(std::string(name), nullptr, [this](const ZLNotification&) { scheduleReload(); }));
        }
    }
    reload();
}

ZLPendingFriendsWindow::~ZLPendingFriendsWindow()
{
    if (ZLFriendsController* friends = m_controller.friendsController()) {
        for (auto token : m_observers) {
            friends->app().notificationCenter().removeObserver(token);
        }
    }
}

void ZLPendingFriendsWindow::scheduleReload()
{
    m_queuedReload.schedule();
}

void ZLPendingFriendsWindow::reload()
{
    for (Row& row : m_rows) {
        m_rowsLayout->removeWidget(row.widget);
        // The row's own button may be the one whose click led here.
        row.widget->hide();
        row.widget->deleteLater();
    }
    m_rows.clear();
    ZLFriendsController* friends = m_controller.friendsController();
    // Without a friends controller the list is simply empty, and the placeholder shows.
    const auto pending = friends ? friends->pendingFriends() : std::vector<std::shared_ptr<ZLFriend>> {};
    int at = 0;
    for (const auto& record : pending) {
        Row row = makeRow(record);
        m_rowsLayout->insertWidget(at++, row.widget);
        m_rows.push_back(row);
    }
    m_placeholder->setVisible(m_rows.empty());
}

// Builds the row's widgets but adds them to no window: the frame has no parent until reload
// inserts it in the layout. The caller must do so, or nobody owns it.
ZLPendingFriendsWindow::Row ZLPendingFriendsWindow::makeRow(const std::shared_ptr<ZLFriend>& record)
{
    Row row;
    row.hashname = QString::fromStdString(record->profileHashname());
    row.widget = new QFrame;
    row.widget->setObjectName(QStringLiteral("pending-") + row.hashname);
    auto* layout = new QHBoxLayout(row.widget);
    auto* picture = new QLabel(row.widget);
    picture->setPixmap(ZLStatusImages::rounded(ZLStatusImages::thumbnail(record->thumbnail(), 80), 40));
    picture->setFixedSize(40, 40);
    layout->addWidget(picture);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new QLabel(QString::fromStdString(record->displayName()), row.widget);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    texts->addWidget(name);
    // Only the first 19 characters fit the row's short form; the tooltip below carries the whole
    // fingerprint.
    auto* fingerprint = new QLabel(QString::fromStdString(record->fingerprint()).left(19) + QStringLiteral(" \u2026"));
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(name->font().pointSizeF() * 0.85);
    fingerprint->setFont(fixed);
    fingerprint->setEnabled(false);
    fingerprint->setToolTip(QString::fromStdString(record->fingerprint()));
    texts->addWidget(fingerprint);
    layout->addLayout(texts, 1);
    row.accept = new QPushButton(QStringLiteral("Accept"), row.widget);
    row.decline = new QPushButton(QStringLiteral("Decline"), row.widget);
    layout->addWidget(row.decline);
    layout->addWidget(row.accept);
    // Bound to this person, not to a position in the list: the list may
    // have changed by the time the button is pressed.
    std::weak_ptr<ZLFriend> weak = record;
    connect(row.accept, &QPushButton::clicked, this, [this, weak] {
        // The weak pointer doesn't keep the friend alive, and the state is checked again at the
        // click, so a request already answered or withdrawn is left alone.
        if (auto target = weak.lock(); target && target->state() == ZLFriend::State::RequestedByFriend) {
            target->acceptFriendshipRequest();
        }
        // Scheduled even when nothing was accepted, so that a row gone stale disappears too.
        scheduleReload();
    });
    connect(row.decline, &QPushButton::clicked, this, [this, weak] {
        if (auto target = weak.lock(); target && target->state() == ZLFriend::State::RequestedByFriend) {
            target->declineFriendshipRequest();
        }
        scheduleReload();
    });
    return row;
}

// Rows count from 0 in the order of the last reload: with two rows, 0 and 1 are valid, while -1
// and 2 give an empty string.
QString ZLPendingFriendsWindow::rowHashname(int row) const
{
    return row >= 0 && row < rowCount() ? m_rows[row].hashname : QString();
}

QPushButton* ZLPendingFriendsWindow::acceptButton(int row) const
{
    // The button belongs to its row and goes with it at the next reload, so callers shouldn't hold
    // on to it.
    return row >= 0 && row < rowCount() ? m_rows[row].accept : nullptr;
}

QPushButton* ZLPendingFriendsWindow::declineButton(int row) const
{
    return row >= 0 && row < rowCount() ? m_rows[row].decline : nullptr;
}
