/*
 * Opens the application's three encrypted databases and serves what they hold: settings, the
 * device key, friends and seed peers from app.db, and the chat log from messages.db. initDatabases
 * runs first: it takes the passphrase from the keychain, checks the app schema, fills the tables
 * and sets m_isReady as its last step. The other methods then work on the open handles, and a
 * failed start leaves its text in m_failureMessage. Settings are read through m_configCache, and
 * the own profile is kept in m_me as well as in its row of the friends table.
 */
#include "ZLDatabaseController.h"

#include "THHex.h"
#include "THIdentity.h"
#include "THNodeContext.h"
#include "ZLKeyPairGenerator.h"
#include "ZLKeychainController.h"
#include "ZLMessagesSchema.h"
#include "ZLPrompt.h"
#include "ZLThumbnail.h"
#include "crypto/SHA256.h"
#include "events/ZLAppContext.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The create statements all say "if not exists" because a start runs them against files that
// usually have the tables already.
constexpr std::string_view createDbver = "CREATE TABLE if not exists dbver (version);";
// Holds two kinds of value: populateDeviceKey puts the hashname in configValue and the two keys in
// configBLOB, and the unused column of each of those rows stays null.
constexpr std::string_view createDeviceConfig
    = "CREATE TABLE if not exists device_config (configKey TEXT PRIMARY KEY, configValue TEXT, configBLOB BLOB);";
constexpr std::string_view createConfig
    = "CREATE TABLE if not exists config (configKey TEXT PRIMARY KEY, configValue TEXT);";
// The own profile is a row here too, under m_profileHashname. Code that counts or deletes friends
// has to allow for it.
constexpr std::string_view createFriends
    = "CREATE TABLE if not exists friends (hashname TEXT PRIMARY KEY, publicKey BLOB, state INTEGER, metaDataJSON "
      "TEXT, groupsJSON TEXT, lastModified INTEGER, profileJSON TEXT, thumbnailData BLOB);";
constexpr std::string_view createDevices
    = "CREATE TABLE if not exists devices (hashname TEXT PRIMARY KEY, profileHashname TEXT);";
constexpr std::string_view createPeers = "CREATE TABLE if not exists peers (hashname TEXT UNIQUE, peerType INTEGER, "
                                         "peerGroup TEXT NOT NULL, peerJSON TEXT);";
// FTS3 indexes every column, so a search word can match participants or a hashname as well as the
// message text. Rows also have a rowid that grows as messages are added; the history queries sort
// by it.
constexpr std::string_view createChatHistory
    = "CREATE VIRTUAL TABLE if not exists chat_history USING FTS3 (chatIdentifier, participants, deviceHashname, "
      "timestamp, messageText, messageHTML);";

// Settings with a default, in the order they are written.
const std::pair<const char*, const char*> defaultSettings[] = {
    { "hideOffline", "NO" },
    { "autoAcceptFriends", "NO" },
    { "names", "firstLast" },
    { "useNotificationCenter", "YES" },
    { "bounceContinuously", "NO" },
    { "logChatHistory", "YES" },
    { "resolveURLMetadata", "known" },
    // Bytes of one file sent or fetched as an attachment.
    { "maxAttachmentBytes", "104857600" },
    // Announce this device on the local network and listen for friends'.
    { "discoverLocalPeers", "YES" },
};

// The hashname follows from the public key alone: the SHA-256 of its DER bytes, written as hex, is
// the single part "2a". It can therefore be computed again from a stored key, as deviceIdentity
// does.
std::string hashnameOf2aKey(THByteView publicKeyDer)
{
    return THIdentity::hashnameForParts({ { "2a", hexString(SHA256::hash(publicKeyDer)) } });
}

std::optional<THBytes> readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration. An empty file gives an empty vector, which is different from nullopt.
    THBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

// A transaction that rolls back unless committed.
class Transaction
{
public:
    // BEGIN IMMEDIATE takes the write lock at once, so a competing writer shows up here and not
    // halfway through the changes. SQLite does not nest BEGIN, so a method that makes its own
    // Transaction, such as saveMyProfile, must not be called while another one is open on the same
    // database.
    explicit Transaction(ZLDatabase& db)
        : m_db(db)
        , m_open(db.exec("BEGIN IMMEDIATE;"))
    {
    }
    // An early return between BEGIN and commit ends here, which undoes the writes made so far. If
    // BEGIN failed there is nothing to undo, and m_open is false.
    ~Transaction()
    {
        if (m_open) {
            m_db.exec("ROLLBACK;");
        }
    }
    bool isOpen() const { return m_open; }
    bool commit()
    {
        if (!m_open) {
            return false;
        }
        // Cleared before COMMIT so that the destructor does not act a second time. SQLite can
        // leave the transaction open when COMMIT fails, for example when the database is busy,
        // hence the explicit ROLLBACK below.
        m_open = false;
        if (m_db.exec("COMMIT;")) {
            return true;
        }
        m_db.exec("ROLLBACK;");
        return false;
    }

private:
    ZLDatabase& m_db;
    bool m_open;
};

} // namespace

// The app context, keychain, key generator and prompt are used by later calls, so they must
// outlive this object. m_folder is built from m_options and not from the moved-from parameter,
// which requires m_options to be declared before m_folder in the class.
ZLDatabaseController::ZLDatabaseController(ZLAppContext& app, ZLKeychainController& keychain,
    ZLKeyPairGenerator& deviceKeyGenerator, ZLPrompt& prompt, Options options)
    : m_app(app)
    , m_keychain(keychain)
    , m_deviceKeyGenerator(deviceKeyGenerator)
    , m_prompt(prompt)
    , m_options(std::move(options))
    , m_folder(m_options.dataBase)
    , m_events(app.notificationCenter(), "ZLDatabaseController", this)
{
}

ZLDatabaseController::~ZLDatabaseController() = default;

// The message is taken by value because callers pass m_failureMessage itself: the copy is logged
// and then moved back into the member.
ZLDatabaseController::InitStatus ZLDatabaseController::fail(std::string message)
{
    m_events.error("initDatabases", "{}", message);
    m_failureMessage = std::move(message);
    return InitStatus::Failed;
}

