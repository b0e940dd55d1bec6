#include "ZLPreferencesWindow.h"

#include "shell/ZLController.h"

ZLPreferencesWindow::ZLPreferencesWindow(ZLController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_controller(controller)
{
    setWindowTitle(QStringLiteral("Preferences"));
}
