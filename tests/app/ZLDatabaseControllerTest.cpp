/*
 * Runs the database controller on real files in a temporary folder, with test doubles for the
 * secret store, the key generator and the user's answers. An Installation owns those parts, and
 * its start() builds a new application, keychain controller and database controller on them, so
 * calling it twice plays a restart. Tests change files, stored items or answers between starts and
 * then compare the status, the questions asked, the log and the stored data. A Start has to be
 * closed before its files are replaced or read from outside, which is why many first starts sit in
 * a block of their own.
 */
#include "storage/ZLDatabaseController.h"

#include "THHex.h"
#include "THIdentity.h"
#include "ZLStorageTestSupport.h"
#include "crypto/SHA256.h"
#include "storage/ZLIdentityDocument.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLMessagesSchema.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/stat.h>

using namespace ZLTest;
using Status = ZLDatabaseController::InitStatus;

namespace {

// The key of the identity document in the secret store. passphrase() and setPassphrase() look it
// up with at(), so a start that stored the identity has to come before them.
const std::string itemKey = "Zolan Messenger/Zolan Messenger";

// One "installation": a data folder, a seeds folder and a keychain that
// outlive the controllers made on them, so a test can start the
// application several times.
class Installation
{
public:
    // Creates the seeds folder but not the share folder, so the first start has to make the whole
    // way down to the data folder itself.
    Installation()
    {
        seeds = temp.path() / "seeds";
        fs::create_directories(seeds);
        base = temp.path() / "share";
    }

    // The member order matters: members are destroyed in reverse, so the database controller goes
    // before the keychain controller and the application it was built on. Held by unique_ptr, the
    // three keep their addresses when a Start is returned or moved.
    struct Start
    {
        std::unique_ptr<App> app;
        std::unique_ptr<ZLKeychainController> keychain;
        std::unique_ptr<ZLDatabaseController> db;
        Status status;
        bool logged(std::string_view text) const { return app->logged(text); }
    };

    Start start()
    {
        Start s;
        s.app = std::make_unique<App>(++starts);
        s.keychain = std::make_unique<ZLKeychainController>(s.app->app, store, keys);
        // The options are built again from the members at each start. A test therefore sets the
        // account, the login hook or askCheckForUpdates before it calls start(); a later change
        // reaches the next start.
        ZLDatabaseController::Options options { base, seeds, account, {}, opensAtLogin, askCheckForUpdates };
        s.db = std::make_unique<ZLDatabaseController>(s.app->app, *s.keychain, keys, prompt, options);
        // The status is handed back rather than asserted here, because the failure tests need the
        // controller of a start that did not succeed.
        s.status = s.db->initDatabases();
        return s;
    }

    fs::path folder() const { return base / "Zolan Messenger"; }
    std::string passphrase() const
    {
        auto document = ZLIdentityDocument::decode(store.items.at(itemKey));
        return document ? document->databasePassphrase : std::string();
    }
    // Rewrites the passphrase in the stored document and leaves the database files alone. They
    // stay encrypted under the previous passphrase, so the next start meets files that its key
    // does not open.
    void setPassphrase(const std::string& passphrase)
    {
        auto document = ZLIdentityDocument::decode(store.items.at(itemKey));
        document->databasePassphrase = passphrase;
        store.items[itemKey] = document->encode();
    }
    // Every file of the data folder with its content, for "nothing changed".
    std::map<std::string, std::string> snapshot() const
    {
        std::map<std::string, std::string> files;
        std::error_code ec;
        // With the error code, a folder that is missing or is a plain file gives an end iterator
        // instead of an exception, and the snapshot is empty. Keys are relative paths, so files in
        // subfolders are told apart.
        for (const auto& entry : fs::recursive_directory_iterator(folder(), ec)) {
            if (entry.is_regular_file()) {
                files[entry.path().lexically_relative(folder()).string()] = readFile(entry.path());
            }
        }
        return files;
    }