// Success here does not prove that the passphrase fits, since SQLCipher checks it when the first
// page is read. Callers must run a query before relying on the result, as checkAppSchema and
// openExpendable do. A failure sets m_failureMessage but logs nothing; initDatabases does that
// through fail.
std::unique_ptr<ZLDatabase> ZLDatabaseController::openKeyed(const fs::path& path, std::string_view name)
{
    std::string error;
    auto db = ZLDatabase::open(path, error);
    if (!db) {
        m_failureMessage = fmt::format("The {} database {} cannot be opened: {}.", name, path.string(), error);
        return nullptr;
    }
    // The key goes in before any statement touches the file.
    if (!db->key(m_keychain.databasePassphrase())) {
        m_failureMessage
            = fmt::format("The {} database {} cannot be keyed: {}.", name, path.string(), db->lastErrorMessage());
        return nullptr;
    }
    return db;
}

ZLDatabaseController::InitStatus ZLDatabaseController::initDatabases()
{
    static constexpr std::string_view method = "initDatabases";
    m_events.methodCall(method);
    m_isReady = false;
    m_failureMessage.clear();

    if (!m_keychain.isLoaded() && !m_keychain.loadIdentity()) {
        return fail(m_keychain.failureMessage());
    }
    std::string folderError;
    auto folder = m_folder.applicationDataPath(&folderError);
    if (!folder) {
        return fail(fmt::format("The data folder {} cannot be used: {}.",
            (m_options.dataBase / ZLDataFolder::folderName).string(), folderError));
    }

    m_events.info(method, "opening app database");
    m_appDatabase = openKeyed(*folder / "app.db", "app");
    if (!m_appDatabase) {
        return fail(m_failureMessage);
    }

    // Broken offers the user a reset. Failed stops without offering one, for example when a newer
    // schema was found and the data itself is good.
    switch (checkAppSchema()) {
    case SchemaCheck::Current:
        break;
    case SchemaCheck::Broken:
        return brokenDatabase();
    case SchemaCheck::Failed:
        m_appDatabase.reset();
        return fail(m_failureMessage);
    }

    if (!prepareAppTables()) {
        // The text is fetched while the connection is still open; after the reset below there is
        // no handle to ask.
        std::string message
            = fmt::format("The app database cannot be prepared: {}.", m_appDatabase->lastErrorMessage());
        m_appDatabase.reset();
        return fail(message);
    }

    m_events.info(method, "opening cache database");
    // Unlike app.db, which holds the device key, the cache and messages files are replaced without
    // a question when they cannot be read.
    m_cacheDatabase = openExpendable(*folder / "cache.db", "cache", method);
    if (!m_cacheDatabase) {
        return fail(m_failureMessage);
    }
    // SQLCipher writes nothing until something is stored, and cache.db holds
    // no table: stamp its header so the file is encrypted under the key from
    // the first start and a wrong key shows on the next.
    std::error_code sizeError;
    // On error file_size returns the largest possible value and not 0, so a size that cannot be
    // read skips the stamp and does not fail the start.
    if (fs::file_size(*folder / "cache.db", sizeError) == 0 && !sizeError
        && !m_cacheDatabase->exec("PRAGMA user_version = 1;")) {
        return fail(fmt::format("The cache database cannot be written: {}.", m_cacheDatabase->lastErrorMessage()));
    }

    m_events.info(method, "opening messages database");
    m_messagesDatabase = openExpendable(*folder / "messages.db", "messages", method);
    if (!m_messagesDatabase) {
        return fail(m_failureMessage);
    }
    // The table is created before the migration runs, so migrate finds chat_history on a new file
    // as well as on an old one.
    if (!m_messagesDatabase->exec(createChatHistory)) {
        return fail(
            fmt::format("The chat history table cannot be created: {}.", m_messagesDatabase->lastErrorMessage()));
    }
    if (!migrateMessagesDatabase()) {
        return fail(fmt::format(
            "The messages database cannot be brought up to date: {}.", m_messagesDatabase->lastErrorMessage()));
    }

    m_isReady = true;
    return InitStatus::Ready;
}

bool ZLDatabaseController::migrateMessagesDatabase()
{
    static constexpr std::string_view method = "initDatabases";
    auto result = ZLMessagesSchema::migrate(*m_messagesDatabase);
    if (result.from > ZLMessagesSchema::kVersion) {
        // A newer build's tables: ours are a subset it keeps, so carry on.
        m_events.warning(
            method, "messages database version {} is newer than {}", result.from, ZLMessagesSchema::kVersion);
    }
    // from is the version found and reached the last one completed. From 1 to 3 this logs steps 2
    // and 3, and with both equal it logs nothing. If a migration stops with reached at 2, the
    // error below names version 3.
    for (auto step = result.from + 1; step <= result.reached; ++step) {
        m_events.info(method, "messages database migrated to version {}", step);
    }
    if (!result.ok) {
        m_events.error(method, "messages database migration to version {} failed: {}", result.reached + 1,
            m_messagesDatabase->lastErrorMessage());
    }
    return result.ok;
}

