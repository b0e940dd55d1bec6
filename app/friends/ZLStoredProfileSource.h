#pragma once

#include "protocol/ZLTHTPProfileSource.h"

class ZLDatabaseController;
class ZLKeychainController;

// What the THTP server publishes about the user, read from the stored own
// profile record and the keychain at each request, so a profile change is
// served at once.
class ZLStoredProfileSource : public ZLTHTPProfileSource
{
public:
    ZLStoredProfileSource(ZLDatabaseController& database, ZLKeychainController& keychain);

    // {"profile": {"firstname", "lastname", "nickname"}, "modified":
    // lastModified, "devices": the profile's device hashnames}.
    nlohmann::json sharedProfile() override;
    THBytes profilePublicKey() override;
    THBytes thumbnail() override;

private:
    ZLDatabaseController& m_database;
    ZLKeychainController& m_keychain;
};
