#include "ZLApplicationIcon.h"

// The resource lives in a static library: nothing would pull its object
// file into the program without this reference.
static void initDesktopResources()
{
    Q_INIT_RESOURCE(desktop);
}

QIcon ZLApplicationIcon::icon()
{
    return QIcon::fromTheme(id(), builtIn());
}

QIcon ZLApplicationIcon::builtIn()
{
    initDesktopResources();
    return QIcon(QStringLiteral(":/icons/%1.png").arg(id()));
}