// Sorts app.db into one of three results and leaves an existing file unchanged. A new database is
// the one case that writes: it gets the version table and its row. Where the result is Failed,
// m_failureMessage is already set, because initDatabases passes it on; for Broken, brokenDatabase
// supplies the text later.
ZLDatabaseController::SchemaCheck ZLDatabaseController::checkAppSchema()
{
    static constexpr std::string_view method = "initDatabases";
    ZLDatabase& db = *m_appDatabase;
    m_events.info(method, "checking db version");
    // The first statement reads page 1: a wrong passphrase or a file that
    // is not an encrypted database fails here.
    auto tables = db.queryInteger("SELECT COUNT(*) FROM sqlite_master WHERE type='table';");
    if (!tables) {
        m_events.error(method,
            "a database error occurred {}. this is likely due to different database passphrase or "
            "database is too old...",
            db.lastErrorMessage());
        return SchemaCheck::Broken;
    }
    if (*tables == 0) {
        // Only a database with no tables at all is new and may be stamped.
        Transaction transaction(db);
        // Table and row are committed together. A dbver table left without a row would make the
        // next start find tables but no version, and report the new database as broken.
        if (!transaction.isOpen() || !db.exec(createDbver)
            || !db.prepare("INSERT INTO dbver (version) VALUES (?);")
                    .bind(1, std::int64_t { currentSchemaVersion })
                    .run()
            || !transaction.commit()) {
            m_failureMessage = fmt::format("The new app database cannot be written: {}.", db.lastErrorMessage());
            return SchemaCheck::Failed;
        }
        m_events.info(method, "db version: {}", currentSchemaVersion);
        return SchemaCheck::Current;
    }
    auto hasDbver = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?;").bind(1, "dbver");
    // A COUNT query yields one row even when nothing matches, so a false step here is a read error
    // and not a missing table. failed() keeps that case apart from a count of 0.
    if (!hasDbver.step() || hasDbver.firstInteger() == 0) {
        if (hasDbver.failed()) {
            m_failureMessage = fmt::format("The app database cannot be read: {}.", db.lastErrorMessage());
            return SchemaCheck::Failed;
        }
        m_events.error(method, "database has {} tables but no version table", *tables);
        return SchemaCheck::Broken;
    }
    // One step is enough: descending order puts the highest version first, so rows 1 and 2 would
    // give 2.
    auto version = db.prepare("SELECT version FROM dbver ORDER BY version DESC");
    if (!version.step()) {
        if (version.failed()) {
            m_failureMessage = fmt::format("The app database cannot be read: {}.", db.lastErrorMessage());
            return SchemaCheck::Failed;
        }
        // An old schema is never stamped as current.
        m_events.error(method, "database has tables but no version row");
        return SchemaCheck::Broken;
    }
    auto value = version.integer("version");
    m_events.info(method, "db version: {}", value.value_or(0));
    // A version that cannot be read as an integer is logged as 0 and treated like one that is too
    // low. A version above the current one goes to Failed instead, so the user is not invited to
    // move aside data that a newer build can still use.
    if (!value || *value < currentSchemaVersion) {
        return SchemaCheck::Broken;
    }
    if (*value > currentSchemaVersion) {
        m_failureMessage = fmt::format("The app database has schema version {}, made by a newer Zolan Messenger; "
                                       "it was left as it is.",
            *value);
        return SchemaCheck::Failed;
    }
    return SchemaCheck::Current;
}

ZLDatabaseController::InitStatus ZLDatabaseController::brokenDatabase()
{
    ZLPromptRequest request;
    request.message = "Reset Broken Database?";
    request.informativeText
        = "Error using the database, It is either broken or old. You will need to restart the application.";
    request.buttons = { "OK", "Cancel" };
    // Cancel keeps everything: the reset must be chosen.
    request.defaultButton = 1;
    // The answer is the index of the button: 0 is OK, and anything else counts as Cancel. The file
    // is still open while the question is shown; it is closed here on Cancel and by resetDatabases
    // on OK. Neither way leads to Ready, so new databases are made by a later start.
    if (m_prompt.ask(request) != 0) {
        m_appDatabase.reset();
        m_failureMessage = "The app database is broken or old; it was left as it is.";
        return InitStatus::BrokenCancelled;
    }
    if (!resetDatabases()) {
        return InitStatus::Failed;
    }
    m_failureMessage = "The app database was broken or old and has been moved aside; start again.";
    return InitStatus::BrokenReset;
}

// Closes app.db and cache.db and renames them, so that the next initDatabases begins with new
// files. On false, m_failureMessage gives the reason.
bool ZLDatabaseController::resetDatabases()
{
    static constexpr std::string_view method = "resetDatabases";
    m_events.methodCall(method);
    m_isReady = false;
    // Handles close before their files move.
    m_appDatabase.reset();
    m_cacheDatabase.reset();
    auto folder = m_folder.applicationDataPath();
    if (!folder) {
        m_failureMessage = "The data folder cannot be used.";
        return false;
    }
    const std::int64_t stamp = m_app.node().clock().wallSeconds();
    // messages.db is not in this list, so the chat log stays where it is. The files are moved one
    // after the other with the same stamp, and a failure ends the loop without bringing back one
    // that has already been moved.
    for (auto [file, label] : { std::pair { "app.db", "App" }, std::pair { "cache.db", "Cache" } }) {
        fs::path path = *folder / file;
        std::error_code ec;
        // symlink_status also reports a dangling link as present, so such a link is moved aside
        // and does not stay in the new file's place.
        if (!fs::exists(fs::symlink_status(path, ec))) {
            continue;
        }
        m_events.warning(method, "Removing {} Database", label);
        std::string error;
        auto moved = ZLDataFolder::moveAside(path, stamp, &error);
        if (!moved) {
            m_events.error(method, "cannot move {} aside: {}", file, error);
            m_failureMessage = fmt::format("{} could not be moved aside: {}.", file, error);
            return false;
        }
        m_events.info(method, "{} moved to {}", file, moved->filename().string());
    }
    return true;
}

// Opens a database that the application can start again without. The three results are the
// readable file, a fresh one after the old was moved aside, or null with m_failureMessage set. The
// caller still has to create the tables, since a replacement is empty.
std::unique_ptr<ZLDatabase> ZLDatabaseController::openExpendable(
    const fs::path& path, std::string_view name, std::string_view method)
{
    auto db = openKeyed(path, name);
    if (!db) {
        return nullptr;
    }
    // What is tested is whether the query worked and not the count: a new file gives 0, which is a
    // valid value and returns the handle. A wrong passphrase gives nullopt.
    if (db->queryInteger("SELECT COUNT(*) FROM sqlite_master;")) {
        return db;
    }
    // Not readable with the passphrase: set the file aside (nothing is
    // deleted) and start an empty one, so the application keeps working.
    std::string why = db->lastErrorMessage();
    // The connection must be closed before its file is renamed, and the error text was copied
    // above because it cannot be fetched afterwards.
    db.reset();
    std::string error;
    auto moved = ZLDataFolder::moveAside(path, m_app.node().clock().wallSeconds(), &error);
    if (!moved) {
        m_failureMessage = fmt::format("The {} database cannot be read ({}) nor moved aside: {}.", name, why, error);
        return nullptr;
    }
    m_events.warning(method, "the {} database could not be read ({}); moved it to {} and started a new one", name, why,
        moved->filename().string());
    db = openKeyed(path, name);
    // The new file gets the same reading test, but no second move: if it fails as well, the fault
    // is not in the old contents, and trying again could go on without end.
    if (db && !db->queryInteger("SELECT COUNT(*) FROM sqlite_master;")) {
        m_failureMessage = fmt::format("The new {} database cannot be used: {}.", name, db->lastErrorMessage());
        return nullptr;
    }
    return db;
}

