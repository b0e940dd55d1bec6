// The keychain identity store against a real Secret Service. These tests run
// only through run-with-keyring.sh (see tests/CMakeLists.txt), which gives
// each one a private bus and a fresh gnome-keyring (ctest starts one per
// test: a test that locks the keyring cannot unlock it without a prompt, so
// the tests do not share one); run directly they skip, so they never touch
// the user's own keyring.

#include "storage/ZLKeychainController.h"

#include "app/ZLStorageTestSupport.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLIdentityDocument.h"
#include "storage/ZLLibsecretStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

using namespace ZLTest;

namespace {

// Owned strings at namespace level, because itemLabels() hands their characters to GLib, which
// needs them null-terminated and alive as long as its table.
const std::string service(ZLKeychainController::keychainService);
const std::string account(ZLKeychainController::keychainAccount);

// An unset variable becomes an empty string, which matches neither "keyring" nor "none", so every
// test here skips. Building a std::string from the null pointer would be undefined.
std::string keyringMode()
{
    const char* mode = std::getenv("ZOLAN_KEYRING_MODE");
    return mode ? mode : "";
}

// A macro and not a function, because GTEST_SKIP returns from the function it is expanded in;
// inside a helper it would leave only the helper. It has to come first in a test, before anything
// reaches the keyring.
#define REQUIRE_KEYRING()                                                                                              \
    if (keyringMode() != "keyring") {                                                                                  \
        GTEST_SKIP() << "needs run-with-keyring.sh";                                                                   \
    }

// Counts the calls made to the real store.
class CountingStore : public ZLSecretStore
{
public:
    Result fetch(const std::string& s, const std::string& a) override
    {
        // Counted before forwarding, so an attempt that fails counts too. A count of zero saves
        // therefore means that no write was even tried.
        ++fetches;
        return real.fetch(s, a);
    }
    Result save(const std::string& s, const std::string& a, const std::string& l, const std::string& secret) override
    {
        ++saves;
        return real.save(s, a, l, secret);
    }
    Result remove(const std::string& s, const std::string& a) override { return real.remove(s, a); }

