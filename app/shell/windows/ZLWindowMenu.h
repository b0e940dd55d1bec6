#pragma once

#include <QObject>

class QMenu;
class ZLChatWindowRegistry;

// The open chats in the application's Window menu, kept in step with the
// registry: choosing one brings its tab forward.
class ZLWindowMenu : public QObject
{
    Q_OBJECT

public:
    ZLWindowMenu(ZLChatWindowRegistry& registry, QMenu& menu, QObject* parent = nullptr);

    void rebuild();

private:
    ZLChatWindowRegistry& m_registry;
    QMenu& m_menu;
};