// Creates and fills the tables of app.db in an order that later steps depend on: config before the
// settings are read, friends before the own profile is loaded, and peers before a group is chosen.
// It runs on each start, so each step has to accept tables that are already filled.
bool ZLDatabaseController::prepareAppTables()
{
    static constexpr std::string_view method = "initDatabases";
    ZLDatabase& db = *m_appDatabase;

    m_events.info(method, "checking device config table");
    if (!db.exec(createDeviceConfig)) {
        return false;
    }
    auto deviceRows = db.queryInteger("SELECT COUNT(*) FROM device_config");
    if (!deviceRows) {
        return false;
    }
    // populateDeviceKey writes three rows: hashname, publicKey and privateKey. Fewer means that
    // there is no complete identity. With 2 rows, for instance, both are deleted and a new pair is
    // made, which gives the device a new hashname.
    if (*deviceRows < 3) {
        if (!populateDeviceKey()) {
            return false;
        }
    } else {
        m_events.info(method, "device config exists");
    }

    m_events.info(method, "checking config table");
    if (!db.exec(createConfig)) {
        return false;
    }
    // Nothing is returned from here: a setting that cannot be stored is logged by setConfigValue,
    // and the start goes on.
    setDefaultConfig();

    m_events.info(method, "checking friends and devices tables");
    if (!db.exec(createFriends) || !db.exec(createDevices)) {
        return false;
    }

    // Must be set before loadMyProfile, which uses it as the key of the own row. deleteAllFriends
    // later relies on it to spare that row.
    m_profileHashname = hashnameOf2aKey(m_keychain.publicKey());
    if (!loadMyProfile()) {
        return false;
    }

    auto devices = db.queryInteger("SELECT COUNT(*) FROM devices");
    auto friends = db.queryInteger("SELECT COUNT(*) FROM friends");
    if (!devices || !friends) {
        return false;
    }
    m_events.info(method, "{} known devices", *devices);
    m_events.info(method, "{} known friends", *friends);
    // The own profile is already in the table at this point, so a count of 1 means there are no
    // friends yet.
    if (*friends > 1) {
        checkDeviceAssignments();
    }

    m_events.info(method, "Checking peers table");
    if (!db.exec(createPeers)) {
        return false;
    }
    auto peers = db.queryInteger("SELECT COUNT(*) FROM peers");
    if (!peers) {
        return false;
    }
    if (*peers > 0) {
        m_events.info(method, "{} known peers", *peers);
    }
    // The table is emptied and filled again from the seed files, so the count logged above is that
    // of the previous start. choosePeerGroup has to come after this to see the groups of the
    // current files.
    if (!populatePeers()) {
        return false;
    }
    choosePeerGroup();
    return true;
}

void ZLDatabaseController::checkDeviceAssignments()
{
    auto rows
        = m_appDatabase->prepare("SELECT count(profileHashname) as profileCount, * FROM devices GROUP BY hashname");
    while (rows.step()) {
        auto count = rows.integer("profileCount").value_or(0);
        if (count >= 2) {
            m_events.error("initDatabases", "friend to device assignment warning: {} has {} friends attached!",
                rows.text("hashname").value_or(""), count);
        }
    }
}

void ZLDatabaseController::choosePeerGroup()
{
    static constexpr std::string_view method = "initDatabases";
    m_peerGroup = getConfigValueForKey("peerGroup");
    // A stored choice wins over whatever the seed files offer now, so the search below runs while
    // no choice has been stored.
    if (m_peerGroup) {
        m_events.info(method, "default peerGroup is {}", *m_peerGroup);
        return;
    }
    // A group that came with an invitation link is never made the only
    // group in use behind the user's back.
    auto groups = choosablePeerGroups();
    // With no group, or with two or more, m_peerGroup stays empty and nothing is stored, which
    // leaves the choice open for a later start.
    if (groups.size() == 1) {
        m_peerGroup = groups.front();
        setConfigValue(groups.front(), "peerGroup");
        m_events.info(method, "set default peerGroup to: {}", groups.front());
    }
}

// Settings ------------------------------------------------------------------

std::optional<std::string> ZLDatabaseController::getConfigValueForKey(const std::string& key)
{
    // A cached value is returned without needing an open database. The cache is filled below from
    // the table alone, so it does not hold a value that failed to be written.
    if (auto cached = m_configCache.find(key); cached != m_configCache.end()) {
        return cached->second;
    }
    if (!m_appDatabase) {
        return std::nullopt;
    }
    auto statement = m_appDatabase->prepare("SELECT * FROM config WHERE configKey = ?").bind(1, key);
    if (!statement.step()) {
        return std::nullopt;
    }
    auto value = statement.text("configValue");
    // A missing or null setting is not remembered; the next call asks the table again.
    if (value) {
        m_configCache[key] = *value;
    }
    return value;
}

bool ZLDatabaseController::setConfigValue(const std::string& value, const std::string& key)
{
    // The entry is dropped and not overwritten, so the next read fetches what the table really
    // holds: the new value after a successful write, the previous one after a failed write.
    m_configCache.erase(key);
    if (!m_appDatabase) {
        return false;
    }
    bool written = m_appDatabase->prepare("INSERT OR REPLACE INTO config (configKey, configValue) VALUES (?, ?)")
                       .bind(1, key)
                       .bind(2, value)
                       .run();
    if (!written) {
        m_events.error("setConfigValue:forKey:", "cannot store setting {}: {}", key, m_appDatabase->lastErrorMessage());
    }
    return written;
}

// OK is the default button here, unlike in brokenDatabase, so this suits questions where yes does
// no harm. Any answer other than button 0 counts as no.
bool ZLDatabaseController::askYesNo(const std::string& message, const std::string& informativeText)
{
    ZLPromptRequest request;
    request.message = message;
    request.informativeText = informativeText;
    request.buttons = { "OK", "Cancel" };
    request.defaultButton = 0;
    return m_prompt.ask(request) == 0;
}

