#include "ZLStoredProfileSource.h"

#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"

#include <algorithm>

ZLStoredProfileSource::ZLStoredProfileSource(ZLDatabaseController& database, ZLKeychainController& keychain)
    : m_database(database)
    , m_keychain(keychain)
{
}

nlohmann::json ZLStoredProfileSource::sharedProfile()
{
    const auto& me = m_database.me();
    // The keychain lists every device of the profile; this one is listed
    // once the device identity was loaded, and is named even before that.
    std::vector<std::string> devices = m_keychain.devices();
    const std::string& own = m_database.deviceHashname();
    if (!own.empty() && std::find(devices.begin(), devices.end(), own) == devices.end()) {
        devices.push_back(own);
    }
    return {
        { "profile", { { "firstname", me.firstname }, { "lastname", me.lastname }, { "nickname", me.nickname } } },
        { "modified", me.lastModified },
        { "devices", devices },
    };
}

THBytes ZLStoredProfileSource::profilePublicKey()
{
    return m_database.profilePublicKey();
}

THBytes ZLStoredProfileSource::thumbnail()
{
    return m_database.me().thumbnail;
}
