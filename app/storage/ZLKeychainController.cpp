/*
 * Holds at most one identity in memory and moves it to and from the secret store as one whole
 * document. Loading, reading and importing all go through fetchIdentity, which drops the identity
 * held so far and sorts the store's answer into Loaded, Missing or Failed; they differ in what
 * they make of Missing and Loaded. New or changed identities are put into m_identity first,
 * because saveIdentity encodes what is there. Failures leave their text in m_failureMessage, and
 * the accessors give empty values while no identity is held.
 */
#include "ZLKeychainController.h"

#include "THNodeContext.h"
#include "ZLDatabaseController.h"
#include "ZLKeyPairGenerator.h"
#include "ZLSecretStore.h"
#include "crypto/RSA.h"
#include "events/ZLAppContext.h"

namespace {

// The accessors return references, so the fallback needs an object that outlives the call; a
// temporary would leave them dangling.
const ZLIdentityDocument& emptyIdentity()
{
    static const ZLIdentityDocument empty;
    return empty;
}

// The item's keys must be one RSA key pair: a damaged private key would
// otherwise surface much later as lines that never open.
bool isKeyPair(const ZLIdentityDocument& identity)
{
    // The public key is derived again from the private one and compared byte for byte, so the
    // stored public key must use the same DER encoding that publicKeyDer() produces.
    auto key = RSA::fromPrivateKey(identity.privateKey);
    return key && key->publicKeyDer() == identity.publicKey;
}

} // namespace

// The store and the key generator are kept as references and must outlive the controller.
ZLKeychainController::ZLKeychainController(ZLAppContext& app, ZLSecretStore& store, ZLKeyPairGenerator& keyGenerator)
    : m_app(app)
    , m_store(store)
    , m_keyGenerator(keyGenerator)
    , m_events(app.notificationCenter(), "ZLKeychainController", this)
{
}

// Returns false so that a bool method can record the message and end in one statement;
// fetchIdentity ignores the result and returns Failed itself.
bool ZLKeychainController::fail(std::string message)
{
    m_failureMessage = std::move(message);
    return false;
}

ZLKeychainController::Fetched ZLKeychainController::fetchIdentity(std::string_view method)
{
    // Cleared before the store is asked, so that after any failure isLoaded() is false and no
    // message from an earlier call remains.
    m_identity.reset();
    m_failureMessage.clear();

    auto fetched = m_store.fetch(std::string(keychainService), std::string(keychainAccount));
    // Tested ahead of the general failure check, since this is the status that permits making an
    // identity. No failure message is set here: whether a missing item is an error is for the
    // caller to say.
    if (fetched.status == ZLSecretStore::Status::NotFound) {
        m_events.error(method, "keychain load error: {}", fetched.message);
        return Fetched::Missing;
    }
    if (!fetched.ok()) {
        m_events.error(method, "keychain load error: {}", fetched.message);
        fail("The identity in the keychain cannot be read: " + fetched.message
            + ". Nothing was changed; Zolan Messenger cannot start without it.");
        return Fetched::Failed;
    }
    if (!fetched.secret || fetched.secret->empty()) {
        m_events.warning(method, "keychain item is empty");
        return Fetched::Missing;
    }
    std::string why;
    auto identity = ZLIdentityDocument::decode(*fetched.secret, &why);
    // Resetting a decoded identity with mismatched keys sends it down the same path as text that
    // did not decode, with `why` telling the two apart.
    if (identity && !isKeyPair(*identity)) {
        identity.reset();
        why = "its key pair is damaged";
    }
    if (!identity) {
        m_events.error(method, "keychain item cannot be decoded: {}", why);
        fail("The keychain item \"" + std::string(keychainLabel) + "\" is damaged (" + why
            + "). It was left as it is; Zolan Messenger cannot start without it.");
        return Fetched::Failed;
    }
    m_identity = std::move(identity);
    m_events.info(method, "loaded identity with {} devices", m_identity->devices.size());
    return Fetched::Loaded;
}

bool ZLKeychainController::loadIdentity()
{
    static constexpr std::string_view method = "loadIdentity";
    m_events.methodCall(method);
    switch (fetchIdentity(method)) {
    case Fetched::Loaded:
        return true;
    case Fetched::Missing:
        m_events.info(method, "generating a new identity");
        return generateIdentity();
    case Fetched::Failed:
        break;
    }
    // Reached after Failed alone; fetchIdentity has set the failure message by then.
    return false;
}

bool ZLKeychainController::readIdentity()
{
    static constexpr std::string_view method = "readIdentity";
    m_events.methodCall(method);
    switch (fetchIdentity(method)) {
    case Fetched::Loaded:
        return true;
    case Fetched::Missing:
        return fail("There is no Zolan Messenger identity in the keychain.");
    case Fetched::Failed:
        break;
    }
    return false;
}

