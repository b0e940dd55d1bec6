/*
 * Clicks and types into the preferences window, its profile pane, the seed group dialogs and the
 * seed window, then checks what that changed in the database, on disk or at another device. A test
 * that needs a running application builds a simulator, starts one or two devices on it and only
 * then opens a window on a device's controller. Network effects show up only while the simulator
 * runs, so tests with a second node wait with runUntil, while stored settings are checked right
 * after the click. Tests that start a device or export a profile without a seed loop use the fixed
 * seed 1; those that depend on traffic repeat for each simulator seed. Tests near the
 * launch-at-login setting hold a ConfigHome, which points the process's environment at a temporary
 * folder.
 */
#include "ZLPreferencesWindow.h"

#include "ZLManageSeedsWindow.h"
#include "ZLNewSeedGroupDialog.h"
#include "ZLProfilePane.h"
#include "ZLSeedGroupListDialog.h"
#include "friends/ZLFriendsSimSupport.h"
#include "storage/ZLProfileExport.h"
#include "storage/ZLSeedGroupEditor.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace ZLFriendsTest;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.9.10");
const std::uint32_t kAddressB = thSimIPv4("10.0.9.11");

// Launch at login writes to $XDG_CONFIG_HOME: a folder of the test's own.
class ConfigHome
{
public:
    // Has to be constructed before a window or device that may touch the autostart folder, as the
    // variable counts for the whole process. The member temp is ready by the time this body runs,
    // so its path can be used here.
    ConfigHome()
    {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            m_old = old;
        }
        ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
    }
    // Tells a variable that was unset from one that was set but empty: the first is removed again,
    // the second gets its empty value back. The body runs before temp is destroyed.
    ~ConfigHome() { m_old ? ::setenv("XDG_CONFIG_HOME", m_old->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME"); }
    // Only builds the path; tests create, remove or look for the file themselves.
    fs::path entry() const { return temp.path() / "autostart" / "org.zolan.Messenger.desktop"; }

    TempDir temp;

private:
    // Holds no value when the variable was unset at construction.
    std::optional<std::string> m_old;
};

// The description `zolan-node` prints for fixture `name` at `address`.
nlohmann::json seedDescription(const std::string& name, std::uint32_t address)
{
    // Only the private fixture is passed in; the fingerprint and the public key below are read
    // back from the resulting key.
    auto key = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(name));
    // The hashname is computed from the parts, so it belongs to this one key. The seed window test
    // relies on that when it pairs the hashname of one fixture with the keys of another.
    THParts parts { { "2a", hexString(key->fingerprint()) } };
    return { { "hashname", THIdentity::hashnameForParts(parts) }, { "parts", parts },
        { "keys", { { "2a", base64Encode(key->publicKey()) } } },
        { "paths", { { { "type", "ipv4" }, { "ip", thIPv4String(address) }, { "port", kSwitchSimPort } } } } };
}

// Does nothing unless ZOLAN_SCREENSHOTS is set, so callers need no check of their own. The folder
// must exist already, since saving does not create it and a failed save fails the test.
void saveScreenshot(QWidget& window, const QString& name)
{
    const QByteArray folder = qgetenv("ZOLAN_SCREENSHOTS");
    if (folder.isEmpty()) {
        return;
    }
    // Showing the window and handling the pending events lets the layout settle before the window
    // is grabbed.
    window.show();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.grab().save(QString::fromLocal8Bit(folder) + QLatin1Char('/') + name, "PNG"));
}

} // namespace

