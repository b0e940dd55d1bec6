// Two and three whole applications on the simulator, each with its own data
// folder and keychain, driven through their windows: adding a friend by ID,
// answering requests in the pending window, the presence menu and the
// user's ID on the clipboard.

#include "ZLAddFriendDialog.h"
#include "ZLCopyableID.h"
#include "ZLDesktopTestSupport.h"
#include "ZLFriendDetailsWindow.h"
#include "ZLPendingFriendsWindow.h"
#include "ZLPresenceMenu.h"
#include "ZLRosterModel.h"
#include "ZLRosterWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;
using State = ZLFriend::State;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.9.31");
const std::uint32_t kAddressB = thSimIPv4("10.0.9.32");
const std::uint32_t kAddressC = thSimIPv4("10.0.9.33");

// Every test here gets a fresh simulator, seeded by the test parameter, and a seed node on it. The
// simulator is declared first because the node is built on it, and so it is also destroyed last.
class ZLRosterFlowSim : public THSimSeedTest
{
protected:
    THSimulator sim { seed() };
    THSwitchSimNode seedNode { sim, "S", "seed", kSeedAddress };
};

// The presence text the roster shows for the other device's user. A friend without a row gives an
// empty string, so callers can compare without checking for the row first.
QString presenceShownFor(ZLRosterWindow& roster, const SimDevice& other)
{
    const QModelIndex row = roster.model()->friendIndex(QString::fromStdString(other.profileHashname));
    return row.isValid() ? row.data(ZLRosterModel::PresenceTextRole).toString() : QString();
}

} // namespace

