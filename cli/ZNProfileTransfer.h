#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class THNodeContext;
class ZLSecretStore;
class ZNPassphrase;
struct ZNArguments;

// profile-export and profile-import: move the profile identity (key pair
// and device list) of one device's keychain to a device never started, so
// one person can have several devices under one profile hashname. The
// passphrase is asked for only once nothing else stands in the way.
class ZNProfileTransfer
{
public:
    using PassphraseSource = std::function<std::optional<ZNPassphrase>(std::string& error)>;

    // `logEvents`: the keychain's own event lines on the log (--verbose).
    ZNProfileTransfer(THNodeContext& context, ZLSecretStore& store, PassphraseSource passphrase, bool logEvents);
    ~ZNProfileTransfer();

    // Both give the profile hashname, or nothing with `error` a sentence for
    // the user; a failed import leaves the keychain as it was.
    std::optional<std::string> exportProfile(const ZNArguments& arguments, std::string& error);
    std::optional<std::string> importProfile(const ZNArguments& arguments, std::string& error);

private:
    std::vector<std::string> loggedEventTypes() const;

    THNodeContext& m_context;
    ZLSecretStore& m_store;
    PassphraseSource m_passphrase;
    bool m_logEvents;
};