    TempDir temp;
    fs::path seeds;
    fs::path base;
    MemorySecretStore store;
    FixtureKeyGenerator keys;
    ScriptedPrompt prompt;
    ZLUserAccount account { "ada", "Ada King Lovelace", {} };
    // Left empty, this means the application has no way to turn launching at login on; the answer
    // to the question is then stored as given.
    std::function<bool(bool)> opensAtLogin;
    std::uint64_t starts = 0;
    bool askCheckForUpdates = true;
};

// Builds a seed file entry from the wire vectors, so its parts, key and hashname belong together.
// The name has to be one the vectors hold, such as A or B. Tests that need a bad entry parse this
// one and damage a single thing in it.
std::string seedEntry(const std::string& name)
{
    // The path list is spelled as json::array() because a brace list made up of pairs that begin
    // with a string turns into an object, as the entry around it does.
    nlohmann::json entry = {
        { "paths", nlohmann::json::array({ { { "type", "ipv4" }, { "ip", "127.0.0.1" }, { "port", 42424 } } }) },
        { "parts", { { "2a", *THWireVectors::text("/cs2a/" + name + "/parts/2a") } } },
        { "keys", { { "2a", *THWireVectors::text("/cs2a/" + name + "/keys/2a") } } },
    };
    return entry.dump();
}

std::string seedHashname(const std::string& name)
{
    return *THWireVectors::text("/cs2a/" + name + "/hashname");
}

TEST(ZLDatabaseController, FirstStartCreatesEverythingAndSecondStartAsksNothing)
{
    // The inner block matters: it destroys the first controller, and with it the open databases,
    // before the second start uses the same files. The expected totals are two questions and two
    // key pairs, one for the profile and one for the device, and the second start must add to
    // neither.
    Installation installation;
    {
        auto first = installation.start();
        ASSERT_EQ(first.status, Status::Ready) << first.db->failureMessage();
        EXPECT_TRUE(first.db->isReady());
        // An empty keychain is reported as a load error in the log even though the start goes on
        // to create the identity and ends up Ready.
        EXPECT_TRUE(first.logged("keychain load error:"));

        auto* db = first.db->appDatabase();
        EXPECT_EQ(db->queryInteger("SELECT version FROM dbver"), 2);
        // A single row matters as much as its value, since the version is read without a condition
        // to choose between rows.
        EXPECT_EQ(db->queryInteger("SELECT COUNT(*) FROM dbver"), 1);
        EXPECT_EQ(db->queryInteger("SELECT COUNT(*) FROM device_config"), 3);
        EXPECT_EQ(installation.prompt.requests.size(), 2u);
        EXPECT_TRUE(installation.prompt.asked("Open at login"));
        EXPECT_TRUE(installation.prompt.asked("Check for updates"));
        // The first button is the default of both questions.
        EXPECT_EQ(first.db->getConfigValueForKey("openAtLogin"), "YES");
        EXPECT_EQ(first.db->getConfigValueForKey("checkForUpdates"), "YES");

        struct stat info
        {
        };
        // The mask removes the file type bits, leaving the permissions: the data folder is open to
        // its owner and closed to group and others.
        ASSERT_EQ(::stat(installation.folder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        for (auto file : { "app.db", "cache.db", "messages.db" }) {
            EXPECT_TRUE(fs::exists(installation.folder() / file)) << file;
        }
    }
    auto second = installation.start();
    ASSERT_EQ(second.status, Status::Ready);
    EXPECT_EQ(installation.prompt.requests.size(), 2u);
    EXPECT_TRUE(second.logged("device config exists"));
    // Same keychain identity, same device key.
    EXPECT_EQ(installation.keys.calls, 2);
}

// The first-start answer turns launching at login on through the hook, and
// what is stored is whether it is on afterwards.
TEST(ZLDatabaseController, OpenAtLoginAnswerGoesThroughTheHook)
{
    struct Case
    {
        const char* answer;
        bool hookSet;
        bool hookSucceeds;
        int hookCalls;
        const char* stored;
    };
    // Accepting with a working hook stores YES, and accepting with a hook that fails stores NO.
    // Declining leaves the hook uncalled. The last row has no hook at all, so accepting stores YES
    // with zero calls.
    const Case cases[] = {
        { "OK", true, true, 1, "YES" },
        { "OK", true, false, 1, "NO" },
        { "Cancel", true, true, 0, "NO" },
        { "OK", false, false, 0, "YES" },
    };
    for (const auto& c : cases) {
        Installation installation;
        // Answers are used in the order of the questions: the first goes to opening at login, the
        // second to checking for updates.
        installation.prompt.answers = { c.answer, "OK" };
        int calls = 0;
        if (c.hookSet) {
            // The lambda borrows calls and the current case, which both outlive the start that
            // invokes it. It expects true because declining is stored without calling the hook to
            // turn anything off.
            installation.opensAtLogin = [&](bool on) {
                EXPECT_TRUE(on);
                ++calls;
                return c.hookSucceeds;
            };
        }
        auto start = installation.start();
        ASSERT_EQ(start.status, Status::Ready);
        EXPECT_EQ(calls, c.hookCalls) << c.answer << c.hookSet << c.hookSucceeds;
        EXPECT_EQ(start.db->getConfigValueForKey("openAtLogin"), c.stored) << c.answer << c.hookSet << c.hookSucceeds;
        // The warning belongs to the second row alone, where the hook was there, was called and
        // reported failure. In the other rows its absence is checked.
        EXPECT_EQ(start.logged("could not be turned on"), c.hookSet && !c.hookSucceeds && c.hookCalls);
    }
}

// The desktop never looks for updates: it does not ask, and says so in the
// setting; the other first-start question is still asked.
TEST(ZLDatabaseController, CheckForUpdatesNotAskedWhenTurnedOff)
{
    Installation installation;
    installation.askCheckForUpdates = false;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready) << start.db->failureMessage();
    EXPECT_EQ(installation.prompt.requests.size(), 1u);
    EXPECT_TRUE(installation.prompt.asked("Open at login"));
    EXPECT_FALSE(installation.prompt.asked("Check for updates"));
    // The setting is written although the question was skipped, and it is NO, not the YES that the
    // default button would have given.
    EXPECT_EQ(start.db->getConfigValueForKey("checkForUpdates"), "NO");
}

TEST(ZLDatabaseController, SettingsDefaultsRoundTripsAndNoOverwrite)
{
    Installation installation;
    // Declining the first question and accepting the second gives the two settings different
    // values, so the table below would show it if the answers were swapped.
    installation.prompt.answers = { "Cancel", "OK" };
    {
        auto start = installation.start();
        ASSERT_EQ(start.status, Status::Ready);
        auto& db = *start.db;
        const std::map<std::string, std::string> defaults = {
            { "hideOffline", "NO" },
            { "autoAcceptFriends", "NO" },
            { "names", "firstLast" },
            { "useNotificationCenter", "YES" },
            { "bounceContinuously", "NO" },
            { "logChatHistory", "YES" },
            { "resolveURLMetadata", "known" },
            { "maxAttachmentBytes", "104857600" },
            { "discoverLocalPeers", "YES" },
            { "openAtLogin", "NO" },
            { "checkForUpdates", "YES" },
        };
        for (const auto& [key, value] : defaults) {
            EXPECT_EQ(db.getConfigValueForKey(key), value) << key;
        }
        // No default is written for these two, and a key without a row reads as nullopt rather
        // than as an empty string. peerGroup stays unset here because the seeds folder is empty.
        EXPECT_EQ(db.getConfigValueForKey("listenPort"), std::nullopt);
        EXPECT_EQ(db.getConfigValueForKey("peerGroup"), std::nullopt);

        // The setters take the value first and the key second, the other way round from what the
        // getters suggest. Swapped arguments still compile, as both are strings.
        EXPECT_TRUE(db.setConfigValue("YES", "hideOffline"));
        // Quotes and a whole SQL statement go into the value, and a quote into the key. Both have
        // to come back unchanged, here and after the restart, which they could not if they were
        // pasted into the SQL text.
        EXPECT_TRUE(db.setConfigValue("it's \"quoted\"; DROP TABLE config;--", "group_state_Work's"));
        EXPECT_EQ(db.getConfigValueForKey("hideOffline"), "YES");
        EXPECT_EQ(db.getConfigValueForKey("group_state_Work's"), "it's \"quoted\"; DROP TABLE config;--");
        EXPECT_TRUE(db.setDeviceConfigValue("value", "extra"));
        EXPECT_EQ(db.getDeviceConfigValueForKey("extra"), "value");
        EXPECT_EQ(db.getDeviceConfigBLOBForKey("missing"), std::nullopt);
    }
    auto again = installation.start();
    ASSERT_EQ(again.status, Status::Ready);
    // Stored values survive setDefaultConfig on the next start.
    EXPECT_EQ(again.db->getConfigValueForKey("hideOffline"), "YES");
    EXPECT_EQ(again.db->getConfigValueForKey("openAtLogin"), "NO");
    EXPECT_EQ(again.db->getConfigValueForKey("group_state_Work's"), "it's \"quoted\"; DROP TABLE config;--");
}

// The failure table: each case gives a clear outcome and loses nothing.
struct FailureCase
{
    const char* name;
    // Prepares the installation after one good start (or instead of it).
    std::function<void(Installation&)> arrange;
    // When false, arrange works on an installation that has neither a data folder nor a keychain
    // item, so it cannot use the passphrase helpers.
    bool needsFirstStart;
    Status expected;
    const char* messageFragment; // in failureMessage(), or the alert
    bool keychainUnchanged = true;
};

// Carries the parameter type and no state. The installation is created in the test body, so each
// case begins with its own folder and store.
class ZLDatabaseFailure : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(ZLDatabaseFailure, StopsClearlyAndLosesNothing)
{
    const auto& param = GetParam();
    Installation installation;
    if (param.needsFirstStart) {
        // The Start made here is a temporary and is gone after this statement. Its databases are
        // therefore closed when arrange overwrites or removes them.
        ASSERT_EQ(installation.start().status, Status::Ready);
    }
    param.arrange(installation);
    // Taken after arrange, so the damage itself does not count as a change. In the two data folder
    // cases the map is empty: either the folder does not exist, or it is a plain file that
    // snapshot() cannot walk. The file comparison at the end is then skipped.
    const auto filesBefore
        = fs::exists(installation.folder()) ? installation.snapshot() : std::map<std::string, std::string> {};
    const auto itemsBefore = installation.store.items;
    const auto promptsBefore = installation.prompt.requests.size();
    const int keysBefore = installation.keys.calls;

    auto start = installation.start();
    EXPECT_EQ(start.status, param.expected);
    EXPECT_FALSE(start.db->isReady());
    // No answers are scripted, so the prompt falls back to its default button. That button is
    // Cancel although OK comes first in the list, and so an unattended question ends in
    // BrokenCancelled with the files untouched.
    if (param.expected == Status::BrokenCancelled) {
        ASSERT_EQ(installation.prompt.requests.size(), promptsBefore + 1);
        const auto& alert = installation.prompt.requests.back();
        EXPECT_EQ(alert.message, "Reset Broken Database?");
        EXPECT_EQ(alert.buttons, (std::vector<std::string> { "OK", "Cancel" }));
        EXPECT_EQ(alert.buttons[alert.defaultButton], "Cancel");
    } else {
        // A start that ends in Failed asks nothing: the count stays where it was after the first
        // start's questions.
        EXPECT_EQ(installation.prompt.requests.size(), promptsBefore);
    }
    EXPECT_NE(start.db->failureMessage().find(param.messageFragment), std::string::npos) << start.db->failureMessage();
    // Nothing generated, nothing written, nothing moved.
    EXPECT_EQ(installation.keys.calls, keysBefore);
    EXPECT_EQ(installation.store.items, itemsBefore);
    if (!filesBefore.empty()) {
        EXPECT_EQ(installation.snapshot(), filesBefore);
    }
}

// Writes app.db with the sqlcipher tool under the passphrase in the keychain, so the file opens
// and the schema alone is at fault. With the version row it claims version 1 where the controller
// expects 2; without it there are tables but no dbver at all.
void writeOldSchema(Installation& installation, bool withVersionRow)
{
    fs::create_directories(installation.folder());
    std::string script = "PRAGMA key = '" + installation.passphrase() + "';\n"
        + "CREATE TABLE config (configKey TEXT PRIMARY KEY, configValue TEXT);\n"
        + "INSERT INTO config VALUES ('hideOffline', 'YES');\n";
    if (withVersionRow) {
        script += "CREATE TABLE dbver (version);\nINSERT INTO dbver VALUES (1);\n";
    }
    auto result = runSqlcipher(installation.folder() / "app.db", script);
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

// A keychain item must exist for the old-schema cases; the memory store
// gets one from a first start whose files are then replaced.
void replaceAppDatabase(Installation& installation)
{
    // At least app.db has to go, since CREATE TABLE config in writeOldSchema() would fail on the
    // file from the first start. Removing a file that is not there is no error.
    for (auto file : { "app.db", "cache.db", "messages.db" }) {
        fs::remove(installation.folder() / file);
    }
}

// The cases fall into two groups. Trouble with the keychain or the data folder ends in Failed
// without a question, as no database has been judged yet. A readable keychain with an app.db that
// does not open or has the wrong schema ends in the reset question. The names become part of the
// test names, where GoogleTest accepts letters, digits and underscores and wants no duplicates.
INSTANTIATE_TEST_SUITE_P(Table, ZLDatabaseFailure,
    ::testing::Values(FailureCase { "KeychainUnreachable",
                          [](Installation& i) { i.store.fetchStatus = ZLSecretStore::Status::NoService; }, true,
                          Status::Failed, "cannot be read" },
        FailureCase { "KeychainLocked", [](Installation& i) { i.store.fetchStatus = ZLSecretStore::Status::Locked; },
            true, Status::Failed, "cannot be read" },
        FailureCase { "KeychainItemCorrupt", [](Installation& i) { i.store.items[itemKey] = "{\"format\": 1"; }, true,
            Status::Failed, "damaged" },
        FailureCase { "KeychainKeyPairMismatch",
            [](Installation& i) {
                auto document = ZLIdentityDocument::decode(i.store.items.at(itemKey));
                // The document still decodes, but its public key now comes from pair B while its
                // private key is from pair A. This reaches the check that the two belong together,
                // which the truncated JSON of the previous case does not.
                document->publicKey = fixtureKeyPair("B")->publicKeyDer;
                i.store.items[itemKey] = document->encode();
            },
            true, Status::Failed, "damaged" },
        FailureCase { "DataFolderIsAFile",
            [](Installation& i) {
                fs::remove_all(i.folder());
                writeFile(i.folder(), "not a folder");
            },
            true, Status::Failed, "data folder" },
        FailureCase { "DataFolderParentIsAFile",
            [](Installation& i) {
                // Removing the base takes the data folder with it. A plain file in its place means
                // that no folder can be created below it, so the start fails one level higher than
                // in the previous case.
                fs::remove_all(i.base);
                writeFile(i.base, "not a folder");
            },
            true, Status::Failed, "data folder" },
        FailureCase { "WrongPassphrase", [](Installation& i) { i.setPassphrase(std::string(64, 'b')); }, true,
            Status::BrokenCancelled, "broken or old" },
        FailureCase { "CorruptDatabaseFile",
            [](Installation& i) { writeFile(i.folder() / "app.db", std::string(8192, '\x5a')); }, true,
            Status::BrokenCancelled, "broken or old" },
        FailureCase { "OldSchemaVersion1",
            [](Installation& i) {
                replaceAppDatabase(i);
                writeOldSchema(i, true);
            },
            true, Status::BrokenCancelled, "broken or old" },
        FailureCase { "TablesWithoutVersion",
            [](Installation& i) {
                replaceAppDatabase(i);
                writeOldSchema(i, false);
            },
            true, Status::BrokenCancelled, "broken or old" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZLDatabaseController, ResetMovesBrokenFilesAsideWithCompanionsAndKeepsMessages)
{
    Installation installation;
    {
        auto first = installation.start();
        ASSERT_EQ(first.status, Status::Ready);
        ASSERT_TRUE(first.db->logChatMessage("0a1b2c3d", "p", "d", 1, "kept text", "<p>kept</p>"));
    }
    // Read after the first start has closed the database, so this is the final content that the
    // moved file is compared with.
    const std::string original = readFile(installation.folder() / "app.db");
    // Companion files as a crash may leave them. SQLite itself may consume
    // them when it opens app.db (a hot journal, a stale WAL); whatever is
    // left must move with the database rather than stay behind.
    writeFile(installation.folder() / "app.db-wal", "wal");
    writeFile(installation.folder() / "app.db-shm", "shm");
    installation.setPassphrase(std::string(64, 'c'));
    // The messages database now cannot be read with the new passphrase
    // either; it is set aside, not deleted.
    installation.prompt.answers = { "OK" };

    auto start = installation.start();
    // Resetting ends this start: the broken files are out of the way, but no new app.db has been
    // made, as the next checks show. Building one is left to the start after it.
    EXPECT_EQ(start.status, Status::BrokenReset);
    EXPECT_TRUE(start.logged("Removing App Database"));
    EXPECT_FALSE(fs::exists(installation.folder() / "app.db"));
    EXPECT_FALSE(fs::exists(installation.folder() / "cache.db"));
    // The reset leaves the messages database in its place. That it no longer opens is dealt with
    // by the next start, in the way the next test checks.
    EXPECT_TRUE(fs::exists(installation.folder() / "messages.db"));

    // The stamp is the node's wall clock in whole seconds, as the integer division drops the rest:
    // 1234567 ms would give .broken-1234.
    const std::string stamp = ".broken-" + std::to_string(start.app->node.clock->wallMillis() / 1000);
    EXPECT_EQ(readFile(installation.folder() / ("app.db" + stamp)), original);
    // The list includes companions this test never wrote, such as app.db-journal. One left behind
    // would be taken by SQLite as belonging to the new database of the same name.
    for (auto companion : { "app.db-wal", "app.db-shm", "app.db-journal", "cache.db-wal", "cache.db-shm" }) {
        EXPECT_FALSE(fs::exists(installation.folder() / companion)) << companion;
    }

    // The next start builds a new app.db under the same keychain identity.
    auto next = installation.start();
    EXPECT_EQ(next.status, Status::Ready) << next.db->failureMessage();
}

TEST(ZLDatabaseController, UnreadableMessagesDatabaseIsSetAsideAndRecreated)
{
    Installation installation;
    ASSERT_EQ(installation.start().status, Status::Ready);
    // One repeated byte lacks anything SQLCipher can authenticate with the key, so the open fails
    // however correct the passphrase is.
    const std::string garbage(4096, '\x33');
    writeFile(installation.folder() / "messages.db", garbage);

    auto start = installation.start();
    // Unlike a broken app.db, an unreadable messages database does not stop the start and raises
    // no question that could change the status.
    ASSERT_EQ(start.status, Status::Ready) << start.db->failureMessage();
    EXPECT_TRUE(start.logged("Warning - ZLDatabaseController :: initDatabases -- the messages database could not be "
                             "read"));
    // Logging and finding a message shows that the replacement has its tables and its search
    // index, not merely that a file exists.
    EXPECT_TRUE(start.db->logChatMessage("0a1b2c3d", "p", "d", 5, "after recovery", "<p>after recovery</p>"));
    EXPECT_EQ(start.db->searchChatHistory("recovery").size(), 1u);
    bool found = false;
    for (const auto& name : fileNames(installation.folder())) {
        // rfind() with position 0 tests for a prefix, which leaves the time stamp in the name
        // open. The flag is needed because the loop would pass without checking anything if no
        // such file existed.
        if (name.rfind("messages.db.broken-", 0) == 0) {
            found = true;
            EXPECT_EQ(readFile(installation.folder() / name), garbage);
        }
    }
    EXPECT_TRUE(found);
}

TEST(ZLDatabaseController, ChatHistoryIsSearchableAndEncryptedOnDisk)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto& db = *start.db;
    ASSERT_TRUE(db.logChatMessage("0a1b2c3d", "alice,bob", "dev1", 100, "meet at the observatory tonight",
        "<p>meet at the observatory tonight</p>"));
    ASSERT_TRUE(db.logChatMessage("0a1b2c3d", "alice,bob", "dev2", 200, "bring the telescope", "<p>bring</p>"));
    ASSERT_TRUE(db.logChatMessage("ffffffff", "carol", "dev3", 300, "observatory closed", "<p>closed</p>"));

    auto hits = db.searchChatHistory("observatory");
    // Hits come newest first: the row with time 300 precedes the one with time 100, although it
    // was logged last and belongs to another chat.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].messageText, "observatory closed");
    EXPECT_EQ(hits[0].timestamp, 300);
    EXPECT_EQ(hits[1].deviceHashname, "dev1");
    // The full-text syntax allows a column name before the term. This finds both rows of the chat,
    // one of which does not contain the word searched for above.
    EXPECT_EQ(db.searchChatHistory("chatIdentifier:0a1b2c3d").size(), 2u);
    EXPECT_TRUE(db.searchChatHistory("nothing-like-this").empty());
    // A malformed query is reported, not thrown.
    EXPECT_TRUE(db.searchChatHistory("\"unbalanced").empty());

    // Content never reaches the event log; its size does.
    EXPECT_FALSE(start.app->node.log->contains("observatory"));
    // Closes the databases so that the sqlcipher tool and readFile() see complete files that no
    // connection holds.
    start.db.reset();

    // Each file is tried three ways: it opens with the key, it is refused without the key, and its
    // raw bytes hold neither the message words nor the plain header text that an unencrypted
    // SQLite file begins with.
    for (auto file : { "app.db", "cache.db", "messages.db" }) {
        auto path = installation.folder() / file;
        auto keyed = runSqlcipher(
            path, "PRAGMA key = '" + installation.passphrase() + "';\nSELECT count(*) FROM sqlite_master;\n");
        EXPECT_EQ(keyed.exitCode, 0) << file << ": " << keyed.output;
        auto unkeyed = runSqlcipher(path, "SELECT count(*) FROM sqlite_master;\n");
        EXPECT_NE(unkeyed.exitCode, 0) << file;
        EXPECT_NE(unkeyed.output.find("not a database"), std::string::npos) << unkeyed.output;
        auto content = readFile(path);
        EXPECT_EQ(content.find("observatory"), std::string::npos) << file;
        EXPECT_EQ(content.find("telescope"), std::string::npos) << file;
        EXPECT_EQ(content.find("SQLite format"), std::string::npos) << file;
    }
    // Finds the message from outside with the key. Without this, the missing words in the raw
    // bytes could also mean that the row had not been stored.
    auto rows = runSqlcipher(installation.folder() / "messages.db",
        "PRAGMA key = '" + installation.passphrase()
            + "';\nSELECT messageText FROM chat_history WHERE chat_history MATCH 'telescope';\n");
    EXPECT_NE(rows.output.find("bring the telescope"), std::string::npos) << rows.output;
}

// A reopened chat shows the end of its own log: another chat's rows, one
// whose identifier shares a part, and older rows beyond the limit stay out.
TEST(ZLDatabaseController, ChatHistoryOfOneChatIsItsLatestRowsInTimeOrder)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto& db = *start.db;
    // Chat identifiers here are eight hex digits, an @ and a 64 character host. The two rows added
    // after the loop each share one half with the chat under test and carry later times, so a
    // match on half an identifier would push them into the result.
    const std::string host(64, 'a');
    const std::string chat = "0a1b2c3d@" + host;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(db.logChatMessage(chat, "p", "dev", 100 + i, "line " + std::to_string(i), "<p>x</p>"));
    }
    ASSERT_TRUE(db.logChatMessage("0a1b2c3d@" + std::string(64, 'b'), "p", "dev", 200, "other host", ""));
    ASSERT_TRUE(db.logChatMessage("ffffffff@" + host, "p", "dev", 300, "other chat", ""));

    struct Case
    {
        std::string identifier;
        int limit;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases {
        { chat, 3, { "line 3", "line 4", "line 5" } },
        { chat, 50, { "line 1", "line 2", "line 3", "line 4", "line 5" } },
        { "0a1b2c3d", 50, {} },
        { "\"", 50, {} },
        { "", 50, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        std::vector<std::string> texts;
        for (const auto& entry : db.chatHistoryForIdentifier(c.identifier, c.limit)) {
            EXPECT_EQ(entry.chatIdentifier, c.identifier);
            texts.push_back(entry.messageText);
        }
        EXPECT_EQ(texts, c.texts);
    }
}

TEST(ZLDatabaseController, MessagesDatabaseIsMigratedInPlaceKeepingTheHistory)
{
    Installation installation;
    {
        auto start = installation.start();
        ASSERT_EQ(start.status, Status::Ready);
        ASSERT_TRUE(start.db->logChatMessage("0a1b2c3d", "p", "dev1", 100, "kept across the upgrade", "<p>k</p>"));
        // Back to what an older build left: the history table alone, version 0.
        auto& messages = *start.db->messagesDatabase();
        for (auto table : { "chat_sessions", "chat_outbox", "chat_seen" }) {
            ASSERT_TRUE(messages.exec(std::string("DROP TABLE ") + table + ";")) << messages.lastErrorMessage();
        }
        ASSERT_TRUE(messages.exec("PRAGMA user_version = 0;"));
    }
    // The names are recorded once the altered database is closed. The same list after the
    // migration shows that no .broken- copy was made and no file was added.
    auto files = fileNames(installation.folder());

    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    EXPECT_FALSE(installation.prompt.asked("Reset Broken Database?"));
    auto& messages = *start.db->messagesDatabase();
    // Compared with the schema's own constant, so raising the version does not require a change
    // here.
    EXPECT_EQ(messages.queryInteger("PRAGMA user_version;"), ZLMessagesSchema::kVersion);
    for (auto table : { "chat_sessions", "chat_outbox", "chat_seen" }) {
        // COUNT(*) yields a row even when nothing matches, so step() succeeds either way and the
        // value tells whether the migration made the table again.
        auto count = messages.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name = ?").bind(1, table);
        ASSERT_TRUE(count.step());
        EXPECT_EQ(count.firstInteger(), 1) << table;
    }
    auto hits = start.db->searchChatHistory("upgrade");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].messageText, "kept across the upgrade");
    // Nothing was moved aside or reset.
    EXPECT_EQ(fileNames(installation.folder()), files);
    // A later start finds it current and changes nothing.
    start.db.reset();
    auto again = installation.start();
    ASSERT_EQ(again.status, Status::Ready);
    // The version now matches, so no step runs. A migration that did not store its new version
    // would be repeated here and show up in the log.
    EXPECT_FALSE(again.logged("messages database migrated"));
}

TEST(ZLDatabaseController, DeviceIdentityIsStoredAndListedInTheKeychain)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto device = start.db->deviceIdentity();
    ASSERT_TRUE(device);
    // The keychain got pair A (profile), the device pair B.
    auto b = fixtureKeyPair("B");
    EXPECT_EQ(device->publicKeyDer, b->publicKeyDer);
    EXPECT_EQ(device->privateKeyDer, b->privateKeyDer);
    EXPECT_EQ(device->hashname, seedHashname("B"));
    EXPECT_EQ(start.db->deviceHashname(), seedHashname("B"));
    EXPECT_EQ(start.db->profileHashname(), seedHashname("A"));
    EXPECT_EQ(start.db->getDeviceConfigValueForKey("hashname"), seedHashname("B"));
    EXPECT_EQ(start.keychain->devices(), std::vector<std::string> { seedHashname("B") });
    // Decodes the item from the secret store itself. The keychain controller's own list could be
    // right in memory without having been saved.
    auto stored = ZLIdentityDocument::decode(installation.store.items.at(itemKey));
    EXPECT_EQ(stored->devices, std::vector<std::string> { seedHashname("B") });
}

TEST(ZLDatabaseController, SeedGroupsLoadGoodEntriesAndSkipBadOnes)
{
    Installation installation;
    auto a = nlohmann::json::parse(seedEntry("A"));
    auto b = nlohmann::json::parse(seedEntry("B"));
    // Filed under A's hashname with A's parts but B's key, so the hashname fits the parts and the
    // key alone is wrong.
    auto mismatched = a;
    mismatched["keys"]["2a"] = b["keys"]["2a"];
    auto no2a = a;
    no2a["keys"].erase("2a");
    // A valid identity without an ipv4 path. It has to be loaded all the same; what must not
    // appear is an ipv4 path made from the other kinds.
    auto webOnly = b;
    webOnly["paths"] = nlohmann::json::array({ { { "type", "ipv6" }, { "ip", "::1" }, { "port", 1 } },
        { { "type", "http" }, { "http", "http://127.0.0.1:1" } } });
    // The second entry is sound apart from its name: the first two digits of B's hashname are
    // replaced by 00, so it no longer agrees with the parts. One bad entry must not cost the group
    // its good one.
    nlohmann::json group1 = { { seedHashname("A"), a }, { "00" + seedHashname("B").substr(2), b } };
    nlohmann::json group2 = { { seedHashname("A"), mismatched }, { seedHashname("B"), webOnly } };
    nlohmann::json group3 = { { seedHashname("A"), no2a } };
    // The group is named after the file without its extension, so the apostrophe travels through
    // storing and lookup. The next file lies in a subfolder and still becomes plain web, which
    // shows that folders are searched and left out of the name.
    writeFile(installation.seeds / "o'brien.json", group1.dump());
    writeFile(installation.seeds / "nested" / "web.json", group2.dump());
    writeFile(installation.seeds / "zz-no2a.json", group3.dump());
    writeFile(installation.seeds / "broken.json", "{\"unterminated");
    writeFile(installation.seeds / "README.txt", "not a seed file");

    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto& db = *start.db;
    auto groups = db.peerGroups();
    std::sort(groups.begin(), groups.end());
    // A group exists through the peers stored for it. zz-no2a and broken yield none, so they do
    // not appear. The names are sorted first because the order of peerGroups() is not part of what
    // is tested.
    EXPECT_EQ(groups, (std::vector<std::string> { "o'brien", "web" }));
    // More than one group: the user chooses.
    EXPECT_EQ(db.peerGroup(), std::nullopt);

    auto obrien = db.peerIdentitiesWithType(1, "o'brien");
    ASSERT_EQ(obrien.size(), 1u);
    EXPECT_EQ(obrien[0].hashname, seedHashname("A"));
    ASSERT_EQ(obrien[0].paths.size(), 1u);
    EXPECT_EQ(obrien[0].paths[0].ip, "127.0.0.1");
    EXPECT_EQ(obrien[0].paths[0].port, 42424);
    EXPECT_EQ(obrien[0].publicKey2a, fixtureKeyPair("A")->publicKeyDer);

    auto web = db.peerIdentitiesWithType(1, "web");
    ASSERT_EQ(web.size(), 1u);
    EXPECT_EQ(web[0].hashname, seedHashname("B"));
    for (const auto& path : web[0].paths) {
        EXPECT_NE(path.type, "ipv4");
    }
    // The same group asked for with another type gives nothing, so the type takes part in the
    // lookup as well as the group name.
    EXPECT_TRUE(db.peerIdentitiesWithType(2, "web").empty());

    EXPECT_TRUE(start.logged("does not match"));
    EXPECT_TRUE(start.logged("hashname does not match the parts"));
    EXPECT_TRUE(start.logged("no cipher set 2a key"));
    EXPECT_TRUE(start.logged("broken.json is not a JSON object"));
    // Files without the .json extension are passed over silently, while a .json file that cannot
    // be parsed is reported.
    EXPECT_FALSE(start.logged("README"));
}

TEST(ZLDatabaseController, SingleSeedGroupBecomesTheDefaultAndLaterFileWins)
{
    Installation installation;
    nlohmann::json group = { { seedHashname("A"), nlohmann::json::parse(seedEntry("A")) } };
    writeFile(installation.seeds / "only.json", group.dump());
    {
        auto start = installation.start();
        ASSERT_EQ(start.status, Status::Ready);
        EXPECT_EQ(start.db->peerGroup(), "only");
        EXPECT_EQ(start.db->getConfigValueForKey("peerGroup"), "only");
        EXPECT_TRUE(start.logged("set default peerGroup to: only"));
    }
    // The same hashname in a second file: the later file (in sorted order)
    // holds it; the stored setting stays.
    writeFile(installation.seeds / "second.json", group.dump());
    auto again = installation.start();
    // The hashname is held by one group at a time, so moving it to second leaves only without
    // peers, and only drops out of the list. The setting is not checked against the list and keeps
    // naming it.
    EXPECT_EQ(again.db->peerGroups(), std::vector<std::string> { "second" });
    EXPECT_EQ(again.db->peerGroup(), "only");
    EXPECT_TRUE(again.logged("default peerGroup is only"));
}

TEST(ZLDatabaseController, OwnProfileFromFullNameAndThumbnailIs64SquarePng)
{
    Installation installation;
    // A 100x50 red picture as the account's ~/.face.
    std::vector<std::uint8_t> pixels(100 * 50 * 3);
    for (std::size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = 255;
    }
    std::string png;
    ASSERT_TRUE(stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            // The encoder passes its output to this callback, possibly in pieces, so the bytes are
            // appended rather than assigned.
            static_cast<std::string*>(context)->append(static_cast<char*>(data), size);
        },
        &png, 100, 50, 3, pixels.data(), 100 * 3));
    installation.account.pictureFile = installation.temp.path() / "face";
    writeFile(installation.account.pictureFile, png);

    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    const auto& me = start.db->me();
    EXPECT_EQ(me.firstname, "Ada");
    // The full name is split at its first space: Ada is the first name, and everything after it,
    // spaces included, is the last name. The nickname is taken from the first name.
    EXPECT_EQ(me.lastname, "King Lovelace");
    EXPECT_EQ(me.nickname, "Ada");
    EXPECT_EQ(me.lastModified, start.app->node.clock->wallMillis() / 1000);

    int w = 0, h = 0, channels = 0;
    // Asking for four channels fixes the layout at red, green, blue, alpha whatever the PNG holds.
    // The bytes checked below are the red and green of the top left pixel, where a border around
    // the 2:1 picture would show.
    unsigned char* decoded
        = stbi_load_from_memory(me.thumbnail.data(), static_cast<int>(me.thumbnail.size()), &w, &h, &channels, 4);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 64);
    EXPECT_EQ(decoded[0], 255);
    EXPECT_EQ(decoded[1], 0);
    stbi_image_free(decoded);

    // The own profile is a row in the friends table under the profile's hashname, pair A. Its JSON
    // is compared after parsing, so spacing and key order do not matter.
    auto row = start.db->appDatabase()->prepare("SELECT * FROM friends WHERE hashname = ?").bind(1, seedHashname("A"));
    ASSERT_TRUE(row.step());
    EXPECT_EQ(nlohmann::json::parse(*row.text("profileJSON")),
        (nlohmann::json { { "firstname", "Ada" }, { "lastname", "King Lovelace" }, { "nickname", "Ada" } }));
    EXPECT_EQ(row.blob("thumbnailData"), me.thumbnail);

    // Not an image: refused, the picture stays.
    EXPECT_FALSE(start.db->setMyThumbnail(THBytes { 1, 2, 3 }));
    EXPECT_EQ(start.db->me().thumbnail, me.thumbnail);
    EXPECT_TRUE(start.db->setMyThumbnail(std::nullopt));
    EXPECT_TRUE(start.db->me().thumbnail.empty());
}

