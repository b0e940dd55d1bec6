#pragma once

#include "ZLDataFolder.h"
#include "ZLDatabase.h"
#include "ZLSeedPeer.h"
#include "ZLUserAccount.h"
#include "events/ZLEventSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class THRandomSource;
class ZLAppContext;
class ZLKeyPairGenerator;
class ZLKeychainController;
class ZLPrompt;

// Everything the application keeps on disk apart from the keychain: the
// three SQLCipher databases in the data folder (app.db: settings, device key,
// friends, devices, seed peers; cache.db; messages.db: the chat history), the
// settings with their defaults, the device key pair, the seed groups, the
// user's own profile record and the attachment folders.
//
// Every database is keyed with the keychain passphrase before its first
// statement. A data folder or database that cannot be used stops start-up
// with a clear message: nothing is ever kept only in memory.
//
// Threads: every member is for the loop thread (the one that ran
// initDatabases). Work on another thread (a THTP answer, the URL-loading
// thread) asks the loop thread for what it needs instead of calling in here:
// SQLite's serialized mode keeps each connection intact, but the settings
// cache, the profile record and the transactions on app.db are unguarded.
class ZLDatabaseController
{
public:
    static constexpr int currentSchemaVersion = 2;
    static constexpr std::int64_t seedPeerType = 1;

    struct Options
    {
        // Where the "Zolan Messenger" folder goes; ZLDataFolder::defaultBase().
        std::filesystem::path dataBase;
        // The seed-group files (*.json, searched recursively).
        std::filesystem::path seedsFolder;
        ZLUserAccount account;
        // More folders read the same way after `seedsFolder` (the data
        // folder's own seeds); a group name in two folders is one group.
        std::vector<std::filesystem::path> moreSeedsFolders;
        // Turns launching at login on or off and says whether it is on
        // afterwards; the first-start answer stores that, not the wish.
        // Unset (a headless device): the answer is only stored.
        std::function<bool(bool)> setOpensAtLogin;
        // The first-start "Check for updates" question. The desktop never
        // looks for new versions (the distribution updates its package), so
        // it does not ask and stores "NO".
        bool askCheckForUpdates = true;
    };

    enum class InitStatus
    {
        Ready,
        // A clear failure (see failureMessage()); nothing was changed.
        Failed,
        // The broken-database alert was answered OK: app.db and cache.db
        // were moved aside; quit and start again.
        BrokenReset,
        // The broken-database alert was cancelled; quit, nothing changed.
        BrokenCancelled,
    };

    struct DeviceIdentity
    {
        std::string hashname;
        THBytes publicKeyDer;
        THBytes privateKeyDer;
    };

    struct Profile
    {
        std::string firstname;
        std::string lastname;
        std::string nickname;
        std::int64_t lastModified = 0;
        THBytes thumbnail;
    };

    struct ChatHistoryEntry
    {
        std::string chatIdentifier;
        std::string participants;
        std::string deviceHashname;
        std::int64_t timestamp = 0;
        std::string messageText;
        std::string messageHTML;
    };

    ZLDatabaseController(ZLAppContext& app, ZLKeychainController& keychain, ZLKeyPairGenerator& deviceKeyGenerator,
        ZLPrompt& prompt, Options options);
    ~ZLDatabaseController();

    ZLDatabaseController(const ZLDatabaseController&) = delete;
    ZLDatabaseController& operator=(const ZLDatabaseController&) = delete;

    // Opens, keys, checks and prepares the databases; asks the first-start
    // questions and, for a broken or old app.db, whether to reset it.
    InitStatus initDatabases();
    bool isReady() const { return m_isReady; }
    const std::string& failureMessage() const { return m_failureMessage; }

    // Closes app.db and cache.db and moves them (with their -journal, -wal
    // and -shm files) aside; messages.db is kept. The caller quits after.
    bool resetDatabases();

    ZLDatabase* appDatabase() { return m_appDatabase.get(); }
    ZLDatabase* cacheDatabase() { return m_cacheDatabase.get(); }
    ZLDatabase* messagesDatabase() { return m_messagesDatabase.get(); }

    // Settings.
    std::optional<std::string> getConfigValueForKey(const std::string& key);
    bool setConfigValue(const std::string& value, const std::string& key);
    void setDefaultConfig();
    std::optional<THBytes> getDeviceConfigBLOBForKey(const std::string& key);
    std::optional<std::string> getDeviceConfigValueForKey(const std::string& key);
    bool setDeviceConfigValue(const std::string& value, const std::string& key);

