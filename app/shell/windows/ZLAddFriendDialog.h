#pragma once

#include <QDialog>
#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class ZLController;
class ZLFriend;

// Adds a friend by the device ID they handed over: the 64 hex digits are
// checked as typed, the device is looked up over the network (at most five
// seconds), the person found is shown, and a friend request goes out when
// the user confirms. The dialog also shows this device's own ID to pass on.
class ZLAddFriendDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Step
    {
        Editing,
        LookingUp,
        Found,
        NotFound,
        Sent,
    };

    explicit ZLAddFriendDialog(ZLController& controller, QWidget* parent = nullptr);

    // Trimmed and lower-cased; a valid ID is exactly 64 hex digits.
    static QString normalisedHashname(const QString& text);
    static bool isDeviceHashname(const QString& text);

    Step step() const { return m_step; }
    QLineEdit* hashnameField() const { return m_hashnameField; }
    QPushButton* actionButton() const { return m_actionButton; }
    QLabel* messageLabel() const { return m_message; }
    std::shared_ptr<ZLFriend> foundFriend() const { return m_found; }

    // Back to an empty field (the dialog is reused).
    void reset();

private:
    void edited();
    void act();
    void lookUp(const QString& hashname);
    void lookupFinished(const QString& hashname, const std::shared_ptr<ZLFriend>& found);
    void sendRequest();
    void setStep(Step step, const QString& message);

    ZLController& m_controller;
    QLineEdit* m_hashnameField;
    QLabel* m_message;
    QLabel* m_resultPicture;
    QLabel* m_resultName;
    QProgressBar* m_progress;
    QPushButton* m_actionButton;
    Step m_step = Step::Editing;
    QString m_lookingFor;
    std::shared_ptr<ZLFriend> m_found;
};
