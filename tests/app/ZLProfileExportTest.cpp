/*
 * Checks how an identity moves between machines in a file sealed with a passphrase. Profiles are
 * exported and imported again, then files are altered from outside, or sealed here directly with
 * libsodium around chosen contents, to see each fault refused with a fitting message. Imported
 * profiles then go into a keychain controller, which must never replace an existing item, and two
 * simulated machines start their databases on one shared profile. Key pairs come from named
 * fixtures, so tests can tell exactly which pair ended up where.
 */
#include "storage/ZLProfileExport.h"

#include "THBase64.h"
#include "ZLStorageTestSupport.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLIdentityDocument.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLUserAccount.h"
#include "telehash/CryptoTestRandom.h"
#include "telehash/THFixtureKeys.h"

#include <gtest/gtest.h>
#include <sodium.h>

using namespace ZLTest;
using json = nlohmann::json;

namespace {

// The key under which the memory store holds the identity; tests read the raw item through it to
// see what was really written.
const std::string itemKey = "Zolan Messenger/Zolan Messenger";
const std::string kPassphrase = "correct horse battery staple";
// A string of 64 lowercase characters like this passes as a hashname, while 64 capital letters are
// refused further down.
const std::string kDeviceA(64, 'a');
const std::string kDeviceB(64, 'b');

ZLKeyPair fixturePair(const std::string& name)
{
    auto key = RSA::fromPrivateKey(fixturePrivateKey2a(name));
    // A fixture that cannot be loaded yields empty keys instead of ending the run, so a test that
    // depends on them should check first, as the round trip does.
    return key ? ZLKeyPair { key->publicKeyDer(), key->privateKeyDer() } : ZLKeyPair {};
}

ZLIdentityDocument profileOf(const std::string& keyName, std::vector<std::string> devices = { kDeviceA, kDeviceB })
{
    ZLKeyPair pair = fixturePair(keyName);
    ZLIdentityDocument profile;
    // An easily found marker: the round trip searches the exported file for it and expects the
    // imported document to have none.
    profile.databasePassphrase = std::string(64, 'q');
    profile.publicKey = pair.publicKeyDer;
    profile.privateKey = pair.privateKeyDer;
    profile.devices = std::move(devices);
    return profile;
}

// Files sealed with the least work libsodium allows, so the many cases
// below stay fast; the real limits are exercised once.
std::string exportFast(const ZLIdentityDocument& profile, const std::string& passphrase = kPassphrase)
{
    CryptoTestRandom random(7);
    std::string error;
    auto file = ZLProfileExport::exportProfile(profile, passphrase, random, &error, ZLProfileExport::minimumLimits());
    EXPECT_TRUE(file) << error;
    // A failed export has already been recorded by the line above; the empty string only lets the
    // helper return.
    return file.value_or("");
}

// A well-formed file around arbitrary contents, sealed as the exporter
// would: for contents the exporter itself would never write.
std::string sealContents(const std::string& contents, const std::string& passphrase = kPassphrase)
{
    auto limits = ZLProfileExport::minimumLimits();
    // Salt and nonce are constant, so the result depends on contents and passphrase alone. The
    // importer reads both from the file and needs no knowledge of these values.
    THBytes salt(crypto_pwhash_SALTBYTES, 0x11);
    THBytes nonce(crypto_secretbox_NONCEBYTES, 0x22);
    unsigned char key[crypto_secretbox_KEYBYTES];
    EXPECT_EQ(crypto_pwhash(key, sizeof key, passphrase.data(), passphrase.size(), salt.data(), limits.opslimit,
                  limits.memlimit, crypto_pwhash_ALG_ARGON2ID13),
        0);
    // The box is longer than its contents by the 16-byte tag, which crypto_secretbox_easy puts in
    // front: 100 bytes of contents make a box of 116.
    THBytes box(contents.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(
        box.data(), reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), nonce.data(), key);
    // The work limits travel with the file, because the importer can derive the same key only with
    // the same limits. The members here must stay in step with what the importer expects.
    json file = { { "format", "Zolan Messenger Profile" }, { "version", 1 }, { "kdf", "argon2id" },
        { "opslimit", limits.opslimit }, { "memlimit", limits.memlimit }, { "salt", base64Encode(salt) },
        { "nonce", base64Encode(nonce) }, { "box", base64Encode(box) } };
    return file.dump();
}

std::optional<ZLIdentityDocument> importFast(
    const std::string& file, std::string& error, const std::string& passphrase = kPassphrase)
{
    // No limits are passed, so the default ceiling applies. The work actually done follows the
    // limits in the file, which is why files sealed with the minimum open quickly.
    return ZLProfileExport::importProfile(file, passphrase, &error);
}

TEST(ZLProfileExport, RoundTripCarriesKeysAndDevicesButNeverTheDatabasePassphrase)
{
    ZLIdentityDocument profile = profileOf("A");
    ASSERT_FALSE(profile.publicKey.empty()) << "fixture keys missing";
    CryptoTestRandom random(1);
    std::string error;
    // The limits a real export uses.
    auto file = ZLProfileExport::exportProfile(profile, kPassphrase, random, &error);
    ASSERT_TRUE(file) << error;

    json parsed = json::parse(*file);
    EXPECT_EQ(parsed["format"], "Zolan Messenger Profile");
    EXPECT_EQ(parsed["version"], 1);
    EXPECT_EQ(parsed["kdf"], "argon2id");
    EXPECT_EQ(parsed["opslimit"], crypto_pwhash_OPSLIMIT_INTERACTIVE);
    EXPECT_EQ(parsed["memlimit"], crypto_pwhash_MEMLIMIT_INTERACTIVE);
    EXPECT_EQ(base64Decode(parsed["salt"].get<std::string>())->size(), crypto_pwhash_SALTBYTES);
    EXPECT_EQ(base64Decode(parsed["nonce"].get<std::string>())->size(), crypto_secretbox_NONCEBYTES);
    // Each secret is searched for in the form it would have in plain JSON, hence the Base64 for
    // the private key. A match would mean it stands outside the sealed box.
    for (const std::string& secret : { profile.databasePassphrase, base64Encode(profile.privateKey), kDeviceA }) {
        EXPECT_EQ(file->find(secret), std::string::npos);
    }

    auto imported = ZLProfileExport::importProfile(*file, kPassphrase, &error);
    ASSERT_TRUE(imported) << error;
    EXPECT_EQ(imported->publicKey, profile.publicKey);
    EXPECT_EQ(imported->privateKey, profile.privateKey);
    EXPECT_EQ(imported->devices, profile.devices);
    EXPECT_TRUE(imported->databasePassphrase.empty());

    // The box keeps nothing of the passphrase: a fresh salt and nonce each time.
    auto again = ZLProfileExport::exportProfile(profile, kPassphrase, random, &error);
    ASSERT_TRUE(again);
    EXPECT_NE(json::parse(*again)["salt"], parsed["salt"]);
    EXPECT_NE(json::parse(*again)["box"], parsed["box"]);
}

TEST(ZLProfileExport, WrongOrEmptyPassphraseIsRefusedClearly)
{
    std::string file = exportFast(profileOf("A"));
    std::string error;
    // Near misses: the last letter missing, a space added, the first letter in upper case. The
    // passphrase is thus neither trimmed nor folded in case. One message covers a wrong passphrase
    // and a damaged file, since a failed tag check cannot tell them apart.
    for (const std::string& passphrase : { std::string("correct horse battery stapl"), kPassphrase + " ",
             std::string("Correct horse battery staple") }) {
        EXPECT_FALSE(importFast(file, error, passphrase)) << passphrase;
        EXPECT_EQ(error, "The passphrase is wrong, or the profile file is damaged.");
    }
    EXPECT_FALSE(importFast(file, error, ""));
    EXPECT_NE(error.find("empty passphrase"), std::string::npos) << error;

    CryptoTestRandom random(1);
    EXPECT_FALSE(ZLProfileExport::exportProfile(profileOf("A"), "", random, &error));
    EXPECT_NE(error.find("empty passphrase"), std::string::npos) << error;
}

// A null value removes the member instead of storing null, so this helper cannot produce a file
// with a literal null in it.
std::string withMember(const std::string& file, const std::string& name, const json& value)
{
    json parsed = json::parse(file);
    if (value.is_null()) {
        parsed.erase(name);
    } else {
        parsed[name] = value;
    }
    return parsed.dump();
}

// Changes one bit of the decoded bytes and encodes them again, so the member stays valid Base64 of
// the same length and only the tag check can notice. The index wraps at the size, so the member
// must not decode to nothing.
std::string flipBase64Member(const std::string& file, const std::string& name, std::size_t index)
{
    json parsed = json::parse(file);
    THBytes bytes = *base64Decode(parsed[name].get<std::string>());
    bytes[index % bytes.size()] ^= 0x01;
    parsed[name] = base64Encode(bytes);
    return parsed.dump();
}

// Damaged and hostile files: each is refused with a sentence that says what
// is wrong, before any costly work where the file is the problem.
TEST(ZLProfileExport, DamagedAndHostileFilesAreRefused)
{
    const std::string file = exportFast(profileOf("A"));
    ASSERT_FALSE(file.empty());
    const auto ceiling = ZLProfileExport::importCeiling();
    std::string padded = file;
    // The spaces go in before the last two characters, inside the object. There are kMaxFileBytes
    // of them, so the file exceeds the limit by its original length.
    padded.insert(padded.size() - 2, ZLProfileExport::kMaxFileBytes, ' ');
    json asArray = json::array({ json::parse(file) });
    THBytes shortBox = *base64Decode(json::parse(file)["box"].get<std::string>());
    // One byte less still leaves more than a tag, so this box gets past the shape check and fails
    // only when it is opened.
    shortBox.pop_back();

    struct Case
    {
        const char* what;
        std::string file;
        // A fragment that the message must contain, not the whole sentence, so wording around it
        // may change.
        const char* error;
    };
    // Rows differ in how far the importer gets. A limit above the ceiling is "more work", while 0,
    // -1, 8192.5 or text is "missing or too low". A 15-byte box cannot hold a 16-byte tag and is
    // malformed, but a box changed at byte 0 (in the tag) or byte 100 (in the contents) is well
    // formed and fails as a wrong passphrase.
    const std::vector<Case> cases = {
        { "empty", "", "not a Zolan Messenger profile" },
        { "truncated", file.substr(0, file.size() / 2), "not a Zolan Messenger profile" },
        { "an array", asArray.dump(), "not a Zolan Messenger profile" },
        { "over 64 KiB", padded, "too large" },
        { "another format", withMember(file, "format", "Zolan Messenger Identity"), "not a Zolan Messenger profile" },
        { "version 2", withMember(file, "version", 2), "version" },
        { "version as text", withMember(file, "version", "1"), "version" },
        { "scrypt", withMember(file, "kdf", "scrypt"), "key derivation this program does not know" },
        { "opslimit above the ceiling", withMember(file, "opslimit", ceiling.opslimit + 1), "more work" },
        { "memlimit above the ceiling", withMember(file, "memlimit", ceiling.memlimit * 2), "more work" },
        { "memlimit of 2^63", withMember(file, "memlimit", std::uint64_t(1) << 63), "more work" },
        { "opslimit 0", withMember(file, "opslimit", 0), "limits are missing or too low" },
        { "memlimit below the minimum", withMember(file, "memlimit", 1024), "limits are missing or too low" },
        { "negative opslimit", withMember(file, "opslimit", -1), "limits are missing or too low" },
        { "fractional memlimit", withMember(file, "memlimit", 8192.5), "limits are missing or too low" },
        { "opslimit as text", withMember(file, "opslimit", "2"), "limits are missing or too low" },
        { "no salt", withMember(file, "salt", nullptr), "malformed" },
        { "short salt", withMember(file, "salt", base64Encode(THBytes(8))), "malformed" },
        { "nonce not Base64", withMember(file, "nonce", "!!!!"), "malformed" },
        { "box shorter than its tag", withMember(file, "box", base64Encode(THBytes(15))), "malformed" },
        { "a flipped bit in the box", flipBase64Member(file, "box", 100), "passphrase is wrong" },
        { "a flipped bit in the tag", flipBase64Member(file, "box", 0), "passphrase is wrong" },
        { "a flipped bit in the salt", flipBase64Member(file, "salt", 3), "passphrase is wrong" },
        { "a flipped bit in the nonce", flipBase64Member(file, "nonce", 5), "passphrase is wrong" },
        { "a box cut short", withMember(file, "box", base64Encode(shortBox)), "passphrase is wrong" },
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(importFast(c.file, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    // Unknown members are ignored, so a later writer may add some.
    std::string error;
    EXPECT_TRUE(importFast(withMember(file, "comment", "from the laptop"), error)) << error;
}

// Contents sealed with the right passphrase are still checked: a file made
// by anything but this exporter cannot hand over a broken identity.
TEST(ZLProfileExport, SealedContentsMustBeAKeyPairAndHashnames)
{
    ZLIdentityDocument a = profileOf("A");
    // A second pair, so that one row can join two keys that are each valid but do not belong
    // together.
    ZLIdentityDocument s = profileOf("S");
    // Takes the devices as JSON instead of a list of strings, so that a row can put a number among
    // them.
    auto contents = [&](const THBytes& publicKey, const THBytes& privateKey, json devices) {
        return json {
            { "publicKey", base64Encode(publicKey) }, { "privateKey", base64Encode(privateKey) }, { "devices", devices }
        }.dump();
    };
    struct Case
    {
        const char* what;
        std::string contents;
        const char* error;
    };
    // The row with too many devices repeats a single hashname kMaxDevices + 1 times and must still
    // be refused, so the limit counts entries as they stand in the file, before repeats are
    // dropped.
    const std::vector<Case> cases = {
        { "not JSON", "{\"publicKey\":", "not a JSON object" },
        { "keys of two pairs", contents(a.publicKey, s.privateKey, json::array()), "not one RSA key pair" },
        { "no private key", json { { "publicKey", base64Encode(a.publicKey) }, { "devices", json::array() } }.dump(),
            "key pair is missing" },
        { "a truncated private key",
            contents(a.publicKey, THBytes(a.privateKey.begin(), a.privateKey.end() - 4), json::array()),
            "not one RSA key pair" },
        { "an uppercase device", contents(a.publicKey, a.privateKey, json::array({ std::string(64, 'A') })),
            "not a hashname" },
        { "a number among devices", contents(a.publicKey, a.privateKey, json::array({ 7 })), "not a hashname" },
        { "no device list",
            json { { "publicKey", base64Encode(a.publicKey) }, { "privateKey", base64Encode(a.privateKey) } }.dump(),
            "device list is missing" },
        { "too many devices",
            contents(
                a.publicKey, a.privateKey, json(std::vector<std::string>(ZLProfileExport::kMaxDevices + 1, kDeviceA))),
            "too long" },
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(importFast(sealContents(c.contents), error)) << c.what;
        // Every refusal here carries two parts: the general word "damaged" and the reason
        // particular to the row.
        EXPECT_NE(error.find("damaged"), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    // The same sealing with sound contents imports, repeated devices once.
    std::string error;
    auto imported
        = importFast(sealContents(contents(a.publicKey, a.privateKey, json::array({ kDeviceA, kDeviceA }))), error);
    ASSERT_TRUE(imported) << error;
    EXPECT_EQ(imported->devices, std::vector<std::string> { kDeviceA });
}

// Hands out the named fixture key pairs in turn.
class NamedKeyGenerator : public ZLKeyPairGenerator
{
public:
    explicit NamedKeyGenerator(std::vector<std::string> names)
        : m_names(std::move(names))
    {
    }
    std::optional<ZLKeyPair> generateKeyPair() override
    {
        // Names are not reused: when the list runs out, generation fails. An empty list therefore
        // serves tests in which no pair should be needed.
        if (m_next >= m_names.size()) {
            return std::nullopt;
        }
        return fixturePair(m_names[m_next++]);
    }

private:
    std::vector<std::string> m_names;
    std::size_t m_next = 0;
};

TEST(ZLKeychainImport, StoresTheProfileWithAFreshPassphraseOnlyWhereThereIsNoItem)
{
    ZLIdentityDocument profile = profileOf("A");
    App app;
    MemorySecretStore store;
    NamedKeyGenerator keys({});
    ZLKeychainController keychain(app.app, store, keys);
    ASSERT_TRUE(keychain.importIdentity(profile)) << keychain.failureMessage();

    auto stored = ZLIdentityDocument::decode(store.items.at(itemKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->publicKey, profile.publicKey);
    EXPECT_EQ(stored->privateKey, profile.privateKey);
    EXPECT_EQ(stored->devices, profile.devices);
    // The imported profile's passphrase also has 64 characters, so the length proves nothing about
    // its origin; the inequality on the next line shows that a new one was made.
    EXPECT_EQ(stored->databasePassphrase.size(), 64u);
    EXPECT_NE(stored->databasePassphrase, profile.databasePassphrase);
    EXPECT_EQ(keychain.databasePassphrase(), stored->databasePassphrase);

    // A second import, of this or any profile, is refused and writes nothing.
    const std::string before = store.items.at(itemKey);
    // The number of saves is compared as well as the item, because writing the same bytes again
    // would leave the item unchanged.
    const int saves = store.saves;
    for (const auto& other : { profile, profileOf("S") }) {
        // A new controller for each attempt, so the refusal must come from the item in the store
        // and not from something the first controller remembers.
        ZLKeychainController again(app.app, store, keys);
        EXPECT_FALSE(again.importIdentity(other));
        EXPECT_NE(again.failureMessage().find("exists in the keychain already"), std::string::npos)
            << again.failureMessage();
        EXPECT_FALSE(again.isLoaded());
    }
    EXPECT_EQ(store.items.at(itemKey), before);
    EXPECT_EQ(store.saves, saves);
}

TEST(ZLKeychainImport, RefusesWhenTheStoreCannotTellOrTheKeysDoNotPair)
{
    App app;
    NamedKeyGenerator keys({});
    {
        MemorySecretStore store;
        // A locked store cannot say whether an identity exists. Importing anyway might overwrite
        // one, so nothing may be saved.
        store.fetchStatus = ZLSecretStore::Status::Locked;
        ZLKeychainController keychain(app.app, store, keys);
        EXPECT_FALSE(keychain.importIdentity(profileOf("A")));
        EXPECT_FALSE(keychain.failureMessage().empty());
        EXPECT_EQ(store.saves, 0);
    }
    {
        MemorySecretStore store;
        ZLIdentityDocument mixed = profileOf("A");
        // Both halves are sound keys of different pairs, so the import has to compare them with
        // each other and not just parse them.
        mixed.privateKey = profileOf("S").privateKey;
        ZLKeychainController keychain(app.app, store, keys);
        EXPECT_FALSE(keychain.importIdentity(mixed));
        EXPECT_EQ(store.saves, 0);
    }
}

TEST(ZLKeychainImport, ReadIdentityNeverMakesOne)
{
    App app;
    MemorySecretStore store;
    // A pair is on offer here, so the empty store at the end shows that readIdentity declines to
    // create an identity, not that it lacked a key.
    NamedKeyGenerator keys({ "A" });
    ZLKeychainController keychain(app.app, store, keys);
    EXPECT_FALSE(keychain.readIdentity());
    EXPECT_NE(keychain.failureMessage().find("no Zolan Messenger identity"), std::string::npos);
    EXPECT_TRUE(store.items.empty());
}

// One machine: its own keychain and data folder.
struct Machine
{
    explicit Machine(std::vector<std::string> keyNames, std::uint64_t seed)
        : app(seed)
        , keys(std::move(keyNames))
        , keychain(app.app, store, keys)
    {
        fs::create_directories(temp.path() / "seeds");
    }
    // A start that fails is recorded but the controller is returned all the same, so callers
    // assert on deviceIdentity() before using it.
    std::unique_ptr<ZLDatabaseController> startDatabases()
    {
        ZLDatabaseController::Options options { temp.path() / "share", temp.path() / "seeds",
            ZLUserAccount { "ada", "Ada King Lovelace", {} }, {}, {} };
        auto db = std::make_unique<ZLDatabaseController>(app.app, keychain, keys, prompt, options);
        EXPECT_EQ(db->initDatabases(), ZLDatabaseController::InitStatus::Ready) << db->failureMessage();
        return db;
    }

    TempDir temp;
    App app;
    MemorySecretStore store;
    NamedKeyGenerator keys;
    ScriptedPrompt prompt;
    // Has to stay below app, store and keys: members are initialized in the order of declaration,
    // whatever the constructor's list says, and this one is built from those three.
    ZLKeychainController keychain;
};

// The second device of a person: same profile hashname, its own device key,
// its own database passphrase, and both devices in its keychain list.
TEST(ZLKeychainImport, SecondMachineKeepsTheProfileAndMakesItsOwnDevice)
{
    // Two names, because a machine with an empty keychain needs a pair for the profile and another
    // for the device.
    Machine first({ "A", "B" }, 1);
    auto firstDb = first.startDatabases();
    ASSERT_TRUE(firstDb->deviceIdentity());
    const std::string firstDevice = firstDb->deviceHashname();

    std::string error;
    ASSERT_TRUE(first.keychain.readIdentity()) << first.keychain.failureMessage();
    // The database passphrase is left empty, since an export does not carry it. The list of
    // devices already includes the one made when the databases started.
    ZLIdentityDocument exported;
    exported.publicKey = first.keychain.publicKey();
    exported.privateKey = first.keychain.privateKey();
    exported.devices = first.keychain.devices();
    auto file = exportFast(exported);
    auto profile = importFast(file, error);
    ASSERT_TRUE(profile) << error;

    // One name is enough: the profile pair comes from the file, and only the device pair is
    // generated here.
    Machine second({ "S" }, 2);
    ASSERT_TRUE(second.keychain.importIdentity(*profile)) << second.keychain.failureMessage();
    auto secondDb = second.startDatabases();
    ASSERT_TRUE(secondDb->deviceIdentity());
    EXPECT_EQ(secondDb->profileHashname(), firstDb->profileHashname());
    EXPECT_NE(secondDb->deviceHashname(), firstDevice);
    EXPECT_NE(second.keychain.databasePassphrase(), first.keychain.databasePassphrase());
    // The order matters: the imported device keeps its place and the new one is added behind it.
    EXPECT_EQ(second.keychain.devices(), (std::vector<std::string> { firstDevice, secondDb->deviceHashname() }));
}

} // namespace

namespace {

// The fuzz corpus's valid file was sealed by a separate libsodium program
// from the format description alone: it must import, so the format stays
// what the file header says it is.
TEST(ZLProfileExport, FileSealedElsewhereFromTheFormatImports)
{
    // The path is built from the source tree, so the tree has to be present when the test runs,
    // not only when it is built.
    const auto corpus = fs::path(ZOLAN_SOURCE_DIR) / "fuzz/corpus/profile_export";
    std::string error;
    // The last argument is the most work the importer accepts. This file asks for exactly the
    // minimum limits and passes, so a value equal to the ceiling is allowed.
    auto profile = ZLProfileExport::importProfile(
        readFile(corpus / "valid-min-limits"), "fuzz passphrase", &error, ZLProfileExport::minimumLimits());
    ASSERT_TRUE(profile) << error;
    // The sealed file holds the public key of fixture "A"; replacing that fixture would also
    // require a new corpus file.
    EXPECT_EQ(profile->publicKey, fixturePair("A").publicKeyDer);
    EXPECT_EQ(profile->devices,
        (std::vector<std::string> {
            std::string(64, 'a'), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef" }));
    // A ceiling is a ceiling: interactive limits are refused under the least.
    EXPECT_FALSE(ZLProfileExport::importProfile(
        readFile(corpus / "interactive-limits"), "fuzz passphrase", &error, ZLProfileExport::minimumLimits()));
    EXPECT_NE(error.find("more work"), std::string::npos) << error;
}

} // namespace
