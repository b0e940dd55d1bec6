#pragma once

#include "ZLSecretStore.h"

// ZLSecretStore on the freedesktop Secret Service through libsecret (any
// implementation on the session bus, e.g. gnome-keyring). Items carry the
// attributes "service" and "account" and go into the default collection.
// Locked items and collections are reported as Locked at once: nothing here
// asks the service to unlock, which could wait on a prompt forever on a
// headless session.
class ZLLibsecretStore : public ZLSecretStore
{
public:
    Result fetch(const std::string& service, const std::string& account) override;
    Result save(const std::string& service, const std::string& account, const std::string& label,
        const std::string& secret) override;
    Result remove(const std::string& service, const std::string& account) override;
};
