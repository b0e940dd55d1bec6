#pragma once

#include "chat/ZLChatMessage.h"

#include <QTextEdit>
#include <vector>

// The chat input: rich text in which Return sends and Shift+Return breaks
// the line. Pasted or dropped pictures sit inline in the text; other
// dropped files wait as attachments, listed with name and size. The keys a
// chat window reacts to are reported, not handled here.
class ZLChatTextEdit : public QTextEdit
{
    Q_OBJECT

public:
    struct PendingAttachment
    {
        ZLChatMessage::Attachment attachment;
        std::uint64_t size = 0;
        // Shown inline in the text (a picture) rather than listed.
        bool inlineImage = false;
    };

    explicit ZLChatTextEdit(QWidget* parent = nullptr);

    // What would be sent: the text without the pictures' placeholders.
    QString messageText() const;
    bool hasContent() const;
    const std::vector<PendingAttachment>& attachments() const { return m_attachments; }
    // Empties the input and drops its attachments.
    void reset();

    // Adds a picture inline (PNG bytes) or a file from disk.
    void addImage(const QImage& image, const QString& name);
    void addFile(const QString& path);

signals:
    void sendRequested();
    void closeTabRequested();
    void nextTabRequested();
    void previousTabRequested();
    void editLastMessageRequested();
    void copyRequested();
    void pasted();
    // The text or the attachments changed (text alone: textChanged()).
    void attachmentsChanged();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool canInsertFromMimeData(const QMimeData* source) const override;

public:
    // Where pastes and drops land (public so a drop can be played back).
    void insertFromMimeData(const QMimeData* source) override;

private:
    // A window key: reported and consumed.
    bool windowKey(QKeyEvent* event);
    QString uniqueName(const QString& wanted) const;

    std::vector<PendingAttachment> m_attachments;
};
