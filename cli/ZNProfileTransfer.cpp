/*
 * Moves a profile identity between a keychain and a passphrase-protected file. Export reads the
 * keychain, seals the identity and writes the file; import goes the other way and changes the
 * keychain only as its last step. Both run the cheap checks first, ask for the passphrase late,
 * and give the profile hashname on success. The context and the secret store are held by reference
 * and must outlive the object.
 */
#include "ZNProfileTransfer.h"

#include "THNodeContext.h"
#include "ZNArguments.h"
#include "ZNPassphrase.h"
#include "ZNPrivateFile.h"
#include "events/ZLAppContext.h"
#include "events/ZLEventNames.h"
#include "friends/ZLProfileSignature.h"
#include "storage/ZLDataFolder.h"
#include "storage/ZLKeychainController.h"
#include "storage/ZLProfileExport.h"
#include "storage/ZLRSAKeyPairGenerator.h"

#include <sodium.h>
#include <sys/stat.h>

namespace {

// A key that yields no hashname gives an empty string, which the callers still return as a value,
// distinct from nullopt.
std::string profileHashname(const THBytes& publicKey)
{
    return ZLProfileSignature::profileHashnameForPublicKey(publicKey).value_or("");
}

} // namespace

ZNProfileTransfer::ZNProfileTransfer(
    THNodeContext& context, ZLSecretStore& store, PassphraseSource passphrase, bool logEvents)
    : m_context(context)
    , m_store(store)
    , m_passphrase(std::move(passphrase))
    , m_logEvents(logEvents)
{
}

std::vector<std::string> ZNProfileTransfer::loggedEventTypes() const
{
    // Quiet by default: "keychain load error" before an import into an
    // empty keyring is expected, and the outcome is reported in one
    // sentence by the caller.
    if (m_logEvents) {
        return { std::string(ZLAllEvents) };
    }
    return {};
}

ZNProfileTransfer::~ZNProfileTransfer() = default;

std::optional<std::string> ZNProfileTransfer::exportProfile(const ZNArguments& arguments, std::string& error)
{
    // Checked early to spare the passphrase; the write refuses atomically
    // all the same should the file appear meanwhile.
    struct stat info
    {
    };
    // lstat does not follow links, so even a symbolic link with no target counts as existing.
    if (!arguments.force && ::lstat(arguments.outPath.c_str(), &info) == 0) {
        error = arguments.outPath + " exists already (use --force to replace it)";
        return std::nullopt;
    }
    ZLAppContext app(m_context, loggedEventTypes());
    ZLRSAKeyPairGenerator keyGenerator(m_context.random());
    ZLKeychainController keychain(app, m_store, keyGenerator);
    // Comes before the passphrase, so a device without a readable identity fails without asking
    // for one.
    if (!keychain.readIdentity()) {
        error = keychain.failureMessage();
        return std::nullopt;
    }
    auto passphrase = m_passphrase(error);
    // The passphrase source has been given error to fill, so it is passed on unchanged.
    if (!passphrase) {
        return std::nullopt;
    }
    ZLIdentityDocument profile;
    profile.publicKey = keychain.publicKey();
    profile.privateKey = keychain.privateKey();
    profile.devices = keychain.devices();
    auto file = ZLProfileExport::exportProfile(profile, passphrase->text(), m_context.random(), &error);
    // Clears this copy of the private key before the result is looked at, so success and failure
    // both pass through it. The public key is kept for the hashname below.
    sodium_memzero(profile.privateKey.data(), profile.privateKey.size());
    if (!file) {
        return std::nullopt;
    }
    if (!ZNPrivateFile::write(arguments.outPath, *file, arguments.force, error)) {
        return std::nullopt;
    }
    return profileHashname(profile.publicKey);
}

std::optional<std::string> ZNProfileTransfer::importProfile(const ZNArguments& arguments, std::string& error)
{
    // Databases keyed with another passphrase could never be opened with
    // the new one: only a device never started may take a profile.
    ZLDataFolder folder(arguments.dataDir);
    // The names are collected for the message: two databases "a" and "b" are listed as "a, b".
    if (auto databases = folder.existingDatabases(); !databases.empty()) {
        std::string names;
        for (const auto& name : databases) {
            names += (names.empty() ? "" : ", ") + name;
        }
        error = "the data folder " + (std::filesystem::path(arguments.dataDir) / ZLDataFolder::folderName).string()
            + " holds databases already (" + names
            + "); a profile can only be imported on a device that has never been started";
        return std::nullopt;
    }
    auto text = ZNPrivateFile::read(arguments.inPath, ZLProfileExport::kMaxFileBytes, error);
    if (!text) {
        // Relies on the wording of ZNPrivateFile::read: if "too large" changes there, the user
        // sees its general message with the byte limit instead of this one.
        if (error.find("too large") != std::string::npos) {
            error = arguments.inPath + " is too large to be a Zolan Messenger profile";
        }
        return std::nullopt;
    }
    auto passphrase = m_passphrase(error);
    if (!passphrase) {
        return std::nullopt;
    }
    auto profile = ZLProfileExport::importProfile(*text, passphrase->text(), &error);
    if (!profile) {
        // Puts the file name in front of the reason importProfile gave.
        error = arguments.inPath + ": " + error;
        return std::nullopt;
    }
    // The keychain is first touched here, after the file has been decoded, so a wrong passphrase
    // or a damaged file cannot alter it.
    ZLAppContext app(m_context, loggedEventTypes());
    ZLRSAKeyPairGenerator keyGenerator(m_context.random());
    ZLKeychainController keychain(app, m_store, keyGenerator);
    const bool imported = keychain.importIdentity(*profile);
    // Wiped before the outcome is tested, for the same reason as in the export.
    sodium_memzero(profile->privateKey.data(), profile->privateKey.size());
    if (!imported) {
        error = keychain.failureMessage();
        return std::nullopt;
    }
    return profileHashname(profile->publicKey);
}
