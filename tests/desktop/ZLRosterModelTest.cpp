// The roster model over a device's friends directory: groups and their
// order, hide-offline with requests still shown, aliases, and updates that
// keep a watching view consistent (QAbstractItemModelTester) and keep rows
// bound to the same friend.

#include "ZLRosterModel.h"

#include "ZLDesktopTestSupport.h"
#include "ZLFriendDetailsWindow.h"
#include "ZLPendingFriendsWindow.h"
#include "ZLRosterWindow.h"

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeView>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;

namespace {

const std::uint32_t kAddress = thSimIPv4("10.0.9.21");

using Roster = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Flattens the two levels of the model into group names with their friends' names, in row order,
// so that a whole roster can be compared at once. A friend in two groups comes out twice, as the
// view shows it.
Roster shown(const ZLRosterModel& model)
{
    Roster roster;
    // Without a parent, rowCount counts the groups; with a group's index it counts the friends in
    // it.
    for (int g = 0; g < model.rowCount(); ++g) {
        const QModelIndex group = model.index(g, 0);
        std::vector<std::string> names;
        for (int f = 0; f < model.rowCount(group); ++f) {
            names.push_back(model.index(f, 0, group).data().toString().toStdString());
        }
        roster.emplace_back(group.data().toString().toStdString(), names);
    }
    return roster;
}

// People in every state the roster must tell apart.
std::vector<StoredFriend> people()
{
    // The state is the number as stored: 5 for a friend, 3 for a request the user sent, 4 for one
    // the user received and 7 for declined.
    auto person = [](std::string key, int state, std::vector<std::string> groups, nlohmann::json profile) {
        StoredFriend f;
        f.key = std::move(key);
        f.state = state;
        f.groups = std::move(groups);
        f.profile = std::move(profile);
        return f;
    };
    std::vector<StoredFriend> list;
    list.push_back(person("ada", 5, { "Friends" }, { { "firstname", "Ada" }, { "lastname", "Lovelace" } }));
    // The helper takes only what everyone has. The extras are set on list.back(), so they must
    // follow their own push_back directly.
    list.back().thumbnail = avatar("AL", QColor(0x5b, 0x7f, 0xd6));
    // The one person in two groups, with two devices and with a nickname as well as an alias, so
    // she shows which name wins and that one friend can have several rows.
    list.push_back(person("grace", 5, { "Navy", "Friends" },
        { { "firstname", "Grace" }, { "lastname", "Hopper" }, { "nickname", "amazing grace" } }));
    list.back().alias = "Admiral Hopper";
    list.back().devices = { "grace-laptop", "grace-desktop" };
    list.back().thumbnail = avatar("GH", QColor(0xd6, 0x7a, 0x4b));
    list.push_back(person("alan", 5, { "Work" }, { { "firstname", "Alan" }, { "lastname", "Turing" } }));
    list.back().thumbnail = avatar("AT", QColor(0x4b, 0xa8, 0x7d));
    // Left without a thumbnail, like linus below.
    list.push_back(person("edsger", 5, { "Work" }, { { "firstname", "Edsger" }, { "lastname", "Dijkstra" } }));
    // Asked by the user, not answered yet, alone in its group.
    list.push_back(person("linus", 3, { "Kernel" }, { { "nickname", "linus" } }));
    // Asked the user: only in the pending requests.
    list.push_back(person("ken", 4, { "Friends" }, { { "firstname", "Ken" }, { "lastname", "Thompson" } }));
    list.back().thumbnail = avatar("KT", QColor(0x8a, 0x5c, 0xc2));
    list.push_back(person("barbara", 4, { "Friends" }, { { "firstname", "Barbara" }, { "lastname", "Liskov" } }));
    list.back().thumbnail = avatar("BL", QColor(0xc2, 0x4f, 0x6b));
    // Declined: nowhere.
    list.push_back(person("mallory", 7, { "Friends" }, { { "nickname", "mallory" } }));
    return list;
}

// Every test starts from the stored people above, with ada online, grace away, edsger unavailable
// and alan offline. The device is declared after the simulator it runs on.
class ZLRosterModelSim : public THSimSeedTest
{
protected:
    void SetUp() override
    {
        // The first start is there to have a database to write to. After the friends are stored
        // the device is stopped and started again, so that its directory begins with them.
        ASSERT_TRUE(device.start());
        storeFriends(device.db(), people());
        ASSERT_TRUE(device.db().setConfigValue("NO", "hideOffline"));
        device.stop();
        ASSERT_TRUE(device.start());
        // Set after the second start, on the friends of the directory now running. alan is left
        // out on purpose and stays offline.
        presence("ada", ZLPresence::Online);
        presence("grace", ZLPresence::Away);
        presence("edsger", ZLPresence::Unavailable);
    }