void ZLDatabaseController::setDefaultConfig()
{
    m_events.methodCall("setDefaultConfig");
    // After a reset the cache can still hold settings from the previous file. Without this line
    // they would look present in the loop below, and their defaults would not be written to the
    // new database.
    m_configCache.clear();
    // Settings that exist are left alone, so a user's choice survives. A key newly added to
    // defaultSettings gets its default at the next start, on old databases too.
    for (const auto& [key, value] : defaultSettings) {
        if (!getConfigValueForKey(key)) {
            setConfigValue(value, key);
        }
    }
    // The answer is stored either way, so the question is not repeated at the next start. If the
    // system refuses to turn the feature on, NO is stored, so that the setting matches what really
    // happens.
    if (!getConfigValueForKey("openAtLogin")) {
        bool yes = askYesNo("Open at login", "Do you want Zolan Messenger to start automatically on login?");
        if (yes && m_options.setOpensAtLogin) {
            yes = m_options.setOpensAtLogin(true);
            if (!yes) {
                m_events.warning("setDefaultConfig", "launching at login could not be turned on");
            }
        }
        setConfigValue(yes ? "YES" : "NO", "openAtLogin");
    }
    // With askCheckForUpdates off, NO is stored without a question. The key then exists, so
    // turning the option on later does not bring the question up.
    if (!getConfigValueForKey("checkForUpdates")) {
        bool yes = m_options.askCheckForUpdates
            && askYesNo("Check for updates", "Do you want Zolan Messenger to check for updates when starting?");
        setConfigValue(yes ? "YES" : "NO", "checkForUpdates");
    }
}

std::optional<THBytes> ZLDatabaseController::getDeviceConfigBLOBForKey(const std::string& key)
{
    if (!m_appDatabase) {
        return std::nullopt;
    }
    // Read from the table each time and not put into m_configCache, so the private key does not
    // stay in memory there.
    auto statement = m_appDatabase->prepare("SELECT * FROM device_config WHERE configKey = ?").bind(1, key);
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.blob("configBLOB");
}

std::optional<std::string> ZLDatabaseController::getDeviceConfigValueForKey(const std::string& key)
{
    if (!m_appDatabase) {
        return std::nullopt;
    }
    auto statement = m_appDatabase->prepare("SELECT * FROM device_config WHERE configKey = ?").bind(1, key);
    if (!statement.step()) {
        return std::nullopt;
    }
    return statement.text("configValue");
}

bool ZLDatabaseController::setDeviceConfigValue(const std::string& value, const std::string& key)
{
    if (!m_appDatabase) {
        return false;
    }
    // REPLACE writes a whole new row and so leaves configBLOB null. Using this for publicKey or
    // privateKey would erase the stored key.
    return m_appDatabase->prepare("INSERT OR REPLACE INTO device_config (configKey, configValue) VALUES (?, ?)")
        .bind(1, key)
        .bind(2, value)
        .run();
}

// Identities and peers ------------------------------------------------------

bool ZLDatabaseController::populateDeviceKey()
{
    static constexpr std::string_view method = "populateDeviceKey";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        return false;
    }
    m_events.info(method, "generating new device key pair");
    // The pair is made before the transaction begins, so the write lock is not held while the
    // generator works, and a failure leaves the stored rows as they were.
    auto keys = m_deviceKeyGenerator.generateKeyPair();
    if (!keys) {
        m_events.error(method, "device key pair generation failed");
        return false;
    }
    const std::string hashname = hashnameOf2aKey(keys->publicKeyDer);
    ZLDatabase& db = *m_appDatabase;
    // All three rows or none: a half-written key pair would be replaced at
    // the next start, giving the device a new hashname.
    Transaction transaction(db);
    // The chain stops at the first step that fails, which also skips the commit, and the
    // Transaction then rolls back, bringing back the rows that DELETE removed. On success DELETE
    // has cleared the entire table, including anything stored with setDeviceConfigValue.
    bool written = transaction.isOpen() && db.exec("DELETE FROM device_config;")
        && db.prepare("INSERT INTO device_config (configKey, configValue) VALUES (?, ?);")
               .bind(1, "hashname")
               .bind(2, hashname)
               .run()
        && db.prepare("INSERT INTO device_config (configKey, configBLOB) VALUES (?, ?);")
               .bind(1, "publicKey")
               .bindBlob(2, keys->publicKeyDer)
               .run()
        && db.prepare("INSERT INTO device_config (configKey, configBLOB) VALUES (?, ?);")
               .bind(1, "privateKey")
               .bindBlob(2, keys->privateKeyDer)
               .run()
        && transaction.commit();
    if (!written) {
        m_events.error(method, "cannot store the device key pair: {}", db.lastErrorMessage());
        return false;
    }
    m_events.info(method, "inserting device config and key pair with hashname: {}", hashname);
    return true;
}

// Reads the stored pair and, besides returning it, sets m_deviceHashname and registers the device
// with the keychain. A missing or empty key gives nullopt and changes neither.
std::optional<ZLDatabaseController::DeviceIdentity> ZLDatabaseController::deviceIdentity()
{
    static constexpr std::string_view method = "deviceIdentity";
    m_events.methodCall(method);
    auto publicKey = getDeviceConfigBLOBForKey("publicKey");
    auto privateKey = getDeviceConfigBLOBForKey("privateKey");
    if (!publicKey || publicKey->empty() || !privateKey || privateKey->empty()) {
        return std::nullopt;
    }
    // Values in braces are evaluated from left to right, so the hashname is computed before
    // publicKey is moved away. Changing the order of the members would hash an emptied buffer.
    DeviceIdentity identity { hashnameOf2aKey(*publicKey), std::move(*publicKey), std::move(*privateKey) };
    m_deviceHashname = identity.hashname;
    const auto& devices = m_keychain.devices();
    // The list is searched first, so calling this again does not add the same device twice.
    if (std::find(devices.begin(), devices.end(), identity.hashname) == devices.end()) {
        m_keychain.addDevice(identity.hashname);
    }
    m_events.info(method, "loaded device identity with hashname: {}", identity.hashname);
    return identity;
}

