/*
 * Drives a modal message box without a user. ZLDialogPrompt::ask() returns only once the box is
 * answered, so an Answerer is armed beforehand and does its work from a timer inside the box's own
 * event loop. It notes what the box shows and then clicks a button or presses a key, after which
 * the test compares the returned index and the notes with the request.
 */
#include "ZLDialogPrompt.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs `answer` on the message box once it is up, and tells what it showed.
struct Answerer
{
    std::function<void(QMessageBox&)> answer;
    QString text;
    QString informativeText;
    QStringList buttons;
    bool seen = false;

    // Call this before ask(). The timer keeps a pointer to this object, so the Answerer must stay
    // alive and in place until the box has been answered.
    void arm()
    {
        QTimer::singleShot(0, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                // Not up yet: look again.
                arm();
                return;
            }
            // Everything is noted before answering, because the answer closes the box.
            seen = true;
            text = box->text();
            informativeText = box->informativeText();
            for (QAbstractButton* button : box->buttons()) {
                buttons.append(button->text());
            }
            answer(*box);
        });
    }
};

// Finds the button by its label and not by position, since the platform decides the order on
// screen.
std::function<void(QMessageBox&)> click(const QString& label)
{
    return [label](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons()) {
            if (button->text() == label) {
                button->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << label.toStdString();
        // Closes the box even though the test has failed, as ask() would otherwise wait forever.
        box.reject();
    };
}

// Sends the key to the box itself, so its own handling of Return and Escape is what gets tested.
std::function<void(QMessageBox&)> press(int key)
{
    return [key](QMessageBox& box) { QTest::keyClick(&box, static_cast<Qt::Key>(key)); };
}

} // namespace

// Each answer maps to the index of the request's button, whatever order the
// desktop shows them in; Return is the request's default, and Escape is
// "Cancel" (the safe answer of the broken-database question) or else the
// default.
TEST(ZLDialogPrompt, MapsAnswersToTheRequestsButtons)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> buttons;
        std::size_t defaultButton;
        std::function<void(QMessageBox&)> answer;
        std::size_t expected;
    };
    // With OK and Cancel and default 0, Return must give 0 and Escape 1, so a prompt that treated
    // both keys alike would fail.
    const Case cases[] = {
        { "OK clicked", { "OK", "Cancel" }, 1, click("OK"), 0 },
        { "Cancel clicked", { "OK", "Cancel" }, 0, click("Cancel"), 1 },
        { "Return gives the default", { "OK", "Cancel" }, 1, press(Qt::Key_Return), 1 },
        { "Return gives the first default", { "OK", "Cancel" }, 0, press(Qt::Key_Return), 0 },
        { "Escape gives Cancel", { "OK", "Cancel" }, 0, press(Qt::Key_Escape), 1 },
        { "Escape without Cancel gives the default", { "Keep", "Reset", "Quit" }, 2, press(Qt::Key_Escape), 2 },
        { "third of three clicked", { "Keep", "Reset", "Quit" }, 0, click("Quit"), 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZLPromptRequest request;
        request.message = "Reset Broken Database?";
        request.informativeText = "Error using the database.";
        request.buttons = c.buttons;
        request.defaultButton = c.defaultButton;
        Answerer answerer { c.answer, {}, {}, {}, false };
        answerer.arm();
        ZLDialogPrompt prompt;
        EXPECT_EQ(prompt.ask(request), c.expected);
        ASSERT_TRUE(answerer.seen);
        EXPECT_EQ(answerer.text, QStringLiteral("Reset Broken Database?"));
        EXPECT_EQ(answerer.informativeText, QStringLiteral("Error using the database."));
        // Together with the search by label below, the count rules out extra buttons without
        // fixing their order.
        EXPECT_EQ(answerer.buttons.size(), static_cast<qsizetype>(c.buttons.size()));
        for (const auto& label : c.buttons) {
            EXPECT_TRUE(answerer.buttons.contains(QString::fromStdString(label))) << label;
        }
    }
}
