#pragma once

#include "ZLAddParticipantDialog.h"

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;
class QWidget;
class ZLChatTextEdit;
class ZLChatWindowTab;

// The widgets of one tab: the header (picture, name and status, or the
// group's participants each with a menu; add participants; call) and the
// input with its attachments. The window stacks the headers over its one
// transcript view and the inputs under it.
class ZLChatTabView : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        // Copies the transcript's selection; false when it has none.
        std::function<bool()> copyTranscriptSelection;
        // Friends online now, for the add-participant dialog: profile, name.
        std::function<std::vector<std::pair<std::string, std::string>>()> onlineFriends;
        std::string ownDeviceHashname;
    };

    ZLChatTabView(ZLChatWindowTab& tab, Hooks hooks, QObject* parent = nullptr);
    ~ZLChatTabView() override;

    ZLChatWindowTab& tab() const { return m_tab; }
    // Owned by whoever lays them out (the window's stacks).
    QWidget* header() const { return m_header; }
    QWidget* inputPanel() const { return m_inputPanel; }
    ZLChatTextEdit* input() const { return m_input; }

    QLabel* nameLabel() const { return m_name; }
    QLabel* statusLabel() const { return m_status; }
    QWidget* participantsBar() const { return m_participants; }
    QPushButton* addParticipantsButton() const { return m_addParticipants; }
    QPushButton* callButton() const { return m_call; }
    QLabel* attachmentsLabel() const { return m_attachments; }
    // The alert shown last (tests), or null.
    QMessageBox* lastAlert() const { return m_alert; }
    ZLAddParticipantDialog* addParticipantDialog() const { return m_dialog; }

    // The add-participant button: the dialog for the host, else an alert.
    void addParticipants();
    // Return in the input.
    void sendInput();
    void copyText();

signals:
    void closeTabRequested();
    void nextTabRequested();
    void previousTabRequested();
    void chatWithFriendRequested(const QString& profileHashname);
    void viewFriendRequested(const QString& profileHashname);

private:
    void refreshHeader();
    void refreshAttachments();
    void showAlert(const QString& message, const QString& informative, const QString& button);
    QToolButton* participantButton(const std::string& profile, const std::string& name);

    ZLChatWindowTab& m_tab;
    Hooks m_hooks;
    QWidget* m_header;
    QLabel* m_picture;
    QLabel* m_name;
    QLabel* m_status;
    QWidget* m_participants;
    QPushButton* m_addParticipants;
    QPushButton* m_call;
    QWidget* m_inputPanel;
    ZLChatTextEdit* m_input;
    QLabel* m_attachments;
    QPointer<QMessageBox> m_alert;
    QPointer<ZLAddParticipantDialog> m_dialog;
};