// Rebuilds the peers table from the seed files, so a peer taken out of the files is gone after the
// next start. Unreadable files and unusable seeds are logged and skipped; an error of the database
// itself ends the rebuild and keeps the old rows.
bool ZLDatabaseController::populatePeers()
{
    static constexpr std::string_view method = "populatePeers";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        m_events.error(method, "database not available");
        return false;
    }
    m_events.info(method, "populating seed peers from json bundles");

    std::vector<fs::path> files;
    // The order counts: when two folders describe the same hashname, the later one replaces the
    // earlier, so moreSeedsFolders can override seedsFolder.
    std::vector<fs::path> folders { m_options.seedsFolder };
    folders.insert(folders.end(), m_options.moreSeedsFolders.begin(), m_options.moreSeedsFolders.end());
    for (const auto& folder : folders) {
        std::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) {
            continue;
        }
        std::vector<fs::path> found;
        // increment(ec) reports a failure through ec, where ++ would throw. The loop then ends,
        // and the files found up to that point are still used.
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() == ".json" && it->is_regular_file(ec)) {
                found.push_back(it->path());
            }
        }
        if (ec) {
            m_events.error(method, "cannot list the seeds folder {}: {}", folder.string(), ec.message());
        }
        // Sorted within a folder, folders in order, so the later of two files
        // holding one hashname is well defined.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }

    ZLDatabase& db = *m_appDatabase;
    Transaction transaction(db);
    // The DELETE belongs to the transaction, so each early return below brings the previous peers
    // back.
    if (!transaction.isOpen() || !db.exec("DELETE FROM peers")) {
        m_events.error(method, "cannot rebuild the peers table: {}", db.lastErrorMessage());
        return false;
    }
    for (const auto& file : files) {
        // The group is the file name without its extension, and the folder plays no part:
        // alpha.json in two seed folders fills one group, alpha.
        const std::string group = file.stem().string();
        m_events.info(method, "loading peers from bundle: {}", file.string());
        auto bytes = readFile(file);
        if (!bytes) {
            m_events.error(method, "unable to populate peer data");
            continue;
        }
        // The last argument turns exceptions off: malformed text gives a discarded value, which
        // the test below handles like any other file that is not an object.
        json seeds = json::parse(bytes->begin(), bytes->end(), nullptr, false);
        if (seeds.is_discarded() || !seeds.is_object()) {
            m_events.error(method, "seed file {} is not a JSON object; skipped", file.string());
            continue;
        }
        for (const auto& [hashname, description] : seeds.items()) {
            std::string why;
            std::vector<std::string> notes;
            auto seed = ZLSeedPeer::parse(hashname, description, &why, &notes);
            if (!seed) {
                m_events.error(method, "skipping seed {} in group {}: {}", hashname, group, why);
                continue;
            }
            for (const auto& text : notes) {
                m_events.warning(method, "seed {} in group {}: ignored {}", hashname, group, text);
            }
            m_events.info(method, "Inserting peer with hashname: {} in to group: {}", hashname, group);
            // A hashname is unique in the whole table and not per group. If alpha.json and
            // beta.json in one folder both hold the same hashname, beta.json is read second, and
            // the peer ends up in group beta alone. The description is stored as it was read, and
            // peerIdentitiesWithType parses it again.
            bool inserted
                = db.prepare(
                        "INSERT OR REPLACE INTO peers (hashname, peerType, peerGroup, peerJSON) VALUES (?, ?, ?, ?)")
                      .bind(1, hashname)
                      .bind(2, seedPeerType)
                      .bind(3, group)
                      .bind(4, description.dump())
                      .run();
            if (!inserted) {
                m_events.error(method, "cannot store seed {}: {}", hashname, db.lastErrorMessage());
                return false;
            }
        }
    }
    if (!transaction.commit()) {
        m_events.error(method, "cannot rebuild the peers table: {}", db.lastErrorMessage());
        return false;
    }
    return true;
}

// Returns the usable peers of one group. A stored row that ZLSeedPeer::parse refuses is logged and
// left out, so an empty result can mean no database, no matching row or no usable one.
std::vector<ZLSeedPeer> ZLDatabaseController::peerIdentitiesWithType(std::int64_t type, const std::string& group)
{
    static constexpr std::string_view method = "peerIdentitiesWithType:inGroup:";
    m_events.methodCall(method);
    std::vector<ZLSeedPeer> result;
    if (!m_appDatabase) {
        m_events.error(method, "database not available");
        return result;
    }
    m_events.info(method, "loading known peers with type: {}", type);
    auto rows = m_appDatabase->prepare("SELECT * FROM peers WHERE peerType = ? AND peerGroup = ?")
                    .bind(1, type)
                    .bind(2, group);
    while (rows.step()) {
        auto hashname = rows.text("hashname").value_or("");
        m_events.info(method, "found peer with hashname: {} and type: {}", hashname, type);
        auto text = rows.text("peerJSON").value_or("");
        json description = json::parse(text, nullptr, false);
        std::string why;
        auto seed = ZLSeedPeer::parse(hashname, description, &why);
        if (!seed) {
            m_events.error(method, "stored peer {} is unusable: {}", hashname, why);
            continue;
        }
        for (const auto& path : seed->paths) {
            if (path.type == "http") {
                m_events.debug(method, "peer {} has http path with url {}", hashname, path.url);
            } else {
                m_events.debug(method, "peer {} has {} path with ip {}", hashname, path.type, path.ip);
            }
        }
        result.push_back(std::move(*seed));
    }
    return result;
}

std::vector<std::string> ZLDatabaseController::peerGroups()
{
    std::vector<std::string> groups;
    if (!m_appDatabase) {
        return groups;
    }
    // The query sets no order, so callers should not rely on one. choosePeerGroup takes the first
    // entry just when the list has a single one.
    auto rows = m_appDatabase->prepare("SELECT DISTINCT peerGroup FROM peers");
    while (rows.step()) {
        if (auto group = rows.text("peerGroup")) {
            groups.push_back(*group);
        }
    }
    return groups;
}

std::vector<std::string> ZLDatabaseController::invitationGroups()
{
    std::vector<std::string> groups;
    // A setting that was not stored yet reads as "[]" and gives an empty list without a warning.
    // Text that is not valid JSON becomes a discarded value, which fails the array test. Entries
    // that are not strings are passed over, so ["alpha", 5] gives alpha.
    json stored = json::parse(getConfigValueForKey("invitationSeedGroups").value_or("[]"), nullptr, false);
    if (!stored.is_array()) {
        m_events.warning("invitationGroups", "the invitationSeedGroups setting is not a list; ignored");
        return groups;
    }
    for (const auto& group : stored) {
        if (group.is_string()) {
            groups.push_back(group.get<std::string>());
        }
    }
    return groups;
}

// A group that is already listed counts as success without a write. Otherwise the list is read,
// extended and stored whole, so a setting that was not a list is replaced by one holding just the
// new group.
bool ZLDatabaseController::addInvitationGroup(const std::string& group)
{
    auto groups = invitationGroups();
    if (std::find(groups.begin(), groups.end(), group) != groups.end()) {
        return true;
    }
    groups.push_back(group);
    return setConfigValue(json(groups).dump(), "invitationSeedGroups");
}

