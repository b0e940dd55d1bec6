// The chat history window on a device with stored friends and logged
// messages: the list, what each selection shows (sanitised trees, oldest
// first), search restricted to the selection with its matches marked, and
// reloads on roster and status changes.

#include "ZLChatHistoryWindow.h"

#include "ZLDesktopTestSupport.h"
#include "ZLRecordingTranscriptSurface.h"
#include "ZLTranscriptProfile.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;

namespace {

const std::uint32_t kAddress = thSimIPv4("10.0.9.41");

// The row texts from top to bottom, so tests can compare the order as well as the names.
std::vector<std::string> listed(QListWidget* list)
{
    std::vector<std::string> names;
    for (int row = 0; row < list->count(); ++row) {
        names.push_back(list->item(row)->text().toStdString());
    }
    return names;
}

// Each test gets its own simulation, device and recording surface. The surface stands in for the
// transcript page and keeps what the window shows, so messages can be checked without rendering
// them.
class ZLChatHistoryWindowSim : public THSimSeedTest
{
protected:
    // Two friends with a device each, and a logged conversation with each.
    void storeHistory()
    {
        ASSERT_TRUE(device.start());
        StoredFriend ada;
        ada.key = "ada";
        ada.profile = { { "firstname", "Ada" }, { "lastname", "Lovelace" } };
        ada.devices = { "ada-laptop" };
        ada.thumbnail = avatar("AL", QColor(0x5b, 0x7f, 0xd6));
        StoredFriend grace;
        grace.key = "grace";
        grace.profile = { { "firstname", "Grace" }, { "lastname", "Hopper" } };
        grace.devices = { "grace-phone" };
        storeFriends(device.db(), { ada, grace });
        const std::string me = device.db().deviceHashname();
        // Messages are logged under device hashnames, while a friend is selected by the friend's
        // own hashname. The window has to get from the friend to the devices to find the
        // conversation.
        const std::string adaDevice = hashnameFor("ada-laptop");
        const std::string graceDevice = hashnameFor("grace-phone");
        auto& db = device.db();
        // The arguments after the chat id are the participants separated by a space, the sender,
        // the time, the plain text and the HTML. The script in this HTML must not reach the
        // transcript.
        ASSERT_TRUE(db.logChatMessage("c1", me + " " + adaDevice, adaDevice, 1000, "the analytical engine weaves",
            "<p>the analytical engine <b>weaves</b></p><script>steal()</script>"));
        // Sent by this device itself, so the window should name the sender "Me" and not a friend.
        ASSERT_TRUE(db.logChatMessage(
            "c1", me + " " + adaDevice, me, 1010, "engine notes attached", "<p>engine notes <i>attached</i></p>"));
        // A second chat with the latest of the three times, 1000, 1010 and 1020. Shown together,
        // the messages of both chats therefore have one clear order.
        ASSERT_TRUE(db.logChatMessage(
            "c2", me + " " + graceDevice, graceDevice, 1020, "found a moth in the relay", "<p>found a moth</p>"));
        // Stopped and started again so that the device comes up with the friends and messages
        // already in its database, as it would after an earlier session.
        device.stop();
        ASSERT_TRUE(device.start());
    }

    // Declared before the device, which is built on it: members are created in this order and
    // destroyed in reverse, so the simulation outlives the device.
    THSimulator sim { seed() };
    SimDevice device { sim, "a", kAddress, "T", "A" };
    RecordingTranscriptSurface surface;
};

} // namespace

TEST_P(ZLChatHistoryWindowSim, WithoutFriendsOnlyEverybodyIsListed)
{
    ASSERT_TRUE(device.start());
    ZLChatHistoryWindow window(*device.controller, surface);
    EXPECT_EQ(listed(window.friendsList()), std::vector<std::string> { "Everybody" });
    // The empty text stands for the "Everybody" row, not for a missing selection.
    EXPECT_EQ(window.selectedFriend(), "");
    EXPECT_EQ(window.header()->text(), "Everybody");
    EXPECT_TRUE(surface.shownTexts().empty());
}