TEST(ZLDatabaseController, ProfileWithoutFullNameUsesTheLoginName)
{
    Installation installation;
    // An account with neither a full name nor a picture. The name fields stay empty, and the
    // nickname falls back to the login name so that there is something to show.
    installation.account = ZLUserAccount { "grace", "", {} };
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    EXPECT_EQ(start.db->me().firstname, "");
    EXPECT_EQ(start.db->me().lastname, "");
    EXPECT_EQ(start.db->me().nickname, "grace");
}

TEST(ZLDatabaseController, AttachmentFoldersOnlyForChatIdentifiers)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto path = start.db->attachmentPathForIdentifier("0a1b2c3d");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, installation.folder() / "attachments" / "0a1b2c3d");
    EXPECT_TRUE(fs::is_directory(*path));

    // The valid form is exactly eight lower-case hex digits. The list misses it by one digit
    // either way, by case, by a slash or dots, and by the letter g. The last entry is given its
    // length because the text would otherwise end at the zero byte; it has the right eight
    // characters, so the length check alone would let it through.
    for (const std::string& bad : std::vector<std::string> { "", "0a1b2c3", "0a1b2c3d0", "0A1B2C3D", "../../..",
             "0a1b/c3d", "..", "0a1b2c3g", std::string("0a1b\0c3d", 8) }) {
        EXPECT_EQ(start.db->attachmentPathForIdentifier(bad), std::nullopt) << bad;
    }
    // The one folder is that of the accepted identifier, so the refused ones were turned down
    // before anything was created.
    EXPECT_EQ(fileNames(installation.folder() / "attachments"), std::vector<std::string> { "0a1b2c3d" });
}

