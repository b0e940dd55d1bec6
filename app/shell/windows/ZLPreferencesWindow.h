#pragma once

#include <QWidget>

class ZLController;

// Every setting bound to its control and written at once, the profile pane
// and launch at login.
class ZLPreferencesWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ZLPreferencesWindow(ZLController& controller, QWidget* parent = nullptr);

private:
    ZLController& m_controller;
};
