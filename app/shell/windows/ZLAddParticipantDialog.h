#pragma once

#include <QDialog>
#include <string>
#include <vector>

class QLineEdit;
class QListWidget;
class QPushButton;

// Adds people to a chat this device hosts: a device hashname typed or
// pasted (spaces around it and capitals are forgiven; the button turns on
// exactly at 64 hex digits), or one of the friends online now.
class ZLAddParticipantDialog : public QDialog
{
    Q_OBJECT

public:
    struct OnlineFriend
    {
        std::string profileHashname;
        std::string name;
    };

    ZLAddParticipantDialog(std::string ownDeviceHashname, QWidget* parent = nullptr);

    void setOnlineFriends(const std::vector<OnlineFriend>& friends);

    QLineEdit* hashnameField() const { return m_hashnameField; }
    QPushButton* addHashnameButton() const { return m_addHashname; }
    QListWidget* friendsList() const { return m_friends; }
    QPushButton* addFriendButton() const { return m_addFriend; }

signals:
    void deviceChosen(const QString& deviceHashname);
    void friendChosen(const QString& profileHashname);

private:
    void hashnameEdited();

    std::string m_ownDevice;
    QLineEdit* m_hashnameField;
    QPushButton* m_addHashname;
    QListWidget* m_friends;
    QPushButton* m_addFriend;
};