    std::shared_ptr<ZLFriend> person(const std::string& key)
    {
        return device.friends().friendWithProfileHashname(hashnameFor(key));
    }
    void presence(const std::string& key, ZLPresence status)
    {
        auto f = person(key);
        // The assertion leaves only this helper, not the test that called it, so a missing friend
        // is reported with its key and the test goes on.
        ASSERT_TRUE(f) << key;
        f->updateStatus(status);
    }

    THSimulator sim { seed() };
    SimDevice device { sim, "a", kAddress, "T", "A" };
};

} // namespace

TEST_P(ZLRosterModelSim, GroupsOrderAndHideOfflineFollowTheDirectory)
{
    ZLRosterModel model(*device.controller);
    // Listens to the model's signals and checks its indexes at each change; with Fatal the first
    // inconsistency ends the program.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);

    struct Case
    {
        const char* hideOffline;
        Roster expected;
    };
    // The groups follow ada online, grace away, edsger unavailable and then the unanswered
    // request. ken, barbara and mallory are stored under Friends too, but must not appear in
    // either case.
    const Case cases[] = {
        // Offline friends last within a group, groups by their first
        // friend's presence, the alias over the names.
        { "NO",
            { { "Friends", { "Ada Lovelace", "Admiral Hopper" } }, { "Navy", { "Admiral Hopper" } },
                { "Work", { "Edsger Dijkstra", "Alan Turing" } }, { "Kernel", { "linus" } } } },
        // Offline friends hidden, the unanswered request still shown even
        // alone in its group.
        { "YES",
            { { "Friends", { "Ada Lovelace", "Admiral Hopper" } }, { "Navy", { "Admiral Hopper" } },
                { "Work", { "Edsger Dijkstra" } }, { "Kernel", { "linus" } } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hideOffline);
        model.setHideOffline(std::string_view(c.hideOffline) == "YES");
        // The switch is also a setting, so the model has to write it to the database.
        EXPECT_EQ(device.db().getConfigValueForKey("hideOffline"), c.hideOffline);
        // No events run in between: the rows must be right when setHideOffline returns.
        EXPECT_EQ(shown(model), c.expected);
    }

    // Offline friends are still hidden here, and the request has a row all the same.
    const QModelIndex linus = model.friendIndex(QString::fromStdString(hashnameFor("linus")));
    ASSERT_TRUE(linus.isValid());
    EXPECT_EQ(linus.data(ZLRosterModel::PresenceTextRole).toString(), "pending friend request");
    const QModelIndex grace = model.friendIndex(QString::fromStdString(hashnameFor("grace")));
    EXPECT_EQ(grace.data(ZLRosterModel::PresenceTextRole).toString(), "away");
    EXPECT_EQ(grace.data(ZLRosterModel::ProfileHashnameRole).toString().toStdString(), hashnameFor("grace"));
    EXPECT_FALSE(qvariant_cast<QPixmap>(grace.data(ZLRosterModel::StatusImageRole)).isNull());
    // linus was stored without a picture, so the model has to supply one.
    EXPECT_FALSE(qvariant_cast<QPixmap>(linus.data(ZLRosterModel::ThumbnailRole)).isNull());
    // Only friends can be selected, not the group headings.
    EXPECT_FALSE(model.flags(model.groupIndex("Work")) & Qt::ItemIsSelectable);
    EXPECT_TRUE(model.placeholderText().isEmpty());
}

// Changes friends one at a time under a live view and checks both the resulting order and that an
// index taken at the start still points at the same person.
TEST_P(ZLRosterModelSim, UpdatesKeepRowsOnTheirFriend)
{
    ZLRosterModel model(*device.controller);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QTreeView view;
    view.setModel(&model);
    view.expandAll();
    // Qt moves a persistent index along with its row and makes it invalid when the row is removed.
    // A model reset would invalidate both, so edsger's index only survives if the model reports
    // its changes row by row.
    const QPersistentModelIndex ada = model.friendIndex(QString::fromStdString(hashnameFor("ada")));
    const QPersistentModelIndex edsger = model.friendIndex(QString::fromStdString(hashnameFor("edsger")));
    ASSERT_TRUE(ada.isValid());
    ASSERT_TRUE(edsger.isValid());

    struct Step
    {
        const char* what;
        std::function<void()> change;
        Roster expected;
    };
    // Each step builds on the one before. alan online lifts Work above Navy; grace leaving empties
    // Navy, which goes, and being away she lands between alan and edsger; Friends disappears with
    // ada and comes back with ken.
    const Step steps[] = {
        { "alan comes online", [&] { presence("alan", ZLPresence::Online); },
            { { "Friends", { "Ada Lovelace", "Admiral Hopper" } }, { "Work", { "Alan Turing", "Edsger Dijkstra" } },
                { "Navy", { "Admiral Hopper" } }, { "Kernel", { "linus" } } } },
        { "grace moves to Work only", [&] { ASSERT_TRUE(person("grace")->setGroups({ "Work" })); },
            { { "Friends", { "Ada Lovelace" } }, { "Work", { "Alan Turing", "Admiral Hopper", "Edsger Dijkstra" } },
                { "Kernel", { "linus" } } } },
        { "ada is removed", [&] { person("ada")->remove(); },
            { { "Work", { "Alan Turing", "Admiral Hopper", "Edsger Dijkstra" } }, { "Kernel", { "linus" } } } },
        { "ken is accepted and comes online",
            [&] {
                // ken was only a request until now, so this adds a person the model had no row
                // for.
                person("ken")->acceptFriendshipRequest();
                presence("ken", ZLPresence::Online);
            },
            { { "Friends", { "Ken Thompson" } }, { "Work", { "Alan Turing", "Admiral Hopper", "Edsger Dijkstra" } },
                { "Kernel", { "linus" } } } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Nothing moves until the event loop runs: the directory may be half
        // way through a change when it posts.
        QCoreApplication::processEvents();
        EXPECT_EQ(shown(model), step.expected);
        // edsger moves from row 0 to 1 to 2 of Work during the steps, and the index has to follow.
        // Whether it is still valid is left to the check after the loop.
        if (edsger.isValid()) {
            EXPECT_EQ(edsger.data().toString(), "Edsger Dijkstra");
        }
    }
    // A removed friend's row is gone, not taken over by someone else.
    EXPECT_FALSE(ada.isValid());
    EXPECT_TRUE(edsger.isValid());
}

// Collapsing a group must outlast both the window and a restart of the device.
TEST_P(ZLRosterModelSim, GroupStateKeptInTheSettings)
{
    {
        // Kept in its own scope so that the window is gone before the device it works on is
        // stopped.
        ZLRosterWindow window(*device.controller);
        QTreeView* view = window.view();
        const QModelIndex work = window.model()->groupIndex("Work");
        ASSERT_TRUE(work.isValid());
        EXPECT_TRUE(view->isExpanded(work));
        view->collapse(work);
        // Written as soon as the group is collapsed, under a key that ends in the group's name.
        EXPECT_EQ(device.db().getConfigValueForKey("group_state_Work"), "contracted");
    }
    device.stop();
    ASSERT_TRUE(device.start());
    ZLRosterWindow window(*device.controller);
    EXPECT_FALSE(window.view()->isExpanded(window.model()->groupIndex("Work")));
    // Kernel was not collapsed, so it shows that groups open expanded unless told otherwise.
    EXPECT_TRUE(window.view()->isExpanded(window.model()->groupIndex("Kernel")));
    // A group that appears later opens as its stored state says.
    ASSERT_TRUE(device.db().setConfigValue("contracted", "group_state_Chess"));
    // Two groups appear at once, Chess with a stored state and Go without, so one must open closed
    // and the other expanded.
    person("edsger")->setGroups({ "Work", "Chess", "Go" });
    QCoreApplication::processEvents();
    const QModelIndex chess = window.model()->groupIndex("Chess");
    ASSERT_TRUE(chess.isValid());
    EXPECT_FALSE(window.view()->isExpanded(chess));
    EXPECT_TRUE(window.view()->isExpanded(window.model()->groupIndex("Go")));
}

// An empty roster has two explanations, friends who are all hidden and no friends at all, and the
// test passes through both.
TEST_P(ZLRosterModelSim, EmptyRosterSaysWhy)
{
    for (const auto& key : { "ada", "grace", "alan", "edsger", "linus" }) {
        presence(key, ZLPresence::Offline);
    }
    // Written to the database before the model is made, so the model has to read the setting when
    // it is built.
    ASSERT_TRUE(device.db().setConfigValue("YES", "hideOffline"));
    ZLRosterModel model(*device.controller);
    // The pending request of the user keeps its group shown.
    EXPECT_EQ(shown(model), (Roster { { "Kernel", { "linus" } } }));
    person("linus")->remove();
    QCoreApplication::processEvents();
    // Four friends are still in the directory here, only hidden, and the text has to say so.
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(model.placeholderText(), "All your friends are offline.");
    for (const auto& key : { "ada", "grace", "alan", "edsger" }) {
        person(key)->remove();
    }
    QCoreApplication::processEvents();
    // ken and barbara still wait as requests and mallory is declined; none of them counts as a
    // friend for this text.
    EXPECT_TRUE(model.placeholderText().startsWith("No friends yet."));
}

TEST_P(ZLRosterModelSim, FriendDetailsEditAliasAndGroupsAndRemove)
{
    ZLRosterWindow roster(*device.controller);
    ZLRosterModel& model = *roster.model();
    const QString edsgerID = QString::fromStdString(hashnameFor("edsger"));
    ZLFriendDetailsWindow* details = roster.friendDetailsWindow(edsgerID);
    ASSERT_TRUE(details);
    // Asking again gives the window already made, so a friend has one details window at a time.
    EXPECT_EQ(roster.friendDetailsWindow(edsgerID), details);
    auto edsger = person("edsger");

    // The fingerprint of the profile key, in four lines of four groups.
    const QStringList lines = details->fingerprintLabel()->text().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines.join(' ').toStdString(), edsger->fingerprint());
    // Four groups of four characters with three spaces between them make 4 * 4 + 3 = 19.
    EXPECT_EQ(lines.front().size(), 19);

    details->aliasField()->setText("  Prof. D  ");
    // setText does not send editingFinished, which normally comes from Enter or from leaving the
    // field, so the test sends it.
    emit details->aliasField()->editingFinished();
    // The alias is trimmed and stored at once; the roster's row follows after events have run.
    EXPECT_EQ(edsger->alias(), "Prof. D");
    QCoreApplication::processEvents();
    EXPECT_EQ(model.friendIndex(edsgerID).data().toString(), "Prof. D");

    QListWidget* groups = details->groupsList();
    struct Step
    {
        const char* what;
        std::function<void()> edit;
        std::vector<std::string> expected;
    };
    // The steps build on each other and edit the items as a user would. An empty name removes the
    // group, except for the last one, whose old name must come back.
    const Step steps[] = {
        // The only group cannot be emptied.
        { "clear the only group", [&] { groups->item(0)->setText(""); }, { "Work" } },
        { "add a group",
            [&] {
                details->addGroupButton()->click();
                // The button adds its new row at the end. The spaces must be trimmed from the
                // name.
                groups->item(groups->count() - 1)->setText(" Chess ");
            },
            { "Work", "Chess" } },
        { "rename one", [&] { groups->item(0)->setText("Research"); }, { "Research", "Chess" } },
        { "clear one of two", [&] { groups->item(1)->setText(""); }, { "Research" } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.edit();
        EXPECT_EQ(edsger->groups(), step.expected);
        // Must stop the test on a mismatch, because the loop below indexes expected by the list's
        // rows and would read past its end.
        ASSERT_EQ(groups->count(), static_cast<int>(step.expected.size()));
        for (int row = 0; row < groups->count(); ++row) {
            EXPECT_EQ(groups->item(row)->text().toStdString(), step.expected[row]);
        }
    }
    // The roster regrouped.
    QCoreApplication::processEvents();
    EXPECT_TRUE(model.groupIndex("Research").isValid());
    EXPECT_EQ(model.friendAt(model.friendIndex(edsgerID)), edsger);
    // With Chess cleared, Research is edsger's only group, so his row can have no other parent.
    EXPECT_EQ(model.friendIndex(edsgerID).parent(), model.groupIndex("Research"));

    // Shown first, so that being invisible afterwards means that removing the friend closed the
    // window.
    details->show();
    details->removeFriend();
    // A removed friend is kept as declined rather than erased, so the object can still be asked.
    EXPECT_EQ(edsger->state(), ZLFriend::State::Declined);
    EXPECT_FALSE(details->isVisible());
    QCoreApplication::processEvents();
    EXPECT_FALSE(model.friendIndex(edsgerID).isValid());
}

// A double click asks for a chat if something listens to chatRequested, and opens the details
// otherwise. The signal is sent directly, without a mouse event.
TEST_P(ZLRosterModelSim, DoubleClickOpensTheFriend)
{
    ZLRosterWindow roster(*device.controller);
    const QString ada = QString::fromStdString(hashnameFor("ada"));
    const QModelIndex row = roster.model()->friendIndex(ada);
    ASSERT_TRUE(row.isValid());
    // Nobody answers chats yet: the friend's details open.
    emit roster.view()->doubleClicked(row);
    ASSERT_TRUE(roster.friendDetailsWindow(ada));
    // friendDetailsWindow makes the window when there is none, so only its being visible proves
    // that the double click opened it.
    EXPECT_TRUE(roster.friendDetailsWindow(ada)->isVisible());
    // Closed again, so that the last check can tell whether the later double clicks opened it.
    roster.friendDetailsWindow(ada)->close();

    QStringList chats;
    QObject::connect(&roster, &ZLRosterWindow::chatRequested, [&](const QString& id) { chats << id; });
    emit roster.view()->doubleClicked(row);
    // A double click on a group must ask for no chat, which leaves ada as the single entry.
    emit roster.view()->doubleClicked(roster.model()->groupIndex("Work"));
    EXPECT_EQ(chats, QStringList { ada });
    EXPECT_FALSE(roster.friendDetailsWindow(ada)->isVisible());
}

// The README's pictures: the roster with friends in several states, the
// pending requests, and a friend's details with the fingerprint.
TEST_P(ZLRosterModelSim, Screenshots)
{
    // Off unless a folder is named, and then run for the first seed only, since further seeds
    // would write the same file names again.
    if (qEnvironmentVariableIsEmpty("ZOLAN_SCREENSHOTS") || seed() != simSeeds().front()) {
        GTEST_SKIP() << "set ZOLAN_SCREENSHOTS to a folder to save the screenshots";
    }
    ASSERT_TRUE(device.db().setMyProfile("Margaret", "Hamilton", ""));
    device.stop();
    // The fixture has no seed node, because the other tests work without going online. This one
    // waits to be online, so it adds its own.
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(sim.runUntil([&] { return device.online(); }, 60'000));
    // The device was restarted above, so the presences from SetUp are set again.
    presence("ada", ZLPresence::Online);
    presence("grace", ZLPresence::Away);
    presence("edsger", ZLPresence::Unavailable);

    ZLRosterWindow roster(*device.controller);
    roster.resize(340, 600);
    screenshot(roster, "roster.png");

    ZLPendingFriendsWindow* pending = roster.pendingFriendsWindow();
    pending->resize(460, 200);
    screenshot(*pending, "pending.png");

    // grace has an alias, two groups and two devices, which gives the picture something to show in
    // each part.
    ZLFriendDetailsWindow* details = roster.friendDetailsWindow(QString::fromStdString(hashnameFor("grace")));
    ASSERT_TRUE(details);
    screenshot(*details, "friend-details.png");
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLRosterModelSim, ::testing::ValuesIn(simSeeds()), simSeedName);
