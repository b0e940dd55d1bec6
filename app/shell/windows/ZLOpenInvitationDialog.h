#pragma once

#include "friends/ZLInvitation.h"

#include <QDialog>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class ZLController;
class ZLFriend;
class ZLInvitationOpener;

// Opens an invitation link a friend sent: the link is read and the person it
// comes from shown (name, fingerprint, the seeds it brings and the group
// they will be kept in); nothing is kept and nobody contacted until the user
// presses "Send Friend Request". A link the reader refuses is explained and
// changes nothing.
class ZLOpenInvitationDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Step
    {
        Editing,
        Refused,
        Preview,
        Sending,
        Sent,
        Failed,
    };

    explicit ZLOpenInvitationDialog(ZLController& controller, QWidget* parent = nullptr);
    ~ZLOpenInvitationDialog() override;

    Step step() const { return m_step; }
    QLineEdit* linkField() const { return m_linkField; }
    QPushButton* openButton() const { return m_openButton; }
    QPushButton* sendButton() const { return m_sendButton; }
    QLabel* messageLabel() const { return m_message; }
    QWidget* previewPane() const { return m_preview; }
    QLabel* nameLabel() const { return m_name; }
    QLabel* fingerprintLabel() const { return m_fingerprint; }
    QLabel* seedsLabel() const { return m_seeds; }
    QLabel* groupLabel() const { return m_group; }
    std::shared_ptr<ZLFriend> foundFriend() const { return m_found; }

public slots:
    // Puts the link in the field and reads it (a link handed to the
    // application).
    void openLink(const QString& link);
    void open();
    void sendRequest();

private:
    void edited();
    void setStep(Step step, const QString& message);
    void showPreview();
    void requestFinished(const std::shared_ptr<ZLFriend>& found, const std::string& error);

    ZLController& m_controller;
    std::unique_ptr<ZLInvitationOpener> m_opener;
    QLineEdit* m_linkField;
    QPushButton* m_openButton;
    QLabel* m_message;
    QWidget* m_preview;
    QLabel* m_name;
    QLabel* m_fingerprint;
    QLabel* m_seeds;
    QLabel* m_group;
    QPushButton* m_sendButton;
    Step m_step = Step::Editing;
    // What the preview shows and a click confirms; kept apart from the
    // field, which the user may edit afterwards.
    std::optional<ZLInvitation> m_invitation;
    std::shared_ptr<ZLFriend> m_found;
};
