/*
 * Builds a dialog around one link and keeps the text field, QR image, message and copy button in
 * step with it. The constructor lays out the widgets and then calls refresh(), which asks for an
 * invitation and derives each of those parts from the result. The copy action takes the stored
 * link, not the field's contents.
 */
#include "ZLInviteDialog.h"

#include "ZLQRCodeImage.h"
#include "shell/ZLController.h"
#include "shell/ZLInvitationMaker.h"

#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Large enough for a phone to read a dense code off the screen, small
// enough that the largest codes still fit a laptop's screen.
constexpr int kPixelsPerModule = 3;

} // namespace

ZLInviteDialog::ZLInviteDialog(ZLController& controller, QWidget* parent)
    : QDialog(parent)
    , m_controller(controller)
    , m_linkField(new QPlainTextEdit(this))
    , m_copy(new QPushButton(QStringLiteral("Copy Link"), this))
    , m_code(new QLabel(this))
    , m_message(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Invite a Friend"));
    auto* layout = new QVBoxLayout(this);

    auto* intro = new QLabel(
        QStringLiteral("Send this link to your friend, or let them scan the code. Opening it in Zolan Messenger "
                       "shows your name and fingerprint, and sends you a friend request once they confirm."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    m_code->setObjectName(QStringLiteral("code"));
    m_code->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_code, 0, Qt::AlignHCenter);

    m_message->setObjectName(QStringLiteral("message"));
    m_message->setWordWrap(true);
    layout->addWidget(m_message);

    m_linkField->setObjectName(QStringLiteral("linkField"));
    m_linkField->setReadOnly(true);
    m_linkField->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_linkField->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // A link has no spaces to break at, so wrapping must be allowed at any character.
    m_linkField->setWordWrapMode(QTextOption::WrapAnywhere);
    // Five text lines plus 12 pixels: with a line spacing of 16 that is 92. A longer link scrolls
    // inside the field.
    m_linkField->setMaximumHeight(m_linkField->fontMetrics().lineSpacing() * 5 + 12);
    layout->addWidget(m_linkField);

    auto* buttons = new QDialogButtonBox(this);
    m_copy->setObjectName(QStringLiteral("copyButton"));
    // ActionRole leaves the dialog open after the click, unlike Close, which the box reports as
    // rejected.
    buttons->addButton(m_copy, QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_copy, &QPushButton::clicked, this, &ZLInviteDialog::copyToClipboard);
    layout->addWidget(buttons);

    refresh();
}

void ZLInviteDialog::refresh()
{
    std::string error;
    auto invitation = ZLInvitationMaker::make(m_controller, error);
    // A failed attempt empties the link, so one from an earlier refresh can neither stay on show
    // nor be copied.
    m_link = invitation ? QString::fromStdString(invitation->link()) : QString();
    m_linkField->setPlainText(m_link);
    m_copy->setEnabled(!m_link.isEmpty());
    // The image is null both without a link and when encoding gives none, so the branches below
    // test the invitation first.
    m_codeImage = m_link.isEmpty() ? QImage() : ZLQRCodeImage::encode(m_link.toUtf8(), kPixelsPerModule);
    if (!invitation) {
        m_message->setText(QStringLiteral("No invitation can be made while Zolan Messenger is not running (%1).")
                               .arg(QString::fromStdString(error)));
    } else if (m_codeImage.isNull()) {
        // Many seeds with large keys: the text still works when sent.
        m_message->setText(QStringLiteral("This link is too long for a QR code; copy the link and send it instead."));
    } else {
        m_message->clear();
    }
    m_message->setVisible(!m_message->text().isEmpty());
    m_code->setVisible(!m_codeImage.isNull());
    // The null pixmap drops the code of an earlier link.
    m_code->setPixmap(m_codeImage.isNull() ? QPixmap() : QPixmap::fromImage(m_codeImage));
}

void ZLInviteDialog::copyToClipboard()
{
    if (!m_link.isEmpty()) {
        QApplication::clipboard()->setText(m_link);
    }
}
