#pragma once

#include "events/ZLEventSource.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QTabWidget;
class ZLController;
class ZLManageSeedsWindow;
class ZLProfilePane;

// Every setting bound to its control and written at once, the profile pane
// and launch at login.
class ZLPreferencesWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ZLPreferencesWindow(ZLController& controller, QWidget* parent = nullptr);

    // The control of a setting by its key ("hideOffline", "names", ...).
    QCheckBox* checkBox(const QString& key) const;
    QComboBox* menu(const QString& key) const;
    ZLProfilePane* profilePane() const { return m_profile; }
    QTabWidget* panes() const { return m_panes; }
    // Why launching at login could not be changed; empty when it could.
    QString launchError() const;

private:
    QCheckBox* addCheckBox(QWidget* pane, const QString& key, const QString& title);
    QComboBox* addMenu(
        QWidget* pane, const QString& key, const QString& title, const QList<QPair<QString, QString>>& items);
    void setOpensAtLogin(bool on);
    void showSeedGroups();
    void closeEvent(QCloseEvent* event) override;

    ZLController& m_controller;
    ZLEventSource m_events;
    QTabWidget* m_panes;
    ZLProfilePane* m_profile;
    QCheckBox* m_openAtLogin = nullptr;
    QLabel* m_launchError = nullptr;
    ZLManageSeedsWindow* m_seeds = nullptr;
};
