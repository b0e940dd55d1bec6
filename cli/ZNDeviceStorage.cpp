/*
 * Builds the objects the encrypted databases depend on in the constructor and leaves the databases
 * themselves alone until open(). That call points a database controller at the data folder,
 * initialises it, reads the device identity from it and turns the stored DER keys into a cipher
 * set. A failed step returns null with a text in `error`.
 */
#include "ZNDeviceStorage.h"

#include "THNodeContext.h"
#include "cipher/THCipherSet2a.h"
#include "events/ZLAppContext.h"
#include "storage/ZLDatabaseController.h"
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

} // namespace

// The header must keep its member order: m_keychain is given m_app, m_secrets and m_keyGenerator,
// so those three have to be constructed first and destroyed last.
ZNDeviceStorage::ZNDeviceStorage(THNodeContext& context)
    : m_app(std::make_unique<ZLAppContext>(context))
    , m_secrets(std::make_unique<ZLLibsecretStore>())
    , m_keyGenerator(std::make_unique<ZLRSAKeyPairGenerator>(context.random()))
    , m_keychain(std::make_unique<ZLKeychainController>(*m_app, *m_secrets, *m_keyGenerator))
    , m_prompt(std::make_unique<ZNDefaultAnswerPrompt>())
{
}

// Defined here because the header only forward-declares the types its unique_ptr members delete.
ZNDeviceStorage::~ZNDeviceStorage() = default;

std::shared_ptr<THCipherSet2a> ZNDeviceStorage::open(const std::string& dataDir, std::string& error)
{
    ZLDatabaseController::Options options;
    options.dataBase = dataDir;
    options.seedsFolder = std::filesystem::path(dataDir) / "seeds";
    options.account = ZLUserAccount::current();
    m_database = std::make_unique<ZLDatabaseController>(*m_app, *m_keychain, *m_keyGenerator, *m_prompt, options);
    // Any status but Ready ends start-up, with a general text when the controller gives no
    // message.
    if (m_database->initDatabases() != ZLDatabaseController::InitStatus::Ready) {
        error = m_database->failureMessage().empty() ? "the data folder's databases cannot be used"
                                                     : m_database->failureMessage();
        return nullptr;
    }
    auto device = m_database->deviceIdentity();
    if (!device) {
        error = "no device identity in the databases";
        return nullptr;
    }
    auto keys = THCipherSet2a::initWithPublicKey(device->publicKeyDer, device->privateKeyDer);
    if (!keys) {
        error = "the stored device key does not load";
        return nullptr;
    }
    return keys;
}