// The groups in the peers table minus those that came by invitation: with alpha and beta in the
// table and beta invited, alpha is left. An invited group without peers has no effect.
std::vector<std::string> ZLDatabaseController::choosablePeerGroups()
{
    const auto invited = invitationGroups();
    auto groups = peerGroups();
    std::erase_if(groups, [&invited](const std::string& group) {
        return std::find(invited.begin(), invited.end(), group) != invited.end();
    });
    return groups;
}

// Own profile -----------------------------------------------------------------

bool ZLDatabaseController::loadMyProfile()
{
    // Cleared first, so names from an earlier load do not survive when a field is missing from the
    // stored profile.
    m_me = Profile {};
    auto row = m_appDatabase->prepare("SELECT * FROM friends WHERE hashname = ?").bind(1, m_profileHashname);
    // A row with a JSON object is loaded. With no row, or a row without such an object, the
    // profile is built from the account. A read error returns false instead, because building a
    // new profile then could overwrite a good one.
    if (row.step()) {
        json profile = json::parse(row.text("profileJSON").value_or(""), nullptr, false);
        if (profile.is_object()) {
            for (auto [key, target] : { std::pair { "firstname", &m_me.firstname },
                     std::pair { "lastname", &m_me.lastname }, std::pair { "nickname", &m_me.nickname } }) {
                // A field that is missing or not a string stays empty; the rest of the profile is
                // still used.
                if (auto value = profile.find(key); value != profile.end() && value->is_string()) {
                    *target = value->get<std::string>();
                }
            }
            m_me.lastModified = row.integer("lastModified").value_or(0);
            m_me.thumbnail = row.blob("thumbnailData").value_or(THBytes {});
            return true;
        }
    } else if (row.failed()) {
        return false;
    }
    // No profile yet: build it from the account.
    return populateMyProfile();
}

bool ZLDatabaseController::saveMyProfile()
{
    static constexpr std::string_view method = "populateMyProfile";
    ZLDatabase& db = *m_appDatabase;
    json profile = { { "firstname", m_me.firstname }, { "lastname", m_me.lastname }, { "nickname", m_me.nickname } };
    // The row may hold columns owned by the friend record (state, groups):
    // only the profile's own columns are written.
    Transaction transaction(db);
    // INSERT OR IGNORE adds a bare row when there is none and changes nothing when there is one,
    // so the UPDATE finds a row to fill in either case. The transaction keeps a bare row from
    // staying behind if the UPDATE fails.
    bool saved = transaction.isOpen()
        && db.prepare("INSERT OR IGNORE INTO friends (hashname) VALUES (?)").bind(1, m_profileHashname).run()
        && db.prepare("UPDATE friends SET publicKey = ?, profileJSON = ?, lastModified = ?, thumbnailData = ? "
                      "WHERE hashname = ?")
               .bindBlob(1, m_keychain.publicKey())
               .bind(2, profile.dump())
               .bind(3, m_me.lastModified)
               .bindBlob(4, m_me.thumbnail)
               .bind(5, m_profileHashname)
               .run()
        && transaction.commit();
    if (!saved) {
        m_events.error(method, "cannot store the own profile: {}", db.lastErrorMessage());
    }
    return saved;
}

bool ZLDatabaseController::populateMyProfile()
{
    static constexpr std::string_view method = "populateMyProfile";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        m_events.error(method, "Database not available");
        return false;
    }
    const ZLUserAccount& account = m_options.account;
    m_me.firstname = account.firstName();
    m_me.lastname = account.lastName();
    // The login name stands in when the account gives no first name, so the nickname is empty only
    // if both are.
    m_me.nickname = m_me.firstname.empty() ? account.loginName : m_me.firstname;
    m_events.info(method, "profile from the account's full name ({} bytes)", account.fullName.size());

    std::optional<THBytes> picture;
    std::error_code ec;
    if (!account.pictureFile.empty() && fs::is_regular_file(account.pictureFile, ec)) {
        picture = readFile(account.pictureFile);
    }
    if (picture) {
        return setMyThumbnail(THByteView(*picture));
    }
    // The call is needed without a picture too: it sets lastModified and writes all of m_me, which
    // is how the names set above reach the table.
    return setMyThumbnail(std::nullopt);
}

const THBytes& ZLDatabaseController::profilePublicKey() const
{
    return m_keychain.publicKey();
}

bool ZLDatabaseController::setMyProfile(
    const std::string& firstname, const std::string& lastname, const std::string& nickname)
{
    static constexpr std::string_view method = "setMyProfile";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        m_events.error(method, "Database not available");
        return false;
    }
    // The copy covers the whole profile, so a failed save also restores lastModified, while the
    // thumbnail is the same before and after.
    Profile before = m_me;
    m_me.firstname = firstname;
    m_me.lastname = lastname;
    m_me.nickname = nickname;
    m_me.lastModified = m_app.node().clock().wallSeconds();
    if (!saveMyProfile()) {
        // What is served must be what is stored.
        m_me = std::move(before);
        return false;
    }
    return true;
}

bool ZLDatabaseController::setMyThumbnail(std::optional<THByteView> imageData)
{
    static constexpr std::string_view method = "setMyThumbnail:";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        m_events.error(method, "Database not available");
        return false;
    }
    // nullopt means that the picture is to be removed, and bytes mean that it is to be replaced.
    // The bytes are converted first, so what gets stored is PNG whatever format came in.
    if (imageData) {
        auto png = ZLThumbnail::pngFromImageData(*imageData);
        if (!png) {
            // An unreadable picture leaves the current one in place.
            m_events.error(method, "the picture ({} bytes) is not an image that can be read", imageData->size());
            return false;
        }
        m_me.thumbnail = std::move(*png);
    } else {
        m_me.thumbnail.clear();
    }
    m_me.lastModified = m_app.node().clock().wallSeconds();
    return saveMyProfile();
}

// Chat log and files ----------------------------------------------------------

