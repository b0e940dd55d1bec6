#pragma once

#include <QDialog>
#include <memory>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QTimer;
class ZLController;
class ZLFriend;

// Adds a friend by the device ID they handed over: the 64 hex digits are
// checked as typed, the device is looked up over the network (at most five
// seconds), the person found is shown, and a friend request goes out when
// the user confirms. The dialog also shows this device's own ID to pass on,
// and the devices heard on this network (refreshed while it is open):
// choosing one fills in its ID.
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
    QListWidget* nearbyList() const { return m_nearby; }
    QLabel* nearbyPlaceholder() const { return m_nearbyPlaceholder; }
    // Role of a nearby row's device ID.
    static constexpr int HashnameRole = Qt::UserRole + 1;
    static constexpr int kNearbyRefreshMillis = 2000;

    // Back to an empty field (the dialog is reused).
    void reset();
    // Shows the devices heard on this network now.
    void refreshNearby();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void edited();
    void act();
    void lookUp(const QString& hashname);
    void lookupFinished(const QString& hashname, const std::shared_ptr<ZLFriend>& found);
    void sendRequest();
    void setStep(Step step, const QString& message);
    void nearbyChosen(QListWidgetItem* item);

    ZLController& m_controller;
    QLineEdit* m_hashnameField;
    QLabel* m_message;
    QLabel* m_resultPicture;
    QLabel* m_resultName;
    QProgressBar* m_progress;
    QPushButton* m_actionButton;
    QListWidget* m_nearby;
    QLabel* m_nearbyPlaceholder;
    QTimer* m_nearbyTimer;
    Step m_step = Step::Editing;
    QString m_lookingFor;
    std::shared_ptr<ZLFriend> m_found;
};
