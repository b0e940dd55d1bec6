#pragma once

#include <QDialog>
#include <QImage>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class ZLController;

// Shows this device's invitation link to hand to a friend: the text to copy
// and send, and the same link as a QR code to scan from the screen. The
// link carries the device's current paths and seeds, so it is made again
// each time the dialog is shown.
class ZLInviteDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ZLInviteDialog(ZLController& controller, QWidget* parent = nullptr);

    // Empty while the device is not running.
    QString link() const { return m_link; }
    QPlainTextEdit* linkField() const { return m_linkField; }
    QPushButton* copyButton() const { return m_copy; }
    QLabel* codeLabel() const { return m_code; }
    QLabel* messageLabel() const { return m_message; }
    // Null when there is no link or it is too long for a QR code.
    QImage codeImage() const { return m_codeImage; }

public slots:
    // Makes the link again from the device as it is now.
    void refresh();
    void copyToClipboard();

private:
    ZLController& m_controller;
    QPlainTextEdit* m_linkField;
    QPushButton* m_copy;
    QLabel* m_code;
    QLabel* m_message;
    QString m_link;
    QImage m_codeImage;
};
