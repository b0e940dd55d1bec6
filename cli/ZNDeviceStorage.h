#pragma once

#include <memory>
#include <string>

class THCipherSet2a;
class THNodeContext;
class ZLAppContext;
class ZLDatabaseController;
class ZLKeychainController;
class ZLLibsecretStore;
class ZLPrompt;
class ZLRSAKeyPairGenerator;

// The application's storage for a headless node: the encrypted databases in
// DIR/"Zolan Messenger" keyed from the keychain item, and the device
// identity kept there. Nothing here can ask a person: every question is
// answered with its default (Cancel for the broken-database alert), so a
// problem stops start-up instead of changing files.
class ZNDeviceStorage
{
public:
    explicit ZNDeviceStorage(THNodeContext& context);
    ~ZNDeviceStorage();

    ZNDeviceStorage(const ZNDeviceStorage&) = delete;
    ZNDeviceStorage& operator=(const ZNDeviceStorage&) = delete;

    // Opens (or on first use creates) the storage under `dataDir` and
    // returns the device's key pair; nothing with `error` set otherwise.
    std::shared_ptr<THCipherSet2a> open(const std::string& dataDir, std::string& error);

private:
    std::unique_ptr<ZLAppContext> m_app;
    std::unique_ptr<ZLLibsecretStore> m_secrets;
    std::unique_ptr<ZLRSAKeyPairGenerator> m_keyGenerator;
    std::unique_ptr<ZLKeychainController> m_keychain;
    std::unique_ptr<ZLPrompt> m_prompt;
    std::unique_ptr<ZLDatabaseController> m_database;
};