bool ZLDatabaseController::logChatMessage(const std::string& chatIdentifier, const std::string& participants,
    const std::string& deviceHashname, std::uint64_t timestamp, const std::string& messageText,
    const std::string& messageHTML)
{
    static constexpr std::string_view method
        = "logChatMessageWithIdentifier:participants:deviceHashname:timestamp:messageText:messageHTML:";
    m_events.methodCall(method);
    // The log lines of this method give the size of a message and not its text, which keeps chat
    // content out of the event log.
    if (!m_messagesDatabase) {
        m_events.error(method, "messages database not available; message of {} bytes not logged", messageText.size());
        return false;
    }
    // SQLite integers are signed and have 64 bits. A timestamp above 9223372036854775807 would
    // turn negative in the cast below, so it is refused.
    if (timestamp > static_cast<std::uint64_t>(INT64_MAX)) {
        m_events.error(method, "timestamp out of range; message not logged");
        return false;
    }
    bool logged = m_messagesDatabase
                      ->prepare("INSERT INTO chat_history (chatIdentifier, participants, deviceHashname, timestamp, "
                                "messageText, messageHTML) VALUES (?, ?, ?, ?, ?, ?)")
                      .bind(1, chatIdentifier)
                      .bind(2, participants)
                      .bind(3, deviceHashname)
                      .bind(4, static_cast<std::int64_t>(timestamp))
                      .bind(5, messageText)
                      .bind(6, messageHTML)
                      .run();
    if (!logged) {
        m_events.error(method, "cannot log a message of {} bytes in chat {}: {}", messageText.size(), chatIdentifier,
            m_messagesDatabase->lastErrorMessage());
    }
    return logged;
}

namespace {

// step() ends the loop in the same way after the last row and on an error, so the statement is
// taken by reference and the caller asks failed() afterwards. Entries read before an error are
// still returned. Null columns become an empty string or 0.
std::vector<ZLDatabaseController::ChatHistoryEntry> readHistoryRows(ZLStatement& rows)
{
    std::vector<ZLDatabaseController::ChatHistoryEntry> entries;
    while (rows.step()) {
        ZLDatabaseController::ChatHistoryEntry entry;
        entry.chatIdentifier = rows.text("chatIdentifier").value_or("");
        entry.participants = rows.text("participants").value_or("");
        entry.deviceHashname = rows.text("deviceHashname").value_or("");
        entry.timestamp = rows.integer("timestamp").value_or(0);
        entry.messageText = rows.text("messageText").value_or("");
        entry.messageHTML = rows.text("messageHTML").value_or("");
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

std::vector<ZLDatabaseController::ChatHistoryEntry> ZLDatabaseController::searchChatHistory(
    const std::string& match, int limit)
{
    static constexpr std::string_view method = "searchChatHistory:";
    std::vector<ChatHistoryEntry> entries;
    if (!m_messagesDatabase) {
        return entries;
    }
    // match is an FTS query and not plain text: messageText:hello looks in that column alone, and
    // an unclosed quote is an error. The newest matches come first. The limit is passed on
    // unchanged, and SQLite takes a negative one as no limit.
    auto rows = m_messagesDatabase
                    ->prepare("SELECT * FROM chat_history WHERE chat_history MATCH ? ORDER BY rowid DESC LIMIT ?")
                    .bind(1, match)
                    .bind(2, std::int64_t { limit });
    entries = readHistoryRows(rows);
    if (rows.failed()) {
        // A malformed query is the user's typing, not a fault of the store.
        m_events.warning(method, "search of {} bytes failed: {}", match.size(), m_messagesDatabase->lastErrorMessage());
    }
    return entries;
}

std::vector<ZLDatabaseController::ChatHistoryEntry> ZLDatabaseController::recentChatHistory(int limit)
{
    static constexpr std::string_view method = "recentChatHistory:";
    m_events.methodCall(method);
    if (!m_messagesDatabase) {
        return {};
    }
    // Newest means logged last: rowid follows the order of insertion, whatever the timestamps say.
    // The result stays newest first, while chatHistoryForIdentifier turns its rows round.
    auto rows = m_messagesDatabase->prepare("SELECT * FROM chat_history ORDER BY rowid DESC LIMIT ?")
                    .bind(1, std::int64_t { limit });
    auto entries = readHistoryRows(rows);
    if (rows.failed()) {
        m_events.error(method, "reading the chat history failed: {}", m_messagesDatabase->lastErrorMessage());
    }
    return entries;
}

bool ZLDatabaseController::deleteAllFriends()
{
    static constexpr std::string_view method = "deleteFriends:";
    m_events.methodCall(method);
    if (!m_appDatabase) {
        return false;
    }
    Transaction transaction(*m_appDatabase);
    // Friends and devices go in one transaction, so no device is left assigned to a friend who was
    // deleted. The own row is spared because it holds the profile. The chat log is in the other
    // database and is not touched.
    bool deleted = transaction.isOpen()
        && m_appDatabase->prepare("DELETE FROM friends WHERE hashname != ?;").bind(1, m_profileHashname).run()
        && m_appDatabase->exec("DELETE FROM devices;") && transaction.commit();
    if (!deleted) {
        m_events.error(method, "cannot delete the friends: {}", m_appDatabase->lastErrorMessage());
    }
    return deleted;
}

std::vector<ZLDatabaseController::ChatHistoryEntry> ZLDatabaseController::chatHistoryForIdentifier(
    const std::string& chatIdentifier, int limit)
{
    static constexpr std::string_view method = "chatHistoryForIdentifier:";
    std::vector<ChatHistoryEntry> entries;
    // A limit below zero would mean no limit to SQLite and return the whole chat, so it is refused
    // together with 0.
    if (!m_messagesDatabase || chatIdentifier.empty() || limit <= 0) {
        return entries;
    }
    // A scan of the log, newest first: made once per tab, when a chat is
    // shown again.
    auto rows
        = m_messagesDatabase->prepare("SELECT * FROM chat_history WHERE chatIdentifier = ? ORDER BY rowid DESC LIMIT ?")
              .bind(1, chatIdentifier)
              .bind(2, std::int64_t { limit });
    entries = readHistoryRows(rows);
    if (rows.failed()) {
        m_events.warning(method, "history of a chat could not be read: {}", m_messagesDatabase->lastErrorMessage());
    }
    // The query has to sort newest first for LIMIT to keep the latest rows, and the reversal puts
    // them in reading order. Of rows 1 to 5 with limit 3 it fetches 5, 4, 3 and returns 3, 4, 5.
    std::reverse(entries.begin(), entries.end());
    return entries;
}

std::optional<fs::path> ZLDatabaseController::attachmentPathForIdentifier(std::string_view identifier)
{
    static constexpr std::string_view method = "attachmentPathForIdentifier:";
    // Empty both when the identifier has the wrong form and when the folder cannot be made. The
    // log line gives the length of the identifier and not its text, which may have come from a
    // peer.
    auto path = m_folder.attachmentPathForIdentifier(identifier);
    if (!path) {
        m_events.error(method, "refused attachment folder for an identifier of {} bytes", identifier.size());
    }
    return path;
}