TEST(ZLDataFolder, MoveAsideTakesEveryCompanionAndNeverOverwrites)
{
    TempDir temp;
    const fs::path db = temp.path() / "app.db";
    // Each file holds its own suffix, so the content shows later which file ended up under which
    // name.
    for (auto suffix : { "", "-journal", "-wal", "-shm" }) {
        writeFile(db.string() + suffix, std::string("first") + suffix);
    }
    auto moved = ZLDataFolder::moveAside(db, 1000);
    ASSERT_TRUE(moved);
    // The stamp goes between the database name and the companion suffix: app.db-wal becomes
    // app.db.broken-1000-wal. SQLite looks for companions under the database's full name plus the
    // suffix, so the moved set still belongs together.
    EXPECT_EQ(moved->filename(), "app.db.broken-1000");
    // A second broken file in the same second gets its own name.
    writeFile(db, "second");
    auto again = ZLDataFolder::moveAside(db, 1000);
    ASSERT_TRUE(again);
    // The stamped name is taken, so a counter starting at 1 is added. The first file keeps its
    // name and its content.
    EXPECT_EQ(again->filename(), "app.db.broken-1000-1");
    // The complete list: four files from the first move and one from the second, with nothing left
    // under the original names.
    EXPECT_EQ(fileNames(temp.path()),
        (std::vector<std::string> { "app.db.broken-1000", "app.db.broken-1000-1", "app.db.broken-1000-journal",
            "app.db.broken-1000-shm", "app.db.broken-1000-wal" }));
    EXPECT_EQ(readFile(temp.path() / "app.db.broken-1000-journal"), "first-journal");
    EXPECT_EQ(readFile(temp.path() / "app.db.broken-1000-1"), "second");
}

