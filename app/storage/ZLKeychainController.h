#pragma once

#include "ZLIdentityDocument.h"
#include "events/ZLEventSource.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ZLAppContext;
class ZLKeyPairGenerator;
class ZLSecretStore;

// Keeps the user's long-lived secrets in one keychain item (see
// ZLIdentityDocument for its content): the database passphrase, the profile
// key pair and the list of this profile's devices.
//
// Only a missing or empty item makes a new identity. Every other failure
// (no Secret Service, a locked keyring, an item that does not decode) stops
// start-up with `failureMessage()` and writes nothing, so an identity that
// is merely unreachable today is never replaced by a new one.
class ZLKeychainController
{
public:
    static constexpr std::string_view keychainService = "Zolan Messenger";
    static constexpr std::string_view keychainAccount = "Zolan Messenger";
    static constexpr std::string_view keychainLabel = "Zolan Messenger Identity";

    ZLKeychainController(ZLAppContext& app, ZLSecretStore& store, ZLKeyPairGenerator& keyGenerator);

    // Reads the item, or makes and stores a new identity when there is none.
    // False when start-up must stop; nothing has been overwritten then. A
    // new identity that could not be stored counts as a failure: its
    // passphrase must never key a database.
    bool loadIdentity();
    bool isLoaded() const { return m_identity.has_value(); }
    const std::string& failureMessage() const { return m_failureMessage; }

    // Reads the item and never makes one, for reading the identity out (a
    // profile export), where a new identity would be wrong. False (with
    // `failureMessage()`) when there is none or it cannot be read.
    bool readIdentity();
    // Stores a profile brought from another device of the same person (see
    // ZLProfileExport): its key pair and device list, with a new database
    // passphrase for this device's own databases. Refused when an item
    // exists, or when the store cannot say that none does: an identity is
    // never replaced this way.
    bool importIdentity(const ZLIdentityDocument& profile);
    // Makes a new profile key pair and passphrase and stores them.
    bool generateIdentity();
    // Replaces the item with the identity in memory, in one step.
    bool saveIdentity();
    // Adds the device hashname unless listed, then saves in any case.
    bool addDevice(const std::string& hashname);
    // Removes the item; the identity in memory stays.
    bool deleteIdentity();

    // Valid once loaded; empty before.
    const std::string& databasePassphrase() const;
    const THBytes& publicKey() const;
    const THBytes& privateKey() const;
    const std::vector<std::string>& devices() const;

private:
    enum class Fetched
    {
        Loaded,
        // No item, or an empty one: nothing is lost by making one.
        Missing,
        Failed,
    };
    Fetched fetchIdentity(std::string_view method);
    bool fail(std::string message);

    ZLAppContext& m_app;
    ZLSecretStore& m_store;
    ZLKeyPairGenerator& m_keyGenerator;
    ZLEventSource m_events;
    std::optional<ZLIdentityDocument> m_identity;
    std::string m_failureMessage;
};
