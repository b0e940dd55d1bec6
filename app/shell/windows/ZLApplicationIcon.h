#pragma once

#include <QIcon>
#include <QString>

// The application's icon: the installed theme's, else the copy built into
// the program (a build run from its tree has no installed icon).
class ZLApplicationIcon
{
public:
    // The icon name and desktop-file id, reverse DNS.
    static QString id() { return QStringLiteral("org.zolan.Messenger"); }
    static QIcon icon();
    // The built-in copy alone.
    static QIcon builtIn();
};
