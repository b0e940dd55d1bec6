#pragma once

#include "friends/ZLPresence.h"

#include <QActionGroup>
#include <QMenu>
#include <atomic>
#include <cstdint>

class ZLController;

// The user's own presence to choose from: online, away, unavailable and
// offline, the current one checked. Choosing one asks the application
// controller; the check follows "statusChanged", where idle shows as away.
class ZLPresenceMenu : public QMenu
{
    Q_OBJECT

public:
    explicit ZLPresenceMenu(ZLController& controller, QWidget* parent = nullptr);
    ~ZLPresenceMenu() override;

    // The presence shown (idle appears as away).
    ZLPresence shownPresence() const { return m_shown; }
    QAction* actionFor(ZLPresence presence) const;
    static QString labelOf(ZLPresence presence);
    static QString imageNameOf(ZLPresence presence);

signals:
    // The shown presence changed.
    void presenceShown(ZLPresence presence);

private:
    void show(ZLPresence presence);

    ZLController& m_controller;
    QActionGroup* m_group;
    ZLPresence m_shown = ZLPresence::Offline;
    std::uint64_t m_observer = 0;
};
