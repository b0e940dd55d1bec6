/*
 * Offers the user's presence as a group of checkable actions and keeps the check in step with the
 * application. A click goes to the controller's updateStatus; the answer comes back as a status
 * notification, which is queued to the GUI thread and ends in show. That method moves the check
 * and emits presenceShown when the shown value differs from the last one.
 */
#include "ZLPresenceMenu.h"

#include "ZLStatusImages.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"

#include <QPointer>

namespace {

// Sets the order in the menu. Idle is left out, as it can't be chosen.
constexpr ZLPresence kChoices[]
    = { ZLPresence::Online, ZLPresence::Away, ZLPresence::Unavailable, ZLPresence::Offline };

} // namespace

ZLPresenceMenu::ZLPresenceMenu(ZLController& controller, QWidget* parent)
    : QMenu(QStringLiteral("&Status"), parent)
    , m_controller(controller)
    , m_group(new QActionGroup(this))
{
    for (ZLPresence presence : kChoices) {
        QAction* action = addAction(QIcon(ZLStatusImages::statusImage(imageNameOf(presence), 16)), labelOf(presence));
        action->setCheckable(true);
        action->setData(static_cast<int>(presence));
        // An action group is exclusive by default, so checking one action unchecks the one before.
        m_group->addAction(action);
        // Bound to triggered, not toggled: setChecked in show doesn't emit triggered, so a
        // reported status isn't sent back to the controller as a new request.
        connect(action, &QAction::triggered, this, [this, presence] { m_controller.updateStatus(presence); });
    }
    show(controller.currentStatus());
    if (ZLFriendsController* friends = controller.friendsController()) {
        m_observer = friends->app().notificationCenter().addObserver(
            std::string(ZLFriendsController::kStatusChangedNotification), nullptr, [this](const ZLNotification& note) {
                const int* value = note.value<int>(ZLFriendsController::kStatusKey);
                auto presence = value ? ZLPresenceText::fromValue(*value) : std::nullopt;
                // A note without a value, or with a number that fromValue doesn't know, leaves the
                // menu as it is.
                if (!presence) {
                    return;
                }
                // Posted on the loop thread; the check changes on the GUI's.
                QMetaObject::invokeMethod(
                    this, [this, shown = *presence] { show(shown); }, Qt::QueuedConnection);
            });
    }
}

ZLPresenceMenu::~ZLPresenceMenu()
{
    // A token of 0 means the constructor registered nothing.
    if (ZLFriendsController* friends = m_controller.friendsController(); friends && m_observer) {
        friends->app().notificationCenter().removeObserver(m_observer);
    }
}

QAction* ZLPresenceMenu::actionFor(ZLPresence presence) const
{
    for (QAction* action : m_group->actions()) {
        if (action->data().toInt() == static_cast<int>(presence)) {
            return action;
        }
    }
    // Reached for Idle, which has no action; callers must expect null.
    return nullptr;
}

QString ZLPresenceMenu::labelOf(ZLPresence presence)
{
    switch (presence) {
    case ZLPresence::Online:
        return QStringLiteral("Online");
    case ZLPresence::Away:
    case ZLPresence::Idle:
        return QStringLiteral("Away");
    case ZLPresence::Unavailable:
        return QStringLiteral("Unavailable");
    case ZLPresence::Offline:
        break;
    }
    return QStringLiteral("Offline");
}

QString ZLPresenceMenu::imageNameOf(ZLPresence presence)
{
    switch (presence) {
    case ZLPresence::Online:
        return QStringLiteral("status-green");
    case ZLPresence::Away:
    case ZLPresence::Idle:
        return QStringLiteral("status-yellow");
    case ZLPresence::Unavailable:
        return QStringLiteral("status-red");
    case ZLPresence::Offline:
        break;
    }
    return QStringLiteral("status-grey");
}

void ZLPresenceMenu::show(ZLPresence presence)
{
    // Idle is the machine's doing, not a choice: it shows as away.
    if (presence == ZLPresence::Idle) {
        presence = ZLPresence::Away;
    }
    // The check is set even when the shown presence is unchanged, because a click moves it before
    // any status is reported. The signal below is stricter: going from away to idle maps to away
    // twice and emits nothing.
    if (QAction* action = actionFor(presence)) {
        action->setChecked(true);
    }
    if (m_shown != presence) {
        m_shown = presence;
        emit presenceShown(presence);
    }
}
