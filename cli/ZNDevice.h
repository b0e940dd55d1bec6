#pragma once

#include <memory>
#include <string>

class THNodeContext;
class THSwitchDelegate;
class ZLAppContext;
class ZLController;
class ZLKeychainController;
class ZLLibsecretStore;
class ZLPrompt;
class ZLRSAKeyPairGenerator;
class ZLSeedGroupChooser;
struct ZNArguments;

// zolan-node as a device of the messenger (run --data-dir DIR): the
// application core on the encrypted databases in DIR/"Zolan Messenger",
// keyed from the keychain item, with seed groups from DIR/"Zolan
// Messenger"/seeds. Nothing here can ask a person: every question gets its
// default answer (Cancel for the broken-database alert), so a problem stops
// start-up instead of changing files, and a choice among several seed groups
// must come from --seed-group.
class ZNDevice
{
public:
    explicit ZNDevice(THNodeContext& context);
    ~ZNDevice();

    ZNDevice(const ZNDevice&) = delete;
    ZNDevice& operator=(const ZNDevice&) = delete;

    // Opens (or on first use creates) the storage and starts the switch
    // with `switchDelegate` (which forwards to the friends directory).
    // False with `error` when the device cannot run.
    bool start(const ZNArguments& arguments, std::shared_ptr<THSwitchDelegate> switchDelegate, std::string& error);

    ZLAppContext& app() { return *m_app; }
    // Valid after start() was called.
    ZLController& controller() { return *m_controller; }

private:
    std::unique_ptr<ZLAppContext> m_app;
    std::unique_ptr<ZLLibsecretStore> m_secrets;
    std::unique_ptr<ZLRSAKeyPairGenerator> m_keyGenerator;
    std::unique_ptr<ZLKeychainController> m_keychain;
    std::unique_ptr<ZLPrompt> m_prompt;
    std::unique_ptr<ZLSeedGroupChooser> m_chooser;
    std::unique_ptr<ZLController> m_controller;
};