    // Public so that a test can read or write the item directly without changing the counts.
    ZLLibsecretStore real;
    int fetches = 0;
    int saves = 0;
};

// What the Secret Service holds under our attributes, read with libsecret
// directly: labels of every matching item.
std::vector<std::string> itemLabels()
{
    std::vector<std::string> labels;
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    if (!secretService) {
        // The list is empty when no service answers as well as when no item matches.
        return labels;
    }
    // Created without destroy functions, so the table only borrows its keys and values. The casts
    // are there because GLib takes non-const pointers.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    // SECRET_SEARCH_ALL returns every match and not just the first; without it a duplicate item
    // would go unnoticed. No unlock flag is passed, so a locked keyring raises no prompt, and its
    // items are still listed.
    GList* items = secret_service_search_sync(secretService, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    for (GList* entry = items; entry; entry = entry->next) {
        gchar* label = secret_item_get_label(static_cast<SecretItem*>(entry->data));
        labels.emplace_back(label ? label : "");
        g_free(label);
    }
    // Releases the list together with the reference held on each item.
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(secretService);
    return labels;
}

bool lockDefaultCollection()
{
    SecretService* secretService = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
    if (!secretService) {
        return false;
    }
    SecretCollection* collection = secret_collection_for_alias_sync(
        secretService, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    bool locked = false;
    if (collection) {
        // The list holds the bare pointer without a reference of its own, so g_list_free releases
        // only the node and the collection is unreferenced separately.
        GList* objects = g_list_append(nullptr, collection);
        // The call returns how many objects were locked. One was passed, so anything but 1,
        // including -1 on error, counts as failure.
        locked = secret_service_lock_sync(secretService, objects, nullptr, nullptr, nullptr) == 1;
        g_list_free(objects);
        g_object_unref(collection);
    }
    g_object_unref(secretService);
    return locked;
}

// One start of the application: fresh memory over the keyring that all instances in a test share.
// The controller is declared last because it is built from the three members before it; this order
// also destroys it first.
struct Keychain
{
    App app;
    CountingStore store;
    FixtureKeyGenerator keys;
    ZLKeychainController controller { app.app, store, keys };
};

TEST(ZLKeychainController, FirstStartWritesANewLabelledIdentityThatASecondStartReadsBack)
{
    REQUIRE_KEYRING();
    std::string passphrase;
    THBytes publicKey;
    {
        Keychain first;
        ASSERT_TRUE(first.controller.loadIdentity()) << first.controller.failureMessage();
        // A missing item is logged as a load error although the start succeeds by creating a new
        // identity.
        EXPECT_TRUE(first.app.logged("Error - ZLKeychainController :: loadIdentity -- keychain load error:"));
        passphrase = first.controller.databasePassphrase();
        publicKey = first.controller.publicKey();
        ASSERT_EQ(passphrase.size(), 64u);
        // The allowed letters run from a to y; a z in the passphrase would fail here.
        EXPECT_EQ(passphrase.find_first_not_of("abcdefghijklmnopqrstuvwxy"), std::string::npos);
        EXPECT_EQ(publicKey, fixtureKeyPair("A")->publicKeyDer);
        EXPECT_TRUE(first.controller.devices().empty());
        EXPECT_EQ(itemLabels(), std::vector<std::string> { "Zolan Messenger Identity" });
        // Changes the identity after its first save, so the second start has to read the updated
        // item.
        ASSERT_TRUE(first.controller.addDevice(std::string(64, 'b')));
        // The passphrase never reaches the log.
        EXPECT_FALSE(first.app.logged(passphrase));
    }
    Keychain second;
    ASSERT_TRUE(second.controller.loadIdentity()) << second.controller.failureMessage();
    // The generator gave the first start fixture key A and could give it again, so equal keys
    // alone would prove nothing. Zero calls show that the keys were read from the item.
    EXPECT_EQ(second.keys.calls, 0);
    EXPECT_EQ(second.controller.databasePassphrase(), passphrase);
    EXPECT_EQ(second.controller.publicKey(), publicKey);
    EXPECT_EQ(second.controller.privateKey(), fixtureKeyPair("A")->privateKeyDer);
    EXPECT_EQ(second.controller.devices(), std::vector<std::string> { std::string(64, 'b') });
}

TEST(ZLKeychainController, AddingAKnownDeviceKeepsTheListButRewritesTheSingleItem)
{
    REQUIRE_KEYRING();
    Keychain keychain;
    ASSERT_TRUE(keychain.controller.loadIdentity());
    const std::string a(64, 'a');
    const std::string c(64, 'c');
    ASSERT_TRUE(keychain.controller.addDevice(a));
    ASSERT_TRUE(keychain.controller.addDevice(c));
    // Taken after the setup, so the check below measures the repeated add alone, however many
    // writes came before it.
    const int saves = keychain.store.saves;
    ASSERT_TRUE(keychain.controller.addDevice(a));
    EXPECT_EQ(keychain.store.saves, saves + 1);
    // The known device keeps its place: a, c, then a again still gives a, c.
    EXPECT_EQ(keychain.controller.devices(), (std::vector<std::string> { a, c }));
    // Saving replaced the item: still exactly one.
    EXPECT_EQ(itemLabels().size(), 1u);
    // Reads the item itself, since the controller's list only shows what is in memory.
    auto stored = keychain.store.real.fetch(service, account);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(ZLIdentityDocument::decode(*stored.secret)->devices, (std::vector<std::string> { a, c }));
}

TEST(ZLKeychainController, EmptyItemIsTreatedAsMissing)
{
    REQUIRE_KEYRING();
    ZLLibsecretStore store;
    // Puts an item with the right attributes but no content in place before the controller starts.
    ASSERT_TRUE(store.save(service, account, "Zolan Messenger Identity", "").ok());
    Keychain keychain;
    ASSERT_TRUE(keychain.controller.loadIdentity()) << keychain.controller.failureMessage();
    // One generated key pair shows that the start was handled as a first one. The single item
    // below shows that the empty one was replaced, not joined by a second.
    EXPECT_EQ(keychain.keys.calls, 1);
    EXPECT_EQ(itemLabels().size(), 1u);
    auto stored = store.fetch(service, account);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(ZLIdentityDocument::decode(*stored.secret)->databasePassphrase, keychain.controller.databasePassphrase());
}

TEST(ZLKeychainController, CorruptItemStopsStartUpAndIsLeftAsItIs)
{
    REQUIRE_KEYRING();
    ZLLibsecretStore store;
    // Parses as JSON, but the passphrase is a number and there are no keys, so decoding has to
    // fail on the content and not on the syntax.
    const std::string corrupt = "{\"format\":\"Zolan Messenger Identity\",\"version\":1,\"databasePassphrase\":7}";
    ASSERT_TRUE(store.save(service, account, "Zolan Messenger Identity", corrupt).ok());
    Keychain keychain;
    EXPECT_FALSE(keychain.controller.loadIdentity());
    EXPECT_FALSE(keychain.controller.isLoaded());
    EXPECT_NE(keychain.controller.failureMessage().find("damaged"), std::string::npos);
    // A new identity here would overwrite the item, and with it a passphrase that existing
    // databases may still need. Hence neither a key nor a save is allowed.
    EXPECT_EQ(keychain.keys.calls, 0);
    EXPECT_EQ(keychain.store.saves, 0);
    EXPECT_EQ(store.fetch(service, account).secret, corrupt);
}

TEST(ZLKeychainController, LockedKeyringFailsFastWithoutPromptingOrWriting)
{
    REQUIRE_KEYRING();
    std::string stored;
    {
        // Creates the item while the keyring is still open; the scope ends this first start before
        // the keyring is locked.
        Keychain first;
        ASSERT_TRUE(first.controller.loadIdentity());
        stored = *first.store.real.fetch(service, account).secret;
    }
    ASSERT_TRUE(lockDefaultCollection());

    Keychain keychain;
    EXPECT_FALSE(keychain.controller.loadIdentity());
    EXPECT_NE(keychain.controller.failureMessage().find("locked"), std::string::npos)
        << keychain.controller.failureMessage();
    EXPECT_EQ(keychain.keys.calls, 0);
    EXPECT_EQ(keychain.store.saves, 0);
    // Saving into the locked keyring is refused the same way.
    auto save = keychain.store.real.save(service, account, "Zolan Messenger Identity", "x");
    EXPECT_EQ(save.status, ZLSecretStore::Status::Locked);
    // Labels can be read while the keyring is locked, so this count shows that the refused save
    // added nothing.
    EXPECT_EQ(itemLabels().size(), 1u);
    (void)stored;
}

TEST(ZLKeychainController, LockedKeyringWithoutItemIsNotTakenForAFirstStart)
{
    REQUIRE_KEYRING();
    // Locked before any identity exists. Finding nothing readable in a locked keyring does not
    // prove that nothing is there, so the start must fail instead of generating keys.
    ASSERT_TRUE(lockDefaultCollection());
    Keychain keychain;
    EXPECT_FALSE(keychain.controller.loadIdentity());
    EXPECT_EQ(keychain.keys.calls, 0);
    EXPECT_NE(keychain.controller.failureMessage().find("locked"), std::string::npos);
}

TEST(ZLKeychainController, DeleteRemovesTheItemAndKeepsMemory)
{
    REQUIRE_KEYRING();
    Keychain keychain;
    ASSERT_TRUE(keychain.controller.loadIdentity());
    const std::string passphrase = keychain.controller.databasePassphrase();
    ASSERT_TRUE(keychain.controller.deleteIdentity());
    EXPECT_TRUE(itemLabels().empty());
    // Only the stored item goes; the running controller keeps the passphrase it loaded.
    EXPECT_EQ(keychain.controller.databasePassphrase(), passphrase);
    // Deleting what is not there is no error.
    EXPECT_TRUE(keychain.controller.deleteIdentity());
}

// The whole start-up on the real keychain, checked from outside with the
// sqlcipher shell and the passphrase as the Secret Service holds it.
TEST(ZLKeychainController, DatabasesOpenOnlyWithThePassphraseInTheItem)
{
    REQUIRE_KEYRING();
    TempDir temp;
    App app;
    ZLLibsecretStore store;
    FixtureKeyGenerator keys;
    ScriptedPrompt prompt;
    ZLKeychainController keychain(app.app, store, keys);
    ZLDatabaseController::Options options { temp.path(), temp.path() / "seeds", ZLUserAccount { "ada", "Ada", {} }, {},
        {} };
    {
        // The scope destroys the controller before another program opens its files.
        ZLDatabaseController db(app.app, keychain, keys, prompt, options);
        ASSERT_EQ(db.initDatabases(), ZLDatabaseController::InitStatus::Ready) << db.failureMessage();
        // "zebra" is a marker that is searched for later in the raw files and in the log.
        ASSERT_TRUE(db.logChatMessage("0a1b2c3d", "p", "d", 1, "zebra crossing at noon", "<p>zebra</p>"));
    }
    auto item = store.fetch(service, account);
    ASSERT_TRUE(item.ok());
    // The passphrase comes from the stored item, not from the controller, so opening the files
    // proves that the two agree.
    auto identity = ZLIdentityDocument::decode(*item.secret);
    ASSERT_TRUE(identity);
    const fs::path folder = temp.path() / "Zolan Messenger";
    for (auto file : { "app.db", "cache.db", "messages.db" }) {
        auto keyed = runSqlcipher(folder / file,
            "PRAGMA key = '" + identity->databasePassphrase + "';\nSELECT count(*) FROM sqlite_master;\n");
        EXPECT_EQ(keyed.exitCode, 0) << file << ": " << keyed.output;
        auto unkeyed = runSqlcipher(folder / file, "SELECT count(*) FROM sqlite_master;\n");
        EXPECT_NE(unkeyed.exitCode, 0) << file;
        // Looks at the raw bytes, where readable message text would mean the content was not
        // encrypted.
        EXPECT_EQ(readFile(folder / file).find("zebra"), std::string::npos) << file;
    }
    EXPECT_FALSE(app.logged(identity->databasePassphrase));
    EXPECT_FALSE(app.logged("zebra"));
}

// Run by the test command on a bus with no Secret Service.
TEST(NoSecretService, StartUpStopsWithAClearMessageAndGeneratesNothing)
{
    // Needs the mode opposite to the other tests: a bus on which nothing answers as Secret
    // Service.
    if (keyringMode() != "none") {
        GTEST_SKIP() << "needs run-with-keyring.sh --no-secret-service";
    }
    Keychain keychain;
    EXPECT_FALSE(keychain.controller.loadIdentity());
    EXPECT_NE(keychain.controller.failureMessage().find("no Secret Service"), std::string::npos)
        << keychain.controller.failureMessage();
    EXPECT_EQ(keychain.keys.calls, 0);
    EXPECT_EQ(keychain.store.saves, 0);

    TempDir temp;
    ScriptedPrompt prompt;
    ZLDatabaseController::Options options { temp.path(), temp.path() / "seeds", ZLUserAccount {}, {}, {} };
    // Uses the same controller whose load has just failed, so the database start-up must stop for
    // the same reason and pass on its message.
    ZLDatabaseController db(keychain.app.app, keychain.controller, keychain.keys, prompt, options);
    EXPECT_EQ(db.initDatabases(), ZLDatabaseController::InitStatus::Failed);
    EXPECT_NE(db.failureMessage().find("no Secret Service"), std::string::npos);
    // No folder, no database was made with a passphrase nobody stored.
    EXPECT_FALSE(fs::exists(temp.path() / "Zolan Messenger"));
}

} // namespace
