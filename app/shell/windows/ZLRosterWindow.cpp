#include "ZLRosterWindow.h"

#include "shell/ZLController.h"

ZLRosterWindow::ZLRosterWindow(ZLController& controller, QWidget* parent)
    : QMainWindow(parent)
    , m_controller(controller)
{
    setWindowTitle(QStringLiteral("Zolan Messenger"));
}