TEST(ZLDatabaseControllerUtilities, MurmurHashMatchesPublishedValues)
{
    // MurmurHash3 x86_32, seed 0, printed little-endian.
    EXPECT_EQ(ZLDatabaseController::murmurHash(""), "00000000");
    EXPECT_EQ(ZLDatabaseController::murmurHash3(reinterpret_cast<const std::uint8_t*>("hello"), 5, 0), 0x248bfa47u);
    // Worked out from the number above: 0x248bfa47 written lowest byte first is 47 fa 8b 24.
    EXPECT_EQ(ZLDatabaseController::murmurHash("hello"), "47fa8b24");
    EXPECT_EQ(ZLDatabaseController::murmurHash3(
                  reinterpret_cast<const std::uint8_t*>("The quick brown fox jumps over the lazy dog"), 43, 0),
        0x2e4ff723u);
    EXPECT_EQ(ZLDatabaseController::murmurHash("The quick brown fox jumps over the lazy dog"), "23f74f2e");
    // Non-ASCII: only as many bytes as UTF-16 units. "é" is 2 bytes, 1 unit;
    // "😀" is 4 bytes, 2 units.
    EXPECT_EQ(ZLDatabaseController::murmurHash("\xc3\xa9"), ZLDatabaseController::murmurHash("\xc3"));
    EXPECT_EQ(ZLDatabaseController::murmurHash("\xf0\x9f\x98\x80"), ZLDatabaseController::murmurHash("\xf0\x9f"));
    // Guards the two checks above: they would also hold for a hash that ignored the end of its
    // input. In ASCII one byte is one unit, so both letters of ab count.
    EXPECT_NE(ZLDatabaseController::murmurHash("ab"), ZLDatabaseController::murmurHash("a"));
}