    // Identities and peers.
    bool populateDeviceKey();
    // The device key pair from app.db; lists the device in the keychain.
    std::optional<DeviceIdentity> deviceIdentity();
    const std::string& deviceHashname() const { return m_deviceHashname; }
    const std::string& profileHashname() const { return m_profileHashname; }
    bool populatePeers();
    std::vector<ZLSeedPeer> peerIdentitiesWithType(std::int64_t type, const std::string& group);
    std::vector<std::string> peerGroups();
    // Seed groups made from invitation links (the "invitationSeedGroups"
    // setting, a JSON array of names): their seeds are contacted together
    // with the chosen group's, and none of them is ever chosen in its place.
    std::vector<std::string> invitationGroups();
    bool addInvitationGroup(const std::string& group);
    // peerGroups() without the invitation groups: the ones a user chooses
    // among.
    std::vector<std::string> choosablePeerGroups();
    const std::optional<std::string>& peerGroup() const { return m_peerGroup; }
    void setPeerGroup(std::optional<std::string> group) { m_peerGroup = std::move(group); }

    // The user's own profile record (the `friends` row of the profile
    // hashname), built from the account's full name and picture.
    const Profile& me() const { return m_me; }
    // The profile public key (cipher set 2a, DER) from the keychain.
    const THBytes& profilePublicKey() const;
    bool populateMyProfile();
    // Replaces the names of the own profile, stamps it modified now and
    // stores it.
    bool setMyProfile(const std::string& firstname, const std::string& lastname, const std::string& nickname);
    // Image bytes in any common format, or nothing to clear the picture.
    bool setMyThumbnail(std::optional<THByteView> imageData);

    // Chat history, one transaction per message.
    bool logChatMessage(const std::string& chatIdentifier, const std::string& participants,
        const std::string& deviceHashname, std::uint64_t timestamp, const std::string& messageText,
        const std::string& messageHTML);
    // Full-text search (FTS3 MATCH syntax), most recently logged first. The
    // log is appended in time order, so row order is time order, and FTS3
    // walks it without reading every match's content.
    std::vector<ChatHistoryEntry> searchChatHistory(const std::string& match, int limit = 100);
    // The latest logged messages, most recent first.
    std::vector<ChatHistoryEntry> recentChatHistory(int limit = 500);

    // Forgets every friend but the user's own profile record, and every
    // device, in one transaction (the debug window's maintenance action;
    // the application quits after it).
    bool deleteAllFriends();
    // The last `limit` messages logged for one chat (its full identifier),
    // oldest first: what a reopened chat shows before its new messages.
    std::vector<ChatHistoryEntry> chatHistoryForIdentifier(const std::string& chatIdentifier, int limit = 50);

    std::optional<std::filesystem::path> applicationDataPath() { return m_folder.applicationDataPath(); }
    std::optional<std::filesystem::path> attachmentPathForIdentifier(std::string_view identifier);

    // Class utilities.
    // n letters drawn uniformly from "a".."y" (never "z").
    static std::string generateRandomString(std::size_t length, THRandomSource& random);
    // n random bytes as 2n lowercase hex digits.
    static std::string generateRandomHexString(std::size_t length, THRandomSource& random);
    // MurmurHash3 x86 32-bit, seed 0, over the first L bytes of the UTF-8
    // text where L is its length in UTF-16 code units; little-endian hex.
    static std::string murmurHash(std::string_view text);
    static std::uint32_t murmurHash3(const std::uint8_t* data, std::size_t length, std::uint32_t seed);

private:
    enum class SchemaCheck
    {
        Current,
        Broken,
        Failed,
    };

    InitStatus fail(std::string message);
    InitStatus brokenDatabase();
    std::unique_ptr<ZLDatabase> openKeyed(const std::filesystem::path& path, std::string_view name);
    SchemaCheck checkAppSchema();
    // Brings messages.db to the current version in place.
    bool migrateMessagesDatabase();
    std::unique_ptr<ZLDatabase> openExpendable(
        const std::filesystem::path& path, std::string_view name, std::string_view method);
    bool prepareAppTables();
    bool loadMyProfile();
    bool saveMyProfile();
    void checkDeviceAssignments();
    void choosePeerGroup();
    bool askYesNo(const std::string& message, const std::string& informativeText);

    ZLAppContext& m_app;
    ZLKeychainController& m_keychain;
    ZLKeyPairGenerator& m_deviceKeyGenerator;
    ZLPrompt& m_prompt;
    Options m_options;
    ZLDataFolder m_folder;
    ZLEventSource m_events;

    std::unique_ptr<ZLDatabase> m_appDatabase;
    std::unique_ptr<ZLDatabase> m_cacheDatabase;
    std::unique_ptr<ZLDatabase> m_messagesDatabase;
    bool m_isReady = false;
    std::string m_failureMessage;

    std::string m_profileHashname;
    std::string m_deviceHashname;
    std::optional<std::string> m_peerGroup;
    Profile m_me;

    std::map<std::string, std::string> m_configCache;
};
