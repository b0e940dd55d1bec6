#pragma once

#include "events/ZLEventSource.h"

#include <QWidget>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class ZLController;

// The seed groups: which one the node uses, and the seeds of the user's own
// groups, added by pasting a seed's description and removed from a list.
// Seeds are re-read at once: a new group in use, or a new seed in it, is
// contacted without a restart.
class ZLManageSeedsWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ZLManageSeedsWindow(ZLController& controller, QWidget* parent = nullptr);

    // What the buttons do.
    bool useGroup(const std::string& group);
    // Adds to the own group named in the group field (made when new).
    bool addSeed(const QString& group, const QString& description);
    bool removeSeed(const std::string& group, const std::string& hashname);

    QComboBox* groupInUse() const { return m_inUse; }
    QComboBox* ownGroups() const { return m_own; }
    QListWidget* seedList() const { return m_seeds; }
    QLabel* status() const { return m_status; }

private:
    void fillGroups();
    void fillSeeds();
    void reloadSeeds();

    ZLController& m_controller;
    ZLEventSource m_events;
    QComboBox* m_inUse;
    QComboBox* m_own;
    QListWidget* m_seeds;
    QPlainTextEdit* m_description;
    QLabel* m_status;
};
