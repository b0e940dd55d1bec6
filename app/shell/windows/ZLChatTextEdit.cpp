/*
 * Keeps the text of the chat input and its list of pending attachments in step, and turns keys and
 * pastes into signals or attachments. Pastes and drops enter through insertFromMimeData(), which
 * sends pictures to addImage(), local files to addFile() and other text into the document. Both
 * add to m_attachments under a name from uniqueName(), and the textChanged handler prunes the
 * pictures again after edits. event() looks for window keys before keyPressEvent() gets to deal
 * with Return, copy and Up.
 */
#include "ZLChatTextEdit.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextDocument>
#include <QUrl>

namespace {
// Where a picture sits in the text.
constexpr QChar kObjectReplacement = QChar(0xFFFC);
} // namespace

ZLChatTextEdit::ZLChatTextEdit(QWidget* parent)
    : QTextEdit(parent)
{
    setAcceptRichText(false);
    setTabChangesFocus(true);
    connect(this, &QTextEdit::textChanged, this, [this] {
        // A picture deleted from the text is no longer sent.
        const QString html = toHtml();
        const auto before = m_attachments.size();
        std::erase_if(m_attachments, [&](const PendingAttachment& pending) {
            return pending.inlineImage && !html.contains(QString::fromStdString(pending.attachment.name));
        });
        if (before != m_attachments.size()) {
            emit attachmentsChanged();
        }
    });
}

QString ZLChatTextEdit::messageText() const
{
    // Trimming is only the test for blank text: spaces and line breaks alone give an empty string,
    // while other text keeps its outer spaces. A lone picture gives an empty string too, and
    // hasContent() then goes by the attachment.
    QString text = toPlainText();
    text.remove(kObjectReplacement);
    return text.trimmed().isEmpty() ? QString() : text;
}

bool ZLChatTextEdit::hasContent() const
{
    return !messageText().isEmpty() || !m_attachments.empty();
}

void ZLChatTextEdit::reset()
{
    // clear() fires textChanged, whose handler already drops the inline pictures and reports it.
    // The listed files are left for the step below, so an input with pictures alone signals once.
    clear();
    if (!m_attachments.empty()) {
        m_attachments.clear();
        emit attachmentsChanged();
    }
}

QString ZLChatTextEdit::uniqueName(const QString& wanted) const
{
    const QFileInfo info(wanted.isEmpty() ? QStringLiteral("attachment") : wanted);
    QString name = info.fileName();
    // Counts up until no pending attachment, inline or listed, has the name: a second notes.txt
    // becomes notes-2.txt, a third notes-3.txt. Only the last suffix goes behind the number, so
    // a.tar.gz becomes a.tar-2.gz.
    for (int n = 2;; ++n) {
        bool taken = std::any_of(m_attachments.begin(), m_attachments.end(),
            [&](const PendingAttachment& p) { return QString::fromStdString(p.attachment.name) == name; });
        if (!taken) {
            return name;
        }
        name = info.completeBaseName() + QStringLiteral("-%1").arg(n)
            + (info.suffix().isEmpty() ? QString() : QStringLiteral(".") + info.suffix());
    }
}

