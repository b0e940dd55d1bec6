#pragma once

#include <QMainWindow>

class ZLController;

// The main window: the user's friends in their groups with their presence,
// the presence menu, and the ways to add a friend and answer requests.
class ZLRosterWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ZLRosterWindow(ZLController& controller, QWidget* parent = nullptr);

private:
    ZLController& m_controller;
};
