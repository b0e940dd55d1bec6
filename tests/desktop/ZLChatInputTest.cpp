// The chat window's parts that need no chat: the input's keys and
// attachments, the typing line, the add-participant dialog's ID rule and
// the transcript record that lets a tab move between windows.

#include "ZLAddParticipantDialog.h"
#include "ZLChatTextEdit.h"
#include "ZLTranscriptRecord.h"
#include "ZLTypingLine.h"

#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Records what reached it, one line per call.
class LineTranscript : public ZLTranscript
{
public:
    void incomingMessage(const ZLTranscriptMessage& m) override { lines.push_back("message " + m.identifier); }
    void updateMessage(const std::string& id, const std::string& name, const std::string& state) override
    {
        lines.push_back("update " + id + " " + name + " " + state);
    }
    void incomingStatus(const std::string& name, const std::string& text) override
    {
        lines.push_back("status " + name + " " + text);
    }
    void showAlert(const std::string& text) override { lines.push_back("alert " + text); }
    void removeAlert() override { lines.push_back("alert removed"); }
    void incomingMetaData(const std::string& id, const std::string& url, const nlohmann::json&) override
    {
        lines.push_back("meta " + id + " " + url);
    }
    void attachmentProgress(
        const std::string& id, const std::string& name, std::uint64_t bytes, std::optional<std::uint64_t>) override
    {
        lines.push_back("progress " + id + " " + name + " " + std::to_string(bytes));
    }
    // Scrolling is counted apart and adds no line, so the line counts below stand for the other
    // calls alone.
    void scrollToBottom() override { ++scrolls; }
    void clear() override { lines.push_back("clear"); }

    // The calls in the order they arrived, which lets a test check a replay's order as well as its
    // content.
    std::vector<std::string> lines;
    int scrolls = 0;
};

} // namespace

// Each case plays a row of starts and stops on a new line and compares only the final text.
// Stopping somebody who is not typing must do nothing, as the second stop in the last row shows.
TEST(ZLTypingLine, NamesInTheOrderTheyStarted)
{
    struct Case
    {
        std::vector<std::pair<std::string, bool>> events; // key, started
        std::string text;
    };
    const Case cases[] = {
        { {}, "" },
        { { { "A", true } }, "A is typing." },
        { { { "A", true }, { "B", true } }, "A and B are typing." },
        { { { "A", true }, { "B", true }, { "C", true } }, "A, B and C are typing." },
        { { { "A", true }, { "B", true }, { "C", true }, { "D", true } }, "A, B, C and D are typing." },
        // The first stops: the second alone.
        { { { "A", true }, { "B", true }, { "A", false } }, "B is typing." },
        // A second notice of the same person keeps the order.
        { { { "A", true }, { "B", true }, { "A", true } }, "A and B are typing." },
        { { { "A", true }, { "A", false }, { "A", false } }, "" },
    };
    for (const auto& c : cases) {
        ZLTypingLine line;
        std::string trace;
        for (const auto& [key, started] : c.events) {
            // Builds a short history such as "+A+B-A", so a failure tells which events led to the
            // wrong text.
            trace += (started ? "+" : "-") + key;
            if (started) {
                // The same letter serves as key and as displayed name.
                line.started(key, key);
            } else {
                line.stopped(key);
            }
        }
        EXPECT_EQ(line.text(), c.text) << trace;
    }
}