void ZLChatTextEdit::addImage(const QImage& image, const QString& name)
{
    if (image.isNull()) {
        return;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    PendingAttachment pending;
    // The data is PNG whatever the source was, so photo.jpg is sent as photo.png. The name is also
    // the image's URL in the document, which is what the textChanged handler looks for.
    const QString unique = uniqueName(QFileInfo(name).completeBaseName() + QStringLiteral(".png"));
    pending.attachment = ZLChatMessage::Attachment(unique.toStdString(), THBytes(png.begin(), png.end()));
    pending.size = static_cast<std::uint64_t>(png.size());
    pending.inlineImage = true;
    m_attachments.push_back(std::move(pending));
    // Only the preview is shrunk, to fit 240 by 240; the attachment keeps its full size. An 800 by
    // 600 picture shows as 240 by 180, and one of 100 by 50 is not enlarged. The resource is
    // registered before insertImage() refers to it.
    document()->addResource(QTextDocument::ImageResource, QUrl(unique),
        image.scaled(std::min(image.width(), 240), std::min(image.height(), 240), Qt::KeepAspectRatio,
            Qt::SmoothTransformation));
    textCursor().insertImage(unique);
    emit attachmentsChanged();
}

void ZLChatTextEdit::addFile(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable()) {
        return;
    }
    // Pictures are shown where they were dropped, like pasted ones.
    QImageReader reader(path);
    // From 32 MiB up a picture is attached as an ordinary file, and so is one that fails to
    // decode.
    if (reader.canRead() && info.size() < 32 * 1024 * 1024) {
        QImage image = reader.read();
        if (!image.isNull()) {
            addImage(image, info.fileName());
            return;
        }
    }
    PendingAttachment pending;
    pending.attachment.name = uniqueName(info.fileName()).toStdString();
    pending.attachment.file = info.absoluteFilePath().toStdString();
    pending.size = static_cast<std::uint64_t>(info.size());
    m_attachments.push_back(std::move(pending));
    emit attachmentsChanged();
}

bool ZLChatTextEdit::canInsertFromMimeData(const QMimeData* source) const
{
    // A plain-text QTextEdit turns down data without text, so pictures and files are let in here.
    return source->hasImage() || source->hasUrls() || QTextEdit::canInsertFromMimeData(source);
}

void ZLChatTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (source->hasImage()) {
        addImage(qvariant_cast<QImage>(source->imageData()), QStringLiteral("image"));
        return;
    }
    if (source->hasUrls()) {
        bool any = false;
        for (const QUrl& url : source->urls()) {
            if (url.isLocalFile()) {
                addFile(url.toLocalFile());
                any = true;
            }
        }
        // True once a local path was seen, whether or not addFile() took it: a dropped folder ends
        // here with nothing added. Web links alone go on to the text below.
        if (any) {
            return;
        }
    }
    emit pasted();
    // Plain text only: a peer's page must never receive our formatting.
    if (source->hasText()) {
        textCursor().insertText(source->text());
    }
}

bool ZLChatTextEdit::event(QEvent* event)
{
    // Ctrl+Tab would otherwise move the keyboard focus, not the tab.
    if (event->type() == QEvent::KeyPress && windowKey(static_cast<QKeyEvent*>(event))) {
        return true;
    }
    return QTextEdit::event(event);
}

bool ZLChatTextEdit::windowKey(QKeyEvent* event)
{
    const bool control = event->modifiers() & Qt::ControlModifier;
    if (!control) {
        return false;
    }
    switch (event->key()) {
    case Qt::Key_Tab:
        if (event->modifiers() & Qt::ShiftModifier) {
            emit previousTabRequested();
        } else {
            emit nextTabRequested();
        }
        return true;
    case Qt::Key_Backtab:
        emit previousTabRequested();
        return true;
    case Qt::Key_PageDown:
        emit nextTabRequested();
        return true;
    case Qt::Key_PageUp:
        emit previousTabRequested();
        return true;
    case Qt::Key_W:
        emit closeTabRequested();
        return true;
    default:
        return false;
    }
}

void ZLChatTextEdit::keyPressEvent(QKeyEvent* event)
{
    const auto modifiers = event->modifiers();
    const bool control = modifiers & Qt::ControlModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (modifiers & Qt::ShiftModifier) {
            textCursor().insertText(QStringLiteral("\n"));
        } else {
            // Consumed either way: an empty input stays empty.
            emit sendRequested();
        }
        event->accept();
        return;
    case Qt::Key_C:
        if (control && !(modifiers & Qt::ShiftModifier)) {
            emit copyRequested();
            event->accept();
            return;
        }
        break;
    case Qt::Key_Up:
        if (!control) {
            emit editLastMessageRequested();
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    // Keys that came through event() have been checked already, so this acts only when the handler
    // is called without it.
    if (windowKey(event)) {
        return;
    }
    QTextEdit::keyPressEvent(event);
}
