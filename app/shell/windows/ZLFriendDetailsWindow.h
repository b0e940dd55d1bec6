#pragma once

#include "ZLQueuedRefresh.h"

#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QVBoxLayout;
class ZLController;
class ZLFriend;

// One friend: picture, name and presence, the profile's entries, the
// profile key's fingerprint to compare out of band, the devices (with the
// ones that claim this friend without proof, to accept), the alias and the
// roster groups to edit, and removal of the friend.
class ZLFriendDetailsWindow : public QWidget
{
    Q_OBJECT

public:
    ZLFriendDetailsWindow(ZLController& controller, std::shared_ptr<ZLFriend> friendRecord, QWidget* parent = nullptr);
    ~ZLFriendDetailsWindow() override;

    const std::shared_ptr<ZLFriend>& friendRecord() const { return m_friend; }
    // The fingerprint as shown: four lines of four groups of four digits.
    static QString readableFingerprint(const std::string& fingerprint);

    QLineEdit* aliasField() const { return m_alias; }
    QListWidget* groupsList() const { return m_groups; }
    QPushButton* addGroupButton() const { return m_addGroup; }
    QPushButton* removeGroupButton() const { return m_removeGroup; }
    QListWidget* devicesList() const { return m_devices; }
    QPushButton* removeFriendButton() const { return m_removeFriend; }
    QLabel* fingerprintLabel() const { return m_fingerprint; }

    // Updates every field from the friend now.
    void reload();
    // Takes the groups as listed; false (and the list restored) when that
    // would leave the friend in no group.
    bool commitGroups();
    // Removes the friend after the user confirmed (the confirmation is
    // asked by the button; tests call this directly).
    void removeFriend();

signals:
    void removed(const QString& profileHashname);

private:
    void scheduleReload();
    void reloadDevices();
    void reloadGroups();
    void confirmRemoval();

    ZLController& m_controller;
    std::shared_ptr<ZLFriend> m_friend;
    QLabel* m_picture;
    QLabel* m_name;
    QLabel* m_status;
    QFormLayout* m_profile;
    QLabel* m_firstname;
    QLabel* m_lastname;
    QLabel* m_nickname;
    QLineEdit* m_alias;
    QLabel* m_fingerprint;
    QListWidget* m_devices;
    QVBoxLayout* m_claims;
    QListWidget* m_groups;
    QPushButton* m_addGroup;
    QPushButton* m_removeGroup;
    QPushButton* m_removeFriend;
    bool m_loading = false;
    std::vector<std::uint64_t> m_observers;
    ZLQueuedRefresh m_queuedReload { this, [this] { reload(); } };
};