TEST(ZLAddParticipantDialog, AddButtonOnlyForExactlyADeviceID)
{
    // Well formed as an ID, so when the dialog refuses it, the reason can only be that it is the
    // user's own.
    const std::string own(64, 'e');
    ZLAddParticipantDialog dialog(own);
    QSignalSpy chosen(&dialog, &ZLAddParticipantDialog::deviceChosen);
    // Sixteen digits four times over make the 64 that an ID needs; the cases are one short, exact
    // and one too long.
    const QString valid = QStringLiteral("0123456789abcdef").repeated(4);
    struct Case
    {
        QString text;
        bool enabled;
    };
    const Case cases[] = {
        { valid.left(63), false },
        { valid, true },
        { valid + QStringLiteral("0"), false },
        { QStringLiteral("  ") + valid.toUpper() + QStringLiteral("\n"), true },
        { valid.left(63) + QStringLiteral("x"), false },
        { QString::fromStdString(own), false },
        { QString(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Surrounding white space and upper case are accepted, so a pasted ID need not be tidied
        // first. Replacing the last digit by "x" keeps the length right and tests the characters
        // alone.
        dialog.hashnameField()->setText(c.text);
        EXPECT_EQ(dialog.addHashnameButton()->isEnabled(), c.enabled);
    }
    dialog.hashnameField()->setText(QStringLiteral(" ") + valid.toUpper());
    dialog.addHashnameButton()->click();
    ASSERT_EQ(chosen.count(), 1);
    // The signal carries the ID trimmed and in lower case, not the text as typed, so receivers can
    // compare it directly.
    EXPECT_EQ(chosen.at(0).at(0).toString(), valid);
}

// Return only asks for sending and leaves the text in place; clearing it is left to the receiver
// of the signal.
TEST(ZLChatTextEdit, ReturnSendsShiftReturnBreaksTheLine)
{
    struct Case
    {
        const char* typed;
        Qt::KeyboardModifiers modifiers;
        int sends;
        QString textAfter;
    };
    const Case cases[] = {
        // An empty input stays empty: nothing sent, no line break.
        { "", Qt::NoModifier, 1, QString() },
        { "hi", Qt::NoModifier, 1, QStringLiteral("hi") },
        { "hi", Qt::ShiftModifier, 0, QStringLiteral("hi\n") },
        { "hi", Qt::KeypadModifier, 1, QStringLiteral("hi") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ZLChatTextEdit input;
        QSignalSpy send(&input, &ZLChatTextEdit::sendRequested);
        QTest::keyClicks(&input, QString::fromLatin1(c.typed));
        // The Enter key of the number pad is a different key in Qt and comes with the keypad
        // modifier, so it has to be sent as such to test that it works like Return.
        QTest::keyClick(&input, c.modifiers == Qt::KeypadModifier ? Qt::Key_Enter : Qt::Key_Return, c.modifiers);
        EXPECT_EQ(send.count(), c.sends);
        EXPECT_EQ(input.toPlainText(), c.textAfter);
        // Whether there is anything to send is the input's to say.
        EXPECT_EQ(input.hasContent(), !QString::fromLatin1(c.typed).isEmpty());
    }
}

TEST(ZLChatTextEdit, WindowKeysAreReportedNotTyped)
{
    struct Case
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // The signal as text, which lets one table hold different signals. Qt resolves it at run
        // time, so a misspelt name makes the spy invalid and is not caught when compiling.
        const char* signal;
    };
    const Case cases[] = {
        { Qt::Key_W, Qt::ControlModifier, SIGNAL(closeTabRequested()) },
        { Qt::Key_Tab, Qt::ControlModifier, SIGNAL(nextTabRequested()) },
        { Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, SIGNAL(previousTabRequested()) },
        { Qt::Key_PageDown, Qt::ControlModifier, SIGNAL(nextTabRequested()) },
        { Qt::Key_PageUp, Qt::ControlModifier, SIGNAL(previousTabRequested()) },
        { Qt::Key_C, Qt::ControlModifier, SIGNAL(copyRequested()) },
        { Qt::Key_Up, Qt::NoModifier, SIGNAL(editLastMessageRequested()) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        ZLChatTextEdit input;
        input.setPlainText(QStringLiteral("one\ntwo"));
        // textCursor() returns a copy, so moving it has no effect until it is set back on the
        // input.
        QTextCursor cursor = input.textCursor();
        cursor.movePosition(QTextCursor::End);
        input.setTextCursor(cursor);
        QSignalSpy spy(&input, c.signal);
        QTest::keyClick(&input, c.key, c.modifiers);
        EXPECT_EQ(spy.count(), 1);
        // Unchanged text shows that the key was taken by the input and did not also edit it, as
        // Ctrl+Tab might by inserting a tab.
        EXPECT_EQ(input.toPlainText(), QStringLiteral("one\ntwo"));
        // The Up arrow has no behaviour of its own: the caret stays.
        EXPECT_EQ(input.textCursor().position(), 7);
    }
}

TEST(ZLChatTextEdit, PicturesGoInlineOtherFilesAsAttachmentsWithTheirSize)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notes = folder.filePath(QStringLiteral("notes.txt"));
    {
        // The block closes the file before it is dropped, so all 3000 bytes are on disk when its
        // size is read.
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(3000, 'n'));
    }
    const QString photo = folder.filePath(QStringLiteral("photo.png"));
    QImage picture(20, 10, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(photo));

    ZLChatTextEdit input;
    QSignalSpy pasted(&input, &ZLChatTextEdit::pasted);
    QMimeData dropped;
    // One drop with both kinds of file: each is sorted by what it is, not the drop as a whole.
    dropped.setUrls({ QUrl::fromLocalFile(notes), QUrl::fromLocalFile(photo) });
    input.insertFromMimeData(&dropped);
    QMimeData clipboardImage;
    // A picture from the clipboard comes without a file, so the input has to give it a name and
    // encode its bytes itself.
    clipboardImage.setImageData(picture);
    input.insertFromMimeData(&clipboardImage);
    QMimeData text;
    text.setText(QStringLiteral("caption"));
    input.insertFromMimeData(&text);

    // The three are the text file, the dropped picture and the clipboard picture, in the order of
    // insertion. The caption is plain text and adds none.
    ASSERT_EQ(input.attachments().size(), 3u);
    const auto& file = input.attachments()[0];
    EXPECT_EQ(file.attachment.name, "notes.txt");
    EXPECT_EQ(file.size, 3000u);
    EXPECT_FALSE(file.inlineImage);
    EXPECT_EQ(QString::fromStdString(file.attachment.file.string()), QFileInfo(notes).absoluteFilePath());
    EXPECT_TRUE(input.attachments()[1].inlineImage);
    EXPECT_EQ(input.attachments()[1].attachment.name, "photo.png");
    EXPECT_TRUE(input.attachments()[2].inlineImage);
    // Two pictures never share a name.
    EXPECT_NE(input.attachments()[2].attachment.name, input.attachments()[1].attachment.name);
    // A picture's bytes are a PNG the peer can show.
    const auto& bytes = input.attachments()[2].attachment.bytes;
    // Makes sure there are enough bytes before one is read. A PNG begins with an eight-byte
    // signature whose second to fourth bytes are the letters PNG.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes[1], 'P');
    EXPECT_EQ(pasted.count(), 1);
    // Pictures sit in the text as objects, but the message text leaves them out and keeps just the
    // words.
    EXPECT_EQ(input.messageText(), QStringLiteral("caption"));

    // Deleting a picture from the text takes it out of the message.
    input.selectAll();
    // The copied cursor still works on the input's own document, so the removal takes effect
    // there. Both pictures go with the text; notes.txt was never part of it and stays.
    input.textCursor().removeSelectedText();
    ASSERT_EQ(input.attachments().size(), 1u);
    EXPECT_EQ(input.attachments()[0].attachment.name, "notes.txt");
}

TEST(ZLTranscriptRecord, ReplaysTheLastCallsOnANewTarget)
{
    ZLTranscriptRecord record;
    LineTranscript first;
    record.setTarget(&first, true);
    // Five messages more than the record can hold, numbered from 0, so the last one is 1004 with a
    // limit of 1000.
    for (std::size_t i = 0; i < ZLTranscriptRecord::kLimit + 5; ++i) {
        ZLTranscriptMessage message;
        message.identifier = std::to_string(i);
        record.incomingMessage(message);
    }
    record.updateMessage("1004", "Ada", "read");
    record.scrollToBottom();
    // A live target receives every call: the limit plus 5 messages and one update. The limit
    // applies to what is kept, not to what is passed on.
    EXPECT_EQ(first.lines.size(), ZLTranscriptRecord::kLimit + 6);
    EXPECT_EQ(record.size(), ZLTranscriptRecord::kLimit);

    // Taken out of a window, the tab still keeps what it draws.
    record.setTarget(nullptr, false);
    // Recorded although no target is set, so the next window will show it.
    record.incomingStatus("", "left");
    LineTranscript moved;
    record.setTarget(&moved, true);
    ASSERT_EQ(moved.lines.size(), ZLTranscriptRecord::kLimit);
    // 1005 messages, one update and one status make 1007 entries. The newest 1000 are kept, so
    // messages 0 to 6 are gone and the replay begins with 7. The scroll takes no place among them.
    EXPECT_EQ(moved.lines.front(), "message 7");
    EXPECT_EQ(moved.lines[moved.lines.size() - 2], "update 1004 Ada read");
    // The two spaces surround the empty name.
    EXPECT_EQ(moved.lines.back(), "status  left");
    EXPECT_EQ(moved.scrolls, 1);
    // The first target got neither the status nor the replay once it had been replaced.
    EXPECT_EQ(first.lines.size(), ZLTranscriptRecord::kLimit + 6);

    // Clearing drops the recorded calls and is not recorded itself, since the new target does not
    // even get a "clear" line.
    record.clear();
    LineTranscript afterClear;
    record.setTarget(&afterClear, true);
    EXPECT_TRUE(afterClear.lines.empty());
}
