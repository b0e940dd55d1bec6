#include "ZLWindowMenu.h"

#include "ZLChatWindowRegistry.h"

#include <QMenu>
#include <QPointer>

namespace {
// Marks the menu's chat entries; the menu may hold other items too.
constexpr const char* kChatEntry = "zolanChatEntry";
} // namespace

ZLWindowMenu::ZLWindowMenu(ZLChatWindowRegistry& registry, QMenu& menu, QObject* parent)
    : QObject(parent)
    , m_registry(registry)
    , m_menu(menu)
{
    // Queued: a burst of changes rebuilds the menu once.
    connect(&registry, &ZLChatWindowRegistry::openChatsChanged, this, &ZLWindowMenu::rebuild, Qt::QueuedConnection);
    rebuild();
}

void ZLWindowMenu::rebuild()
{
    for (QAction* action : m_menu.actions()) {
        if (action->property(kChatEntry).toBool()) {
            m_menu.removeAction(action);
            action->deleteLater();
        }
    }
    for (ZLChatWindowTab* tab : m_registry.openChats()) {
        QAction* action = m_menu.addAction(tab->windowTitle());
        action->setProperty(kChatEntry, true);
        QPointer<ZLChatWindowTab> target(tab);
        connect(action, &QAction::triggered, this, [this, target] {
            if (target) {
                m_registry.showTab(*target);
            }
        });
    }
}