TEST_P(ZLChatHistoryWindowSim, SelectionShowsItsLoggedMessagesAsSanitisedTrees)
{
    storeHistory();
    ZLChatHistoryWindow window(*device.controller, surface);
    auto names = listed(window.friendsList());
    ASSERT_EQ(names.size(), 3U);
    EXPECT_EQ(names[0], "Everybody");
    // Nothing has been selected yet: a new window starts on everybody and shows the messages of
    // both chats by time.
    EXPECT_EQ(surface.shownTexts(),
        (std::vector<std::string> {
            "the analytical engine weaves", "engine notes attached", "found a moth in the relay" }));

    window.selectFriend(hashnameFor("ada"));
    EXPECT_EQ(window.selectedFriend(), hashnameFor("ada"));
    EXPECT_EQ(window.header()->text(), "Ada Lovelace");
    // The surface keeps one transcript per selection, named by the friend's hashname or by
    // "everybody".
    EXPECT_EQ(surface.shown, "history:" + hashnameFor("ada"));
    EXPECT_EQ(
        surface.shownTexts(), (std::vector<std::string> { "the analytical engine weaves", "engine notes attached" }));
    const auto& first = surface.current().messages.front();
    EXPECT_EQ(first.senderName, "Ada Lovelace");
    EXPECT_EQ(surface.current().messages.back().senderName, "Me");
    // A tree of the kept elements, never markup; the script is gone.
    ASSERT_TRUE(first.html.is_array());
    // The tree is dumped to text and searched. "steal" would betray that the script's content was
    // kept although its tag was dropped, and "<b>" that markup was passed on as text instead of as
    // an element.
    const std::string tree = first.html.dump();
    EXPECT_NE(tree.find("weaves"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("steal"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("<b>"), std::string::npos) << tree;

    // Selects through the list itself, as a click would, where the step before went through
    // selectFriend.
    window.friendsList()->setCurrentRow(0);
    EXPECT_EQ(window.selectedFriend(), "");
    EXPECT_EQ(window.header()->text(), "Everybody");
    EXPECT_EQ(surface.shown, "history:everybody");
    EXPECT_EQ(surface.shownTexts().size(), 3U);
    // Each showing starts from an empty transcript.
    EXPECT_GE(surface.transcripts.at("history:everybody")->clears, 2);
}

TEST_P(ZLChatHistoryWindowSim, SearchIsRestrictedToTheSelectionAndMarksMatches)
{
    storeHistory();
    ZLChatHistoryWindow window(*device.controller, surface);
    struct Case
    {
        const char* friendKey; // "" for everybody
        const char* query;
        std::vector<std::string> expected;
    };
    // The word "engine" occurs only in the chat with Ada, so the same query finds two messages for
    // everybody and none for Grace. "relay OR weaves" shows that the operator works across chats,
    // with one match from each. An empty query lifts the filter but not the selection, so Ada's
    // two messages come back.
    const std::vector<Case> cases = {
        { "", "engine", { "the analytical engine weaves", "engine notes attached" } },
        { "grace", "engine", {} },
        { "grace", "moth", { "found a moth in the relay" } },
        { "ada", "notes", { "engine notes attached" } },
        { "", "relay OR weaves", { "the analytical engine weaves", "found a moth in the relay" } },
        // A query the index refuses shows nothing rather than everything.
        { "", "\"unbalanced", {} },
        { "ada", "", { "the analytical engine weaves", "engine notes attached" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.friendKey) + " / " + c.query);
        // The selection changes while the query of the previous case is still in the field; the
        // results are checked only after the new query is set.
        if (std::string(c.friendKey).empty()) {
            window.friendsList()->setCurrentRow(0);
        } else {
            window.selectFriend(hashnameFor(c.friendKey));
        }
        window.searchField()->setText(QString::fromUtf8(c.query));
        EXPECT_EQ(surface.shownTexts(), c.expected);
        // The query is passed on for marking even when it is empty or finds nothing, so marks of
        // an earlier search do not stay behind.
        ASSERT_FALSE(surface.highlights.empty());
        EXPECT_EQ(surface.highlights.back(), c.query);
    }
}

TEST_P(ZLChatHistoryWindowSim, RosterAndStatusChangesReloadTheListKeepingTheSelection)
{
    storeHistory();
    ZLChatHistoryWindow window(*device.controller, surface);
    window.selectFriend(hashnameFor("grace"));
    for (const char* name : { "rosterUpdated", "statusChanged" }) {
        SCOPED_TRACE(name);
        // Kept only to compare addresses and never followed, since the rebuild may delete the
        // item. A different address in row 0 means that the list was filled anew.
        QListWidgetItem* before = window.friendsList()->item(0);
        device.app->notificationCenter().post(name, nullptr, "ZLFriendsController");
        // Lets work queued by the notification run before the list is looked at.
        QCoreApplication::processEvents();
        EXPECT_NE(window.friendsList()->item(0), before) << "list not rebuilt";
        // The rebuilt list has new items, so the selection must be found again by the friend's
        // hashname and not by the old item.
        EXPECT_EQ(window.selectedFriend(), hashnameFor("grace"));
        EXPECT_EQ(surface.shownTexts(), std::vector<std::string> { "found a moth in the relay" });
    }
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    // Key presses go to the active window, and some platforms never activate one in a test run.
    // There the Ctrl+W check is left out instead of failing.
    if (QTest::qWaitForWindowActive(&window)) {
        QTest::keyClick(&window, Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(window.isVisible());
    }
}

// The README's picture, on the application's real transcript page (one seed
// is enough for a picture).
TEST_P(ZLChatHistoryWindowSim, Screenshot)
{
    // Runs only when asked for through the environment, and then for the first seed alone, so that
    // later seeds do not write the same picture again.
    if (qEnvironmentVariableIsEmpty("ZOLAN_SCREENSHOTS") || seed() != simSeeds().front()) {
        GTEST_SKIP() << "ZOLAN_SCREENSHOTS not set";
    }
    storeHistory();
    ASSERT_TRUE(device.controller->urlResolver());
    // The real profile takes the place of the recording surface, and it needs the controller's URL
    // resolver, hence the check before it.
    ZLTranscriptProfile profile(*device.app, *device.controller->urlResolver());
    ZLChatHistoryWindow window(*device.controller, profile);
    window.selectFriend(hashnameFor("ada"));
    window.searchField()->setText("engine");
    window.show();
    // The page loads and draws in its own time, so the event loop is kept running for two seconds
    // before the picture is taken.
    QTest::qWait(2000);
    screenshot(window, "chat-history.png");
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatHistoryWindowSim, ::testing::ValuesIn(simSeeds()), simSeedName);
