#include "ZNDevice.h"

#include "THNodeContext.h"
#include "ZNArguments.h"
#include "events/ZLAppContext.h"
#include "shell/ZLController.h"
#include "shell/ZLSeedGroupChooser.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLLibsecretStore.h"
#include "storage/ZLPrompt.h"
#include "storage/ZLRSAKeyPairGenerator.h"
#include "storage/ZLUserAccount.h"

namespace {

// No one to ask: take the default answer.
class ZNDefaultAnswerPrompt : public ZLPrompt
{
public:
    std::size_t ask(const ZLPromptRequest& request) override { return request.defaultButton; }
};

// No one to choose: the group comes from the command line.
class ZNSeedGroupRefusal : public ZLSeedGroupChooser
{
public:
    // Returns no choice and puts the reason in `refusal`. For groups "a" and "b" the names read
    // "a, b".
    std::optional<std::string> chooseSeedGroup(const std::vector<std::string>& groups, std::string& refusal) override
    {
        std::string names;
        for (const auto& group : groups) {
            names += (names.empty() ? "" : ", ") + group;
        }
        refusal = "several seed groups are installed (" + names + "): choose one with --seed-group NAME";
        return std::nullopt;
    }
};

} // namespace

// The keychain takes references to the app context, the secret store and the key generator, so
// those three must be initialised before it.
ZNDevice::ZNDevice(THNodeContext& context)
    : m_app(std::make_unique<ZLAppContext>(context))
    , m_secrets(std::make_unique<ZLLibsecretStore>())
    , m_keyGenerator(std::make_unique<ZLRSAKeyPairGenerator>(context.random()))
    , m_keychain(std::make_unique<ZLKeychainController>(*m_app, *m_secrets, *m_keyGenerator))
    , m_prompt(std::make_unique<ZNDefaultAnswerPrompt>())
    , m_chooser(std::make_unique<ZNSeedGroupRefusal>())
{
}

ZNDevice::~ZNDevice()
{
    // The controller stops the switch before the pieces it uses go.
    m_controller.reset();
}

bool ZNDevice::start(const ZNArguments& arguments, std::shared_ptr<THSwitchDelegate> switchDelegate, std::string& error)
{
    ZLController::Options options;
    options.database.dataBase = arguments.dataDir;
    // A headless device has no installed seed groups: its groups are the
    // files in its data folder's "seeds" folder.
    options.database.account = ZLUserAccount::current();
    // An option whose argument was not given keeps the default set by the controller's Options.
    if (!arguments.seedGroup.empty()) {
        options.seedGroup = arguments.seedGroup;
    }
    if (arguments.portGiven) {
        options.listenPort = arguments.port;
    }
    if (arguments.ipGiven) {
        std::uint32_t address = 0;
        if (!thParseIPv4(arguments.ip, address)) {
            error = "not an IPv4 address: " + arguments.ip;
            return false;
        }
        options.bindAddress = address;
        if (address != 0) {
            options.ownAddresses = { arguments.ip };
        }
    }
    options.switchDelegate = std::move(switchDelegate);
    m_controller = std::make_unique<ZLController>(*m_app, *m_keychain, *m_keyGenerator, *m_prompt, *m_chooser, options);
    if (!m_controller->start()) {
        error = m_controller->failureMessage();
        return false;
    }
    return true;
}