// Follows a friendship from both ends. c asks b through the directory and a asks b through the
// dialog, b accepts one and declines the other, and the rosters must then agree with that.
TEST_P(ZLRosterFlowSim, AddFriendByIDThenAnswerRequestsBoundToTheirFriend)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    SimDevice c(sim, "c", kAddressC, "F3", "F4");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    // Set before b goes online, because the name is what a's lookup must bring back as "Grace
    // Hopper".
    ASSERT_TRUE(b.db().setMyProfile("Grace", "Hopper", ""));
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(sim.runUntil([&] { return c.online(); }, 60'000));

    ZLRosterWindow rosterA(*a.controller);
    ZLRosterWindow rosterB(*b.controller);
    ZLRosterWindow rosterC(*c.controller);

    // c asks b first, through the directory, so b has two requests.
    auto bAtC = c.lookup(b);
    ASSERT_TRUE(bAtC);
    bAtC->requestFriendship();
    // b must hold c's request before a starts, so that the pending window later has two rows to
    // tell apart.
    ASSERT_TRUE(sim.runUntil([&] { return b.friends().pendingFriends().size() == 1; }, 20'000));

    // a adds b by the ID b handed over, pasted with spaces and in capitals.
    ZLAddFriendDialog* add = rosterA.addFriendDialog();
    rosterA.showAddFriendWindow();
    const QString bID = rosterB.ownID()->id();
    ASSERT_EQ(bID.toStdString(), b.deviceHashname);
    add->hashnameField()->setText(QStringLiteral("  ") + bID.toUpper() + QStringLiteral("\n"));
    ASSERT_TRUE(add->actionButton()->isEnabled());
    add->actionButton()->click();
    // The step changes within the click itself, before the simulator runs, and the button goes off
    // so that the same lookup cannot be started twice.
    EXPECT_EQ(add->step(), ZLAddFriendDialog::Step::LookingUp);
    EXPECT_FALSE(add->actionButton()->isEnabled());
    // Waits for the lookup to end in any way rather than for Found, so a failed lookup stops here
    // quickly and the next check prints the dialog's own message.
    ASSERT_TRUE(runWithEvents(sim, [&] { return add->step() != ZLAddFriendDialog::Step::LookingUp; }));
    ASSERT_EQ(add->step(), ZLAddFriendDialog::Step::Found) << add->messageLabel()->text().toStdString();
    ASSERT_TRUE(add->foundFriend());
    EXPECT_EQ(add->foundFriend()->profileHashname(), b.profileHashname);
    EXPECT_EQ(add->foundFriend()->displayName(), "Grace Hopper");
    // The same button has a second meaning now: the first click looked the ID up, this one sends
    // the request to the friend found.
    add->actionButton()->click();
    EXPECT_EQ(add->step(), ZLAddFriendDialog::Step::Sent);
    // a's own record changes at once, without waiting for b to receive anything.
    EXPECT_EQ(a.friendOf(b)->state(), State::Requested);

    // b's pending window lists both; the row above is answered first, then
    // the Accept of the row below, pressed before the list was redrawn,
    // still goes to the person on that row.
    ZLPendingFriendsWindow* pending = rosterB.pendingFriendsWindow();
    rosterB.showPendingFriendsWindow();
    // On a timeout this prints how many requests the directory holds, how many rows the window
    // shows and the state of a at b, or -1 if b does not know a. That tells a lost request from a
    // list that was not redrawn.
    ASSERT_TRUE(runWithEvents(sim, [&] { return pending->rowCount() == 2; }))
        << b.friends().pendingFriends().size() << " " << pending->rowCount() << " "
        << (b.friendOf(a) ? b.friendOf(a)->stateValue() : -1);
    // The order of the two rows is not assumed. Both hashnames are read before any click, and the
    // devices are matched to them: if a is on row 1, a is the one accepted and c the one declined,
    // otherwise the other way round.
    const std::string above = pending->rowHashname(0).toStdString();
    const std::string below = pending->rowHashname(1).toStdString();
    ASSERT_NE(above, below);
    SimDevice& accepted = below == a.profileHashname ? a : c;
    SimDevice& declined = below == a.profileHashname ? c : a;
    // Fetched before the decline, and no events run between the two clicks. A button that looked
    // up its row number only when pressed could act on the wrong person once the row above is
    // answered.
    QPushButton* acceptBelow = pending->acceptButton(1);
    pending->declineButton(0)->click();
    acceptBelow->click();
    // Both answers are in the directory straight after the clicks; the rows go only once events
    // have run.
    EXPECT_EQ(b.friendOf(accepted)->state(), State::Friends);
    EXPECT_EQ(b.friendOf(declined)->state(), State::Declined);
    ASSERT_TRUE(runWithEvents(sim, [&] { return pending->rowCount() == 0; }));
    // isVisibleTo asks whether the placeholder would show whenever the window does, so the check
    // does not depend on the window being on screen.
    EXPECT_TRUE(pending->placeholder()->isVisibleTo(pending));

    // Both rosters then show each other online.
    ZLRosterWindow& acceptedRoster = &accepted == &a ? rosterA : rosterC;
    ASSERT_TRUE(runWithEvents(sim, [&] {
        return presenceShownFor(rosterB, accepted) == "online" && presenceShownFor(acceptedRoster, b) == "online";
    }));
    EXPECT_TRUE(presenceShownFor(rosterB, declined).isEmpty());
}

TEST_P(ZLRosterFlowSim, AddFriendFieldTakesExactlyADeviceID)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(a.start());
    ZLRosterWindow roster(*a.controller);
    ZLAddFriendDialog* add = roster.addFriendDialog();
    const QString valid = QString::fromStdString(hashnameFor("someone"));
    struct Case
    {
        QString text;
        bool enabled;
    };
    // Spaces around the ID and capitals are accepted. The rest are one character short, one too
    // long, a letter that is no hex digit, a space inside, the user's own ID and nothing. The case
    // with the inner space keeps the full length, 31 + 1 + 32 = 64, so a length check alone would
    // let it through.
    const Case cases[] = {
        { valid, true },
        { QStringLiteral(" \t") + valid.toUpper() + QStringLiteral(" "), true },
        { valid.left(63), false },
        { valid + QStringLiteral("0"), false },
        { valid.left(63) + QStringLiteral("g"), false },
        { valid.left(31) + QStringLiteral(" ") + valid.mid(32), false },
        { QString::fromStdString(a.deviceHashname), false },
        { QString(), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        add->hashnameField()->setText(c.text);
        EXPECT_EQ(add->actionButton()->isEnabled(), c.enabled);
    }
    // An ID nobody answers at: the lookup gives up after five seconds and
    // the user can try again.
    add->hashnameField()->setText(valid);
    // A disabled button ignores click, so this also needs the field to have switched the button on
    // again after the refused cases.
    add->actionButton()->click();
    // Stops at four seconds, inside the limit. The wait below adds at most two more, so the dialog
    // must give up between the fourth and the sixth second.
    sim.runFor(4'000);
    QCoreApplication::processEvents();
    EXPECT_EQ(add->step(), ZLAddFriendDialog::Step::LookingUp);
    ASSERT_TRUE(runWithEvents(
        sim, [&] { return add->step() == ZLAddFriendDialog::Step::NotFound; }, 2'000));
    EXPECT_TRUE(add->actionButton()->isEnabled());
    EXPECT_TRUE(add->messageLabel()->text().contains("5 seconds"));
}

// The menu and the controller are checked against each other: a choice in the menu must reach the
// controller, and a status set on the controller must come back to the menu.
TEST_P(ZLRosterFlowSim, PresenceMenuAndOwnID)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(a.start());
    ZLRosterWindow roster(*a.controller);
    ASSERT_TRUE(sim.runUntil([&] { return a.online(); }, 60'000));
    QCoreApplication::processEvents();
    ZLPresenceMenu* menu = roster.presenceMenu();
    EXPECT_EQ(menu->shownPresence(), ZLPresence::Online);

    struct Case
    {
        ZLPresence chosen;
        ZLPresence shown;
    };
    // Offline comes last, so the idle check after the loop starts from a menu that is not on Away
    // and cannot pass without a change.
    const Case cases[] = {
        { ZLPresence::Away, ZLPresence::Away },
        { ZLPresence::Unavailable, ZLPresence::Unavailable },
        { ZLPresence::Online, ZLPresence::Online },
        { ZLPresence::Offline, ZLPresence::Offline },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.chosen));
        menu->actionFor(c.chosen)->trigger();
        // The controller takes the status during trigger; the menu is compared only after events
        // have run.
        EXPECT_EQ(a.controller->currentStatus(), c.chosen);
        QCoreApplication::processEvents();
        EXPECT_EQ(menu->shownPresence(), c.shown);
        EXPECT_TRUE(menu->actionFor(c.shown)->isChecked());
    }
    // Idle, set by the machine, shows as away.
    a.controller->updateStatus(ZLPresence::Idle);
    QCoreApplication::processEvents();
    EXPECT_EQ(menu->shownPresence(), ZLPresence::Away);

    // Emptied first, so that an ID left there by an earlier run cannot satisfy the check.
    QApplication::clipboard()->clear();
    roster.copyIDAction()->trigger();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), a.deviceHashname);
}

// A friend's new device that claims the friend without proof waits in the
// friend's window until the user accepts it there.
TEST_P(ZLRosterFlowSim, UnprovenDeviceAcceptedFromFriendDetails)
{
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    // With b's own device gone, whatever reaches a in b's name from here on comes from the new
    // peer.
    b.stop();

    ZLRosterWindow roster(*a.controller);
    ZLFriendDetailsWindow* details = roster.friendDetailsWindow(QString::fromStdString(b.profileHashname));
    ASSERT_TRUE(details);
    // The peer names b's profile hashname as its own but has a device hashname that a has not seen
    // with this friend.
    PlainPeer reinstalled(sim, seedNode, "F1", kAddressC, b.profileHashname);
    const std::string newDevice = reinstalled.node.local->hashname();
    auto toA = reinstalled.node.context->identities().identityFromHashname(a.deviceHashname);
    // The answer is ignored. The lookup matters for what it tells a about the new device, which
    // shows up below as an accept button.
    reinstalled.directory->lookupDevice(toA, [](const std::shared_ptr<ZLFriend>&) {});
    QPushButton* accept = nullptr;
    ASSERT_TRUE(runWithEvents(
        sim,
        [&] {
            // The button is found by its object name, which ends in the device's hashname, so a
            // button for another device would not match. findChild gives null until the window has
            // made it.
            accept = details->findChild<QPushButton*>(QStringLiteral("accept-") + QString::fromStdString(newDevice));
            return accept != nullptr;
        },
        30'000));
    auto bAtA = a.friendOf(b);
    // Offering the button must not have added the device already; only the click may do that.
    EXPECT_FALSE(bAtA->hasDeviceIdentity(newDevice));
    accept->click();
    EXPECT_TRUE(bAtA->hasDeviceIdentity(newDevice));
    // The friend holds the device right after the click, but the window follows later: the button
    // has to go and the hashname has to appear in the list of devices.
    ASSERT_TRUE(runWithEvents(sim, [&] {
        return !details->findChild<QPushButton*>(QStringLiteral("accept-") + QString::fromStdString(newDevice))
            && !details->devicesList()->findItems(QString::fromStdString(newDevice), Qt::MatchExactly).isEmpty();
    }));
}

// Runs each test above once for every seed.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLRosterFlowSim, ::testing::ValuesIn(simSeeds()), simSeedName);