bool ZLKeychainController::importIdentity(const ZLIdentityDocument& profile)
{
    static constexpr std::string_view method = "importIdentity:";
    m_events.methodCall(method);
    // Checked before the store is asked, so a bad profile is refused without reading the keychain.
    if (!isKeyPair(profile)) {
        m_identity.reset();
        return fail("The imported profile's keys are not one RSA key pair.");
    }
    switch (fetchIdentity(method)) {
    case Fetched::Loaded:
        // Not kept loaded: the caller must not go on as if the import had
        // happened.
        m_identity.reset();
        return fail("A Zolan Messenger identity exists in the keychain already; the profile was not imported. "
                    "A profile can only be imported on a device that has never been started.");
    case Fetched::Failed:
        return false;
    case Fetched::Missing:
        break;
    }
    ZLIdentityDocument identity;
    // Passphrase databases are local to a device, so whatever passphrase `profile` carries is
    // ignored and a fresh one is made.
    identity.databasePassphrase = ZLDatabaseController::generateRandomString(64, m_app.node().random());
    identity.publicKey = profile.publicKey;
    identity.privateKey = profile.privateKey;
    identity.devices = profile.devices;
    m_identity = std::move(identity);
    // saveIdentity works on m_identity, so the identity is put there before it is known to be
    // stored and taken out again if storing fails.
    if (!saveIdentity()) {
        m_identity.reset();
        return false;
    }
    m_events.info(method, "imported profile with {} devices", m_identity->devices.size());
    return true;
}

bool ZLKeychainController::generateIdentity()
{
    static constexpr std::string_view method = "generateIdentity";
    m_events.methodCall(method);
    auto keys = m_keyGenerator.generateKeyPair();
    if (!keys) {
        m_events.error(method, "profile key pair generation failed");
        // This method can be called directly while an identity is held; after a failure that one
        // must not pass for the new one.
        m_identity.reset();
        return fail("A new profile key pair could not be made.");
    }
    // The device list starts empty; addDevice fills it later.
    ZLIdentityDocument identity;
    identity.databasePassphrase = ZLDatabaseController::generateRandomString(64, m_app.node().random());
    identity.publicKey = std::move(keys->publicKeyDer);
    identity.privateKey = std::move(keys->privateKeyDer);
    m_identity = std::move(identity);
    if (!saveIdentity()) {
        // Unsaved, the passphrase would key databases nobody can open again.
        m_identity.reset();
        return false;
    }
    return true;
}

bool ZLKeychainController::saveIdentity()
{
    static constexpr std::string_view method = "saveIdentity";
    m_events.methodCall(method);
    if (!m_identity) {
        return fail("There is no identity to save.");
    }
    auto saved = m_store.save(
        std::string(keychainService), std::string(keychainAccount), std::string(keychainLabel), m_identity->encode());
    if (!saved.ok()) {
        m_events.error(method, "keychain save error: {}", saved.message);
        return fail("The identity could not be stored in the keychain: " + saved.message + ".");
    }
    return true;
}

// Adding a hashname twice leaves one entry but writes the item both times. The hashname must
// already be 64 lowercase hex digits, because decode refuses a whole item that lists anything
// else.
bool ZLKeychainController::addDevice(const std::string& hashname)
{
    static constexpr std::string_view method = "addDevice:";
    m_events.methodCall(method);
    if (!m_identity) {
        return fail("There is no identity to add a device to.");
    }
    auto& devices = m_identity->devices;
    if (std::find(devices.begin(), devices.end(), hashname) == devices.end()) {
        devices.push_back(hashname);
    }
    return saveIdentity();
}

bool ZLKeychainController::deleteIdentity()
{
    static constexpr std::string_view method = "deleteIdentity";
    m_events.methodCall(method);
    auto removed = m_store.remove(std::string(keychainService), std::string(keychainAccount));
    // Nothing to remove counts as success, so deleting twice is not an error.
    if (removed.status == ZLSecretStore::Status::NotFound) {
        return true;
    }
    if (!removed.ok()) {
        m_events.error(method, "keychain delete error: {}", removed.message);
        return fail("The identity could not be removed from the keychain: " + removed.message + ".");
    }
    return true;
}

// The reference points into the identity held now, or into the shared empty one. Do not keep it
// across a call that loads, imports or generates, since those replace or drop m_identity.
const std::string& ZLKeychainController::databasePassphrase() const
{
    return (m_identity ? *m_identity : emptyIdentity()).databasePassphrase;
}

const THBytes& ZLKeychainController::publicKey() const
{
    return (m_identity ? *m_identity : emptyIdentity()).publicKey;
}

const THBytes& ZLKeychainController::privateKey() const
{
    return (m_identity ? *m_identity : emptyIdentity()).privateKey;
}

// addDevice may grow this vector, which invalidates iterators and element references taken from it
// earlier.
const std::vector<std::string>& ZLKeychainController::devices() const
{
    return (m_identity ? *m_identity : emptyIdentity()).devices;
}
