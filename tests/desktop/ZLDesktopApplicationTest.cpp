#include "ZLDesktopApplication.h"

#include "ZLRosterWindow.h"
#include "app/ZLStorageTestSupport.h"
#include "events/ZLEventNames.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLTHTPServer.h"
#include "shell/ZLController.h"
#include "storage/ZLDatabaseController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

using namespace ZLTest;

namespace {

// With ZOLAN_SCREENSHOTS set to a folder, the README's pictures go there.
void saveScreenshot(QWidget& widget, const QString& name)
{
    const QString folder = qEnvironmentVariable("ZOLAN_SCREENSHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        EXPECT_TRUE(widget.grab().save(QDir(folder).filePath(name))) << name.toStdString();
    }
}

// Answers every message box that comes up with "Cancel", keeping its text,
// and closes any other modal window.
class BoxAnswerer : public QObject
{
public:
    BoxAnswerer()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) {
                // Another window (the seed group windows): dismissed.
                if (auto* dialog = qobject_cast<QDialog*>(modal)) {
                    dismissed.append(dialog->metaObject()->className());
                    dialog->reject();
                }
                return;
            }
            asked.append(box->text());
            saveScreenshot(*box, QStringLiteral("first-start-question.png"));
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == QStringLiteral("Cancel")) {
                    button->click();
                    return;
                }
            }
            box->reject();
        });
        m_timer.start(10);
    }
    QStringList asked;
    QStringList dismissed;

private:
    QTimer m_timer;
};

} // namespace

// A first start in an empty data folder, on a private keychain and
// 127.0.0.1: the one first-start question is a dialog (no update question),
// the roster is up, a handed-over URL reaches the controller, and closing
// the roster without a tray quits, saying "offline" before the loop ends.
TEST(ZLDesktopApplication, StartsAsksOnceHandsURLsOnAndQuitsOffline)
{
    TempDir temp;
    MemorySecretStore secrets;
    FixtureKeyGenerator keys;
    ZLDesktopApplication::Options options;
    options.dataBase = temp.path() / "data";
    options.seedsFolder = temp.path() / "seeds";
    options.secretStore = &secrets;
    options.keyGenerator = &keys;
    options.bindAddress = "127.0.0.1";
    ZLDesktopApplication desktop(options);

    // A URL handed over while the start-up questions are open waits.
    desktop.activate(QStringLiteral("thtp://early/"));
    BoxAnswerer answerer;
    std::string error;
    ASSERT_TRUE(desktop.start(error)) << error;
    EXPECT_EQ(answerer.asked, QStringList { QStringLiteral("Open at login") });
    ZLController* controller = desktop.controller();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->databaseController()->getConfigValueForKey("checkForUpdates"), "NO");
    EXPECT_EQ(controller->databaseController()->getConfigValueForKey("openAtLogin"), "NO");
    ASSERT_NE(desktop.rosterWindow(), nullptr);
    EXPECT_TRUE(desktop.rosterWindow()->isVisible());

    std::vector<std::string> handled;
    std::vector<std::string> calls;
    ZLNotificationCenter& center = controller->thtpServer()->app().notificationCenter();
    center.addObserver(std::string(ZLDebugEvent), nullptr, [&handled](const ZLNotification& n) {
        const std::string* message = n.value<std::string>(ZLEventLoggerMessage);
        if (message && message->rfind("handleURL: ", 0) == 0) {
            handled.push_back(*message);
        }
    });
    center.addObserver(std::string(ZLMethodCallEvent), nullptr, [&calls](const ZLNotification& n) {
        if (const std::string* method = n.value<std::string>(ZLEventLoggerMethodName)) {
            calls.push_back(*method);
        }
    });
    desktop.activate(QStringLiteral("thchat:abc"));
    EXPECT_EQ(handled, (std::vector<std::string> { "handleURL: thchat:abc" }));

    desktop.rosterWindow()->close();
    ASSERT_TRUE(desktop.isQuitting());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "goOffline"), calls.end());
    EXPECT_EQ(controller->currentStatus(), ZLPresence::Offline);
    // The application's loop, as in the program: it ends after the grace.
    EXPECT_EQ(QApplication::exec(), 0);
    desktop.shutDown();
    EXPECT_EQ(desktop.controller(), nullptr);
}

// A start that cannot work (the data folder's place is a file) gives the
// failure message and leaves nothing running.
TEST(ZLDesktopApplication, StartFailureGivesTheMessage)
{
    TempDir temp;
    writeFile(temp.path() / "data" / "Zolan Messenger", "not a folder");
    MemorySecretStore secrets;
    FixtureKeyGenerator keys;
    ZLDesktopApplication::Options options;
    options.dataBase = temp.path() / "data";
    options.seedsFolder = temp.path() / "seeds";
    options.secretStore = &secrets;
    options.keyGenerator = &keys;
    options.bindAddress = "127.0.0.1";
    ZLDesktopApplication desktop(options);
    BoxAnswerer answerer;
    std::string error;
    EXPECT_FALSE(desktop.start(error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(desktop.controller(), nullptr);
    EXPECT_EQ(desktop.rosterWindow(), nullptr);
}