// Each control writes its setting the moment it changes, and a new window
// shows what is stored.
TEST(ZLPreferencesWindow, EveryControlWritesItsSettingAtOnce)
{
    ConfigHome config;
    THSimulator sim(1);
    SimDevice device(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(device.start());
    ZLDatabaseController& db = device.db();

    // Each string serves both as the key of the stored setting and as the name by which the window
    // finds its check box.
    const char* boxes[] = { "hideOffline", "autoAcceptFriends", "useNotificationCenter", "bounceContinuously",
        "logChatHistory", "checkForUpdates" };
    struct Menu
    {
        const char* key;
        std::vector<std::string> values;
    };
    // The values stand in the order of the menu's items: choosing item i must store values[i], so
    // a reordered menu fails here.
    const Menu menus[] = {
        { "names", { "firstLast", "lastFirst", "first", "nickname" } },
        { "resolveURLMetadata", { "YES", "known", "NO" } },
    };

    // Starts listening before the window exists, so notifications caused by opening the window
    // would be counted too.
    Heard roster(device.app->notificationCenter(), ZLFriendsController::kRosterUpdatedNotification);
    {
        ZLPreferencesWindow window(*device.controller);
        for (const char* key : boxes) {
            SCOPED_TRACE(key);
            QCheckBox* box = window.checkBox(QString::fromLatin1(key));
            ASSERT_NE(box, nullptr);
            const bool was = box->isChecked();
            // Anything but "NO" counts as on, a missing value included.
            EXPECT_EQ(was, db.getConfigValueForKey(key) != "NO");
            box->click();
            EXPECT_EQ(db.getConfigValueForKey(key), was ? "NO" : "YES");
            box->click();
            EXPECT_EQ(db.getConfigValueForKey(key), was ? "YES" : "NO");
            // The third click leaves the setting opposite to where it began: a box that was on
            // goes NO, YES, NO. The next window therefore has to show changed values, and the
            // three changes of "hideOffline" give the three roster notifications expected below.
            box->click();
        }
        // Only "hideOffline" makes the roster look again, once per change.
        EXPECT_EQ(roster.notes.size(), 3u);
        for (const auto& menu : menus) {
            SCOPED_TRACE(menu.key);
            QComboBox* control = window.menu(QString::fromLatin1(menu.key));
            ASSERT_NE(control, nullptr);
            ASSERT_EQ(control->count(), static_cast<int>(menu.values.size()));
            for (int i = 0; i < control->count(); ++i) {
                // Qt sends no change signal if the menu already stands at i; the stored value then
                // has to match beforehand.
                control->setCurrentIndex(i);
                EXPECT_EQ(db.getConfigValueForKey(menu.key), menu.values[static_cast<std::size_t>(i)]);
            }
            // Leaves "lastFirst" and "known" stored. Neither is the first or the last item, so the
            // next window cannot show them by falling back to an end of the list.
            control->setCurrentIndex(1);
        }
    }
    // A new window shows the stored values.
    {
        ZLPreferencesWindow window(*device.controller);
        for (const char* key : boxes) {
            EXPECT_EQ(window.checkBox(QString::fromLatin1(key))->isChecked(), db.getConfigValueForKey(key) != "NO")
                << key;
        }
        EXPECT_EQ(window.menu(QStringLiteral("names"))->currentIndex(), 1);
        EXPECT_EQ(window.menu(QStringLiteral("resolveURLMetadata"))->currentIndex(), 1);
    }
    // Values nobody wrote: a missing boolean shows on, an unknown choice the
    // last item, as the readers of the settings take them.
    db.appDatabase()->exec("DELETE FROM config WHERE configKey = 'hideOffline'");
    db.setConfigValue("surname", "names");
    db.setConfigValue("sometimes", "resolveURLMetadata");
    {
        ZLPreferencesWindow window(*device.controller);
        EXPECT_TRUE(window.checkBox(QStringLiteral("hideOffline"))->isChecked());
        // "surname" is none of the four name values, so the last item, index 3, is shown; the
        // three-item preview menu falls to index 2 for "sometimes".
        EXPECT_EQ(window.menu(QStringLiteral("names"))->currentIndex(), 3);
        EXPECT_EQ(window.menu(QStringLiteral("resolveURLMetadata"))->currentIndex(), 2);
    }
}

// The box shows whether the autostart entry exists; the setting stores what
// the file turned out to be, not the wish.
TEST(ZLPreferencesWindow, OpenAtLoginFollowsTheAutostartFile)
{
    ConfigHome config;
    THSimulator sim(1);
    SimDevice device(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(device.start());
    ZLDatabaseController& db = device.db();
    // The first-start answer was stored, but no file was made.
    ASSERT_EQ(db.getConfigValueForKey("openAtLogin"), "YES");
    {
        ZLPreferencesWindow window(*device.controller);
        QCheckBox* box = window.checkBox(QStringLiteral("openAtLogin"));
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isChecked());

        // The click creates the entry and stores the setting before it returns, so both can be
        // checked without running an event loop.
        box->click();
        EXPECT_TRUE(fs::is_regular_file(config.entry()));
        EXPECT_EQ(db.getConfigValueForKey("openAtLogin"), "YES");
        EXPECT_EQ(window.launchError(), QString());
        box->click();
        EXPECT_FALSE(fs::exists(config.entry()));
        EXPECT_EQ(db.getConfigValueForKey("openAtLogin"), "NO");
    }
    {
        // Made behind the window's back (or by the first start): shown on.
        fs::create_directories(config.entry().parent_path());
        // A bare header line is enough for the box to show on.
        writeFile(config.entry(), "[Desktop Entry]\n");
        ZLPreferencesWindow window(*device.controller);
        EXPECT_TRUE(window.checkBox(QStringLiteral("openAtLogin"))->isChecked());
        // Takes the entry away so that the next window starts with the box off.
        fs::remove(config.entry());
    }
    {
        // The folder cannot be made: the box falls back, "NO" is stored and
        // the reason is shown.
        fs::remove_all(config.temp.path() / "autostart");
        // A regular file under the folder's name makes creating the folder fail even for root,
        // whom permission bits would not stop.
        writeFile(config.temp.path() / "autostart", "a file in the way");
        ZLPreferencesWindow window(*device.controller);
        QCheckBox* box = window.checkBox(QStringLiteral("openAtLogin"));
        // The box starts off, as no entry can exist below a regular file, so this click asks for
        // launch at login.
        box->click();
        EXPECT_FALSE(box->isChecked());
        EXPECT_EQ(db.getConfigValueForKey("openAtLogin"), "NO");
        EXPECT_TRUE(window.launchError().contains(QStringLiteral("autostart folder")))
            << window.launchError().toStdString();
    }
}

// Names and picture edited in the profile pane reach a friend's copy of the
// profile.
TEST(ZLPreferencesWindow, ProfileChangeReachesTheFriend)
{
    ConfigHome config;
    TempDir files;
    // Twice as wide as high on purpose, so that making it square takes more than plain scaling
    // with the proportions kept.
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(QColor(30, 144, 255));
    const QString picture = QString::fromStdString((files.path() / "picture.png").string());
    ASSERT_TRUE(image.save(picture));
    writeFile(files.path() / "notes.txt", "not a picture");

    // Everything inside is built anew for each seed. The simulator is declared first and so
    // destroyed last, after the nodes that were given a reference to it.
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        SimDevice a(sim, "a", kAddressA, "T", "A");
        SimDevice b(sim, "b", kAddressB, "E", "B");
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(bothOnline(sim, a, b));
        ASSERT_TRUE(makeFriends(sim, a, b));
        auto bAtA = a.friendOf(b);
        // Waits until A holds a first copy of B's profile; what arrives later is then an update
        // and not the first delivery.
        ASSERT_TRUE(sim.runUntil([&] { return !bAtA->profileText("nickname").empty(); }, 20'000));
        // Lets traffic still under way run out before B edits the profile.
        sim.runFor(1'000);

        ZLPreferencesWindow window(*b.controller);
        ZLProfilePane* pane = window.profilePane();
        EXPECT_EQ(pane->nicknameField()->text().toStdString(), b.db().me().nickname);
        // The spaces around the name check trimming: "  amazing grace " must be stored as "amazing
        // grace".
        pane->nicknameField()->setText(QStringLiteral("  amazing grace "));
        pane->firstnameField()->setText(QStringLiteral("Grace"));
        pane->lastnameField()->setText(QStringLiteral("Hopper"));
        // setText does not emit editingFinished, so it is emitted by hand. One signal from the
        // last name field is enough to store all three fields.
        emit pane->lastnameField()->editingFinished();
        EXPECT_EQ(b.db().me().nickname, "amazing grace");
        EXPECT_TRUE(sim.runUntil([&] { return bAtA->profileText("nickname") == "amazing grace"; }, 20'000));
        // Checked without another wait: the names have to reach A together with the nickname.
        EXPECT_EQ(bAtA->profileText("firstname"), "Grace");
        EXPECT_EQ(bAtA->displayName(), "Grace Hopper");

        QString error;
        // A file that cannot be read as a picture is refused, and the thumbnail stays unset.
        EXPECT_FALSE(pane->setPicture(QString::fromStdString((files.path() / "notes.txt").string()), error));
        EXPECT_TRUE(b.db().me().thumbnail.empty());
        ASSERT_TRUE(pane->setPicture(picture, error)) << error.toStdString();
        QImage stored;
        const auto& bytes = b.db().me().thumbnail;
        // Naming the format makes the load fail if the stored bytes are not PNG.
        ASSERT_TRUE(stored.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG"));
        EXPECT_EQ(stored.size(), QSize(64, 64));
        // Shows that the picture fills the square. Fitted with its proportions kept, 200x100 would
        // become 64x32 and, centred, cover rows 16 to 47, so row 50 would lie outside it.
        EXPECT_EQ(QColor(stored.pixel(10, 50)), QColor(30, 144, 255));
        // Compares the bytes, so A must hold exactly the PNG that B stored, not one encoded again.
        EXPECT_TRUE(sim.runUntil([&] { return bAtA->thumbnail() == b.db().me().thumbnail; }, 20'000));
    });
}

// The exported profile is private and opens with the passphrase on another
// device.
TEST(ZLPreferencesWindow, ProfileExportIsPrivateAndImports)
{
    ConfigHome config;
    THSimulator sim(1);
    SimDevice device(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(device.start());
    ZLPreferencesWindow window(*device.controller);
    TempDir out;
    const fs::path file = out.path() / "profile.zolan";
    QString error;
    ASSERT_TRUE(window.profilePane()->exportProfile(
        QString::fromStdString(file.string()), QStringLiteral("correct horse"), error))
        << error.toStdString();
    // The keyword struct is needed because stat also names the function; the braces zero the
    // fields.
    struct stat info
    {
    };
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Exactly one name in the folder means that the export left no temporary file beside it.
    EXPECT_EQ(fileNames(out.path()), (std::vector<std::string> { "profile.zolan" }));

    // A wrong passphrase gives no result at all rather than a damaged profile.
    EXPECT_FALSE(ZLProfileExport::importProfile(readFile(file), "wrong horse"));
    auto imported = ZLProfileExport::importProfile(readFile(file), "correct horse");
    ASSERT_TRUE(imported);
    // "T" is the profile fixture the device was built with, so the keys must survive the round
    // trip unchanged.
    EXPECT_EQ(imported->publicKey, fixturePair("T").publicKeyDer);
    EXPECT_EQ(imported->privateKey, fixturePair("T").privateKeyDer);
    EXPECT_EQ(imported->databasePassphrase, "");

    // No passphrase, nothing written.
    EXPECT_FALSE(window.profilePane()->exportProfile(
        QString::fromStdString((out.path() / "empty.zolan").string()), QString(), error));
    EXPECT_FALSE(fs::exists(out.path() / "empty.zolan"));
}

// A title is only for display, while chosen() returns the group's own name. Capitals go to the
// first letter after a space and the other letters become small, so "o'brien" turns into "O'brien"
// and "LAB  two" into "Lab  Two" with both spaces kept. The first row is chosen from the start.
TEST(ZLSeedGroupDialogs, ListTitlesAndChoice)
{
    ZLSeedGroupListDialog dialog({ "default", "my home seeds", "o'brien" });
    ASSERT_EQ(dialog.list()->count(), 3);
    EXPECT_EQ(dialog.list()->item(1)->text(), QStringLiteral("My Home Seeds"));
    EXPECT_EQ(dialog.list()->item(2)->text(), QStringLiteral("O'brien"));
    EXPECT_EQ(dialog.chosen(), "default");
    dialog.list()->setCurrentRow(1);
    EXPECT_EQ(dialog.chosen(), "my home seeds");
    EXPECT_EQ(ZLSeedGroupListDialog::titleOf("LAB  two"), QStringLiteral("Lab  Two"));
}

// First start without groups: a bad paste is refused with its reason and
// the dialog stays; a good one makes the group and closes it.
TEST(ZLSeedGroupDialogs, NewGroupFromAPastedDescription)
{
    TempDir temp;
    const fs::path folder = ZLSeedGroupEditor::folderIn(temp.path());
    ZLNewSeedGroupDialog dialog(folder);
    dialog.show();
    // The closing brace is missing, so the text fails as JSON before its hashname can matter.
    dialog.descriptionField()->setPlainText(QStringLiteral("{\"hashname\": \"abc\""));
    QTest::mouseClick(dialog.createButton(), Qt::LeftButton);
    EXPECT_TRUE(dialog.reason()->text().contains(QStringLiteral("not JSON"))) << dialog.reason()->text().toStdString();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.createdGroup(), "");

    auto description = seedDescription("S", kSeedAddress);
    // The group is created under the name in small letters, "home lab", which is also the name the
    // editor below must use.
    dialog.nameField()->setText(QStringLiteral("Home Lab"));
    dialog.descriptionField()->setPlainText(QString::fromStdString(description.dump(2)));
    QTest::mouseClick(dialog.createButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.createdGroup(), "home lab");
    // A separate editor on the same folder finds the seed, so the group does not live in the
    // dialog alone.
    ZLSeedGroupEditor editor(folder);
    std::string error;
    EXPECT_EQ(
        editor.seeds("home lab", error), (std::vector<std::string> { description["hashname"].get<std::string>() }));

    // A dialog that ended cannot show the other way out, so a fresh one takes the button for going
    // on without seeds.
    ZLNewSeedGroupDialog without(folder);
    without.show();
    QTest::mouseClick(without.withoutSeedsButton(), Qt::LeftButton);
    EXPECT_EQ(without.result(), QDialog::Rejected);
    EXPECT_EQ(without.createdGroup(), "");
}

// The own groups' seeds are edited from the window, and a group chosen
// there is used at once: its seeds are contacted without a restart.
TEST(ZLManageSeedsWindow, EditOwnGroupAndUseIt)
{
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        const std::uint32_t labAddress = thSimIPv4("10.0.9.2");
        // The lab seed runs from the beginning, but the device starts with the group "test", so it
        // has to learn of this seed through the window.
        THSwitchSimNode labSeed(sim, "S2", "lab seed", labAddress);
        SimDevice device(sim, "a", kAddressA, "T", "A");
        ASSERT_TRUE(device.start());
        ZLDatabaseController& db = device.db();
        ASSERT_EQ(db.peerGroup(), "test");
        ZLManageSeedsWindow window(*device.controller);
        EXPECT_EQ(window.groupInUse()->currentText(), QStringLiteral("Test"));
        // The group in use does not count among the own groups, which start out empty.
        EXPECT_EQ(window.ownGroups()->count(), 0);

        auto lab = seedDescription("S2", labAddress);
        const std::string labHashname = lab["hashname"];
        auto wrong = lab;
        // The keys and parts are those of "S2" but the hashname is that of "S". Each is valid
        // alone; only comparing them shows the mismatch.
        wrong["hashname"] = seedDescription("S", kSeedAddress)["hashname"];
        EXPECT_FALSE(window.addSeed(QStringLiteral("Lab"), QString::fromStdString(wrong.dump())));
        EXPECT_TRUE(window.status()->text().contains(QStringLiteral("hashname")))
            << window.status()->text().toStdString();
        EXPECT_TRUE(window.addSeed(QStringLiteral("Lab"), QString::fromStdString(lab.dump())))
            << window.status()->text().toStdString();
        // "Lab" and "lab" name the same group, so this is the same seed a second time and is
        // refused as a duplicate.
        EXPECT_FALSE(window.addSeed(QStringLiteral("lab"), QString::fromStdString(lab.dump())));
        EXPECT_TRUE(window.status()->text().contains(QStringLiteral("already")));
        ASSERT_EQ(window.seedList()->count(), 1);
        EXPECT_EQ(window.seedList()->item(0)->text().toStdString(), labHashname);
        // findData gives -1 for an unknown entry, so this checks that the new group can be chosen
        // without reopening the window.
        EXPECT_GE(window.groupInUse()->findData(QStringLiteral("lab")), 0);

        ASSERT_TRUE(window.useGroup("lab"));
        EXPECT_EQ(db.peerGroup(), "lab");
        EXPECT_EQ(db.getConfigValueForKey("peerGroup"), "lab");
        // The proof is taken at the seed's end: its recorder must list a line opened with this
        // device, which happens without the device being started again.
        EXPECT_TRUE(sim.runUntil(
            [&] {
                for (const auto& line : labSeed.recorder->opened) {
                    // A line may have no identity, so that is checked before its hashname is read.
                    if (line->toIdentity() && line->toIdentity()->hashname() == device.deviceHashname) {
                        return true;
                    }
                }
                return false;
            },
            10'000));

        EXPECT_TRUE(window.removeSeed("lab", labHashname));
        EXPECT_EQ(window.seedList()->count(), 0);
        // An empty group cannot be chosen.
        EXPECT_FALSE(window.useGroup("lab"));
        // The refused call leaves the stored choice as it was.
        EXPECT_EQ(db.getConfigValueForKey("peerGroup"), "lab");
    });
}

TEST(ZLPreferencesWindow, Screenshot)
{
    // Skips before a simulator or device is built, since without a folder nothing would be saved.
    if (qEnvironmentVariableIsEmpty("ZOLAN_SCREENSHOTS")) {
        GTEST_SKIP() << "set ZOLAN_SCREENSHOTS to a folder to save the screenshot";
    }
    ConfigHome config;
    THSimulator sim(1);
    SimDevice device(sim, "ada", kAddressA, "T", "A");
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(device.db().setMyProfile("Ada", "Lovelace", "ada"));
    QImage picture(64, 64, QImage::Format_RGB32);
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // Stays within the range of a colour channel: red runs from 40 to 166 and green from
            // 90 to 153.
            picture.setPixelColor(x, y, QColor(40 + 2 * x, 90 + y, 200));
        }
    }
    QByteArray png;
    // The buffer writes into png through the pointer, so png is declared first and outlives it.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    THBytes bytes(png.begin(), png.end());
    ASSERT_TRUE(device.db().setMyThumbnail(THByteView(bytes)));
    // Opened after the names and the thumbnail are stored, so they are there for the window to
    // read.
    ZLPreferencesWindow window(*device.controller);
    window.resize(480, 300);
    saveScreenshot(window, QStringLiteral("preferences.png"));
    window.panes()->setCurrentIndex(1);
    saveScreenshot(window, QStringLiteral("preferences-profile.png"));
}