TEST(ZLDatabaseControllerUtilities, RandomStringsUseTheirAlphabets)
{
    THTestRandom random(7);
    EXPECT_EQ(ZLDatabaseController::generateRandomString(0, random), "");
    std::string letters = ZLDatabaseController::generateRandomString(20000, random);
    ASSERT_EQ(letters.size(), 20000u);
    std::map<char, int> counts;
    for (char c : letters) {
        counts[c]++;
    }
    // The map is sorted, so its first and last keys are the lowest and highest letters drawn.
    // Twenty-five different ones from a to y means that each of them occurs and z does not.
    EXPECT_EQ(counts.size(), 25u);
    EXPECT_EQ(counts.begin()->first, 'a');
    EXPECT_EQ(counts.rbegin()->first, 'y');
    for (const auto& [letter, count] : counts) {
        // 800 expected per letter; a biased draw (byte % 25 without
        // rejection) gives 'a'..'f' about 4% more, well inside this bound,
        // so this checks the alphabet, not the generator's quality.
        EXPECT_GT(count, 600) << letter;
    }
    // The argument counts bytes, not characters: 4 bytes become 8 digits. The search for capitals
    // makes sure that the digits are lower case.
    std::string hex = ZLDatabaseController::generateRandomHexString(4, random);
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_TRUE(isHexString(hex, 8));
    EXPECT_EQ(hex.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(ZLDatabaseController::generateRandomHexString(0, random), "");
}

} // namespace

