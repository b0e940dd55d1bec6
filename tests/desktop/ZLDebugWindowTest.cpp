// The debug window on a device online with its seed: the peer tree, the two
// logs with copy, and the maintenance actions behind a confirmation whose
// default is Cancel.

#include "ZLDebugWindow.h"

#include "ZLDesktopTestSupport.h"
#include "shell/ZLDebugLogBook.h"

#include <QAction>
#include <QPushButton>
#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;

namespace {

// The simulated IPv4 address of the device under test. It must differ from the address the seed
// node runs on.
const std::uint32_t kAddress = thSimIPv4("10.0.9.51");

// Each test gets its own simulator with a seed node and one device, and the windows are built
// inside the tests. The members depend on each other in declaration order: seedNode and device
// hold on to sim, so sim comes first and is destroyed last.
class ZLDebugWindowSim : public THSimSeedTest
{
protected:
    void SetUp() override
    {
        // The device has to run before anything else here: storeFriends writes through its open
        // database, and the log book takes the clock of its node.
        ASSERT_TRUE(device.start());
        StoredFriend ada;
        ada.key = "ada";
        ada.profile = { { "firstname", "Ada" } };
        ada.devices = { "ada-laptop" };
        storeFriends(device.db(), { ada });
        // Waits up to 60 seconds of simulated time, in steps of 25 ms, so the peer tree has a seed
        // to show.
        ASSERT_TRUE(runWithEvents(
            sim, [&] { return device.online(); }, 60'000));
        book = std::make_unique<ZLDebugLogBook>(device.node->clock());
        device.app->setPacketLogListener(book.get());
    }
    void TearDown() override
    {
        // The book is declared last and therefore destroyed first, so the app must let go of its
        // pointer here. TearDown also runs when an ASSERT in SetUp failed, hence the check on app.
        if (device.app) {
            device.app->setPacketLogListener(nullptr);
        }
    }

    std::int64_t count(const std::string& sql)
    {
        // Gives -1 both for a closed database and for a query without a value, so neither can pass
        // for a real count such as 0.
        return device.db().appDatabase() ? device.db().appDatabase()->queryInteger(sql).value_or(-1) : -1;
    }

    THSimulator sim { seed() };
    THSwitchSimNode seedNode { sim, "S", "seed", kSeedAddress };
    SimDevice device { sim, "a", kAddress, "T", "A" };
    std::unique_ptr<ZLDebugLogBook> book;
};

struct Action
{
    const char* name;
    // A pointer to the window's const getter, which lets one test body trigger any of the actions.
    QAction* (ZLDebugWindow::*action)() const;
    const char* question;
};

// The order matters: OkActsAndAsksToQuitASecondLater picks a row by index and its switch expects
// the effects in this order.
const Action kActions[] = {
    { "delete friends", &ZLDebugWindow::deleteFriendsAction, "Delete all friends?" },
    { "reset databases", &ZLDebugWindow::resetDatabasesAction, "Reset Databases?" },
    { "reset keychain", &ZLDebugWindow::resetKeychainAction, "Delete Keychain and Reset Databases?" },
};

} // namespace

TEST_P(ZLDebugWindowSim, CancelChangesNothingAndTheDefaultIsCancel)
{
    ZLDebugWindow window(*device.controller, *device.app, *book);
    QSignalSpy quit(&window, &ZLDebugWindow::quitRequested);
    const auto secretsBefore = device.secrets.items;
    const auto friendsBefore = count("SELECT count(*) FROM friends;");
    // Ada's record and the device's own profile, which sits in the same table. The devices table
    // holds just ada-laptop.
    ASSERT_EQ(friendsBefore, 2);
    for (const auto& action : kActions) {
        SCOPED_TRACE(action.name);
        bool asked = false;
        // The handler takes the place of showing the box, and what it returns counts as the user's
        // answer. It is set anew in each round because it captures that round's asked and action
        // by reference.
        window.setConfirmation([&](QMessageBox& box) {
            asked = true;
            EXPECT_EQ(box.text(), action.question);
            EXPECT_EQ(box.informativeText(), "Applicatition will close when completed.");
            // defaultButton() gives a QPushButton and button() a QAbstractButton, so the cast
            // brings both to one type for the comparison.
            EXPECT_EQ(static_cast<QAbstractButton*>(box.defaultButton()), box.button(QMessageBox::Cancel));
            EXPECT_TRUE(box.button(QMessageBox::Ok));
            return QMessageBox::Cancel;
        });
        (window.*action.action)()->trigger();
        EXPECT_TRUE(asked);
        EXPECT_TRUE(device.db().isReady());
        EXPECT_EQ(count("SELECT count(*) FROM friends;"), friendsBefore);
        EXPECT_EQ(count("SELECT count(*) FROM devices;"), 1);
        EXPECT_EQ(device.secrets.items, secretsBefore);
    }
    // One wait in real time after the loop covers all three cancelled actions, as a quit scheduled
    // by any of them would fall due within it.
    EXPECT_FALSE(quit.wait(ZLDebugWindow::kQuitDelayMillis + 500));
}

TEST_P(ZLDebugWindowSim, OkActsAndAsksToQuitASecondLater)
{
    // One action per device (each leaves it to be restarted); the seeds
    // between them pick every action.
    const std::size_t index = static_cast<std::size_t>(seed() % 3);
    // Seed 7, for example, gives 7 % 3 = 1, the database reset.
    const auto& action = kActions[index];
    SCOPED_TRACE(action.name);
    ZLDebugWindow window(*device.controller, *device.app, *book);
    QSignalSpy quit(&window, &ZLDebugWindow::quitRequested);
    // Read before the trigger, because two of the three actions leave the database not ready.
    const std::string profile = device.db().profileHashname();
    window.setConfirmation([](QMessageBox&) { return QMessageBox::Ok; });
    QElapsedTimer elapsed;
    elapsed.start();
    (window.*action.action)()->trigger();
    switch (index) {
    case 0:
        // Of the two rows only the device's own profile stays, as the next query confirms by
        // hashname.
        EXPECT_EQ(count("SELECT count(*) FROM friends;"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM friends WHERE hashname = '" + profile + "';"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM devices;"), 0);
        break;
    case 1:
        EXPECT_FALSE(device.db().isReady());
        // The secrets tell the two resets apart: this one keeps them, the keychain reset below
        // empties them.
        EXPECT_FALSE(device.secrets.items.empty());
        break;
    default:
        EXPECT_FALSE(device.db().isReady());
        EXPECT_TRUE(device.secrets.items.empty());
        break;
    }
    // The action's effects are already visible at this point while the quit request is still to
    // come, so the work is done before the delay runs out.
    EXPECT_EQ(quit.count(), 0);
    ASSERT_TRUE(quit.wait(ZLDebugWindow::kQuitDelayMillis * 3));
    // The clock started before the trigger, so the time includes the action itself. The 50 ms
    // allow for a timer that fires slightly early.
    EXPECT_GE(elapsed.elapsed(), ZLDebugWindow::kQuitDelayMillis - 50);
}

TEST_P(ZLDebugWindowSim, PeersAndLogsAreShownAndCopied)
{
    ZLDebugWindow window(*device.controller, *device.app, *book);
    window.refreshPeers();
    bool seedShown = false;
    // Looks through all top-level rows, so the test does not depend on where the seed is listed.
    for (int i = 0; i < window.peerList()->topLevelItemCount(); ++i) {
        auto* peer = window.peerList()->topLevelItem(i);
        if (peer->text(0).startsWith("Telehash Seed: ")) {
            seedShown = true;
            ASSERT_GE(peer->childCount(), 1);
            EXPECT_TRUE(peer->child(0)->text(0).startsWith("ipv4   10.0.9.1:"))
                << peer->child(0)->text(0).toStdString();
            EXPECT_TRUE(peer->isExpanded());
        }
    }
    EXPECT_TRUE(seedShown);

    const std::string ada = hashnameFor("ada-laptop");
    book->applicationEvent("ZLFriend :: updateStatus:", "MethodCall");
    book->applicationEvent("ZLFriendDevice -- channel ready", "Info");
    book->packetLog(
        { { "type", "zolan" } }, { { "action", "status" }, { "status", "away" } }, 0, ada, ZLPacketDirection::Outbound);
    book->packetLog({ { "type", "chat" } }, { { "type", "message" }, { "text", "hello there" } }, 12, ada,
        ZLPacketDirection::Inbound);
    // The third packet, a ping, gets no row: three go in and the packet table is expected to hold
    // two.
    book->packetLog({ { "type", "zolan" } }, { { "action", "ping" } }, 0, ada, ZLPacketDirection::Outbound);
    QCoreApplication::processEvents();
    ASSERT_EQ(window.applicationLog()->rowCount(), 2);
    ASSERT_EQ(window.packetLog()->rowCount(), 2);
    EXPECT_EQ(window.packetLog()->item(1, 2)->text(), "inbound");
    EXPECT_EQ(window.packetLog()->item(1, 1)->text().toStdString(), ada);

    // The tab is switched before each selection, since selectionText and copySelection are not
    // told which table to read.
    window.tabs()->setCurrentWidget(window.applicationLog());
    window.applicationLog()->selectAll();
    const QString time0 = window.applicationLog()->item(0, 0)->text();
    const QString time1 = window.applicationLog()->item(1, 0)->text();
    EXPECT_EQ(window.selectionText(),
        time0 + " | MethodCall | ZLFriend :: updateStatus:\n" + time1 + " | Info | ZLFriendDevice -- channel ready\n");

    window.tabs()->setCurrentWidget(window.packetLog());
    window.packetLog()->selectRow(1);
    window.copySelection();
    const QString copied = QApplication::clipboard()->text();
    EXPECT_TRUE(copied.startsWith(window.packetLog()->item(1, 0)->text() + " | inbound | HEADER:\n"))
        << copied.toStdString();
    // The length is the 12 passed to packetLog, not one counted from the text: "hello there" has
    // 11 characters. The copy carries this length in place of the message itself.
    EXPECT_TRUE(copied.endsWith("BODY LEN 12\n\n")) << copied.toStdString();
    EXPECT_FALSE(copied.contains("hello there"));

    // Limited to the first seed, so the runs with other seeds do not write the same picture again.
    if (!qEnvironmentVariableIsEmpty("ZOLAN_SCREENSHOTS") && seed() == simSeeds().front()) {
        window.tabs()->setCurrentWidget(window.peerList());
        screenshot(window, "debug-window.png");
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLDebugWindowSim, ::testing::ValuesIn(simSeeds()), simSeedName);