TEST(ZLDatabaseController, DeletingAllFriendsKeepsTheOwnProfileAndForgetsEveryDevice)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto& db = *start.db;
    ASSERT_FALSE(db.profileHashname().empty());
    auto& app = *db.appDatabase();
    // Together with the own profile, which the start has stored already, this makes the three rows
    // counted below. Each added friend gets a device.
    ASSERT_TRUE(app.exec("INSERT INTO friends (hashname, state) VALUES ('f1', 5), ('f2', 3);"));
    ASSERT_TRUE(app.exec("INSERT INTO devices (hashname, profileHashname) VALUES ('d1', 'f1'), ('d2', 'f2');"));
    // A query that fails gives -1, which matches none of the counts expected here. With 0 as the
    // fallback, a broken query on devices would look like an emptied table.
    auto count = [&](const std::string& sql) { return app.queryInteger(sql).value_or(-1); };
    ASSERT_EQ(count("SELECT count(*) FROM friends;"), 3);

    ASSERT_TRUE(db.deleteAllFriends());
    EXPECT_EQ(count("SELECT count(*) FROM friends;"), 1);
    // One row being left is not enough, as it might be a friend's; this checks that it is the own
    // profile.
    EXPECT_EQ(count("SELECT count(*) FROM friends WHERE hashname = '" + db.profileHashname() + "';"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM devices;"), 0);
    // The own profile survives a restart too.
    start.db.reset();
    auto again = installation.start();
    ASSERT_EQ(again.status, Status::Ready);
    EXPECT_EQ(again.db->me().firstname, "Ada");
}

TEST(ZLDatabaseController, RecentChatHistoryListsTheLatestFirst)
{
    Installation installation;
    auto start = installation.start();
    ASSERT_EQ(start.status, Status::Ready);
    auto& db = *start.db;
    // No rows is an empty list, not an error, for a history that has not been written to yet.
    EXPECT_TRUE(db.recentChatHistory().empty());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(db.logChatMessage("c", "me you", "dev", 100 + i, "message " + std::to_string(i), "<p>m</p>"));
    }
    // Five rows with times 100 to 104 and a limit of 3 leave messages 4, 3 and 2. The order is
    // newest first, the reverse of chatHistoryForIdentifier(), so a caller that shows both has to
    // turn one of them round.
    auto latest = db.recentChatHistory(3);
    ASSERT_EQ(latest.size(), 3U);
    EXPECT_EQ(latest[0].messageText, "message 4");
    EXPECT_EQ(latest[2].messageText, "message 2");
    EXPECT_EQ(latest[0].timestamp, 104);
}
