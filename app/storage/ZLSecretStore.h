#pragma once

#include <optional>
#include <string>

// The keychain access layer: one secret per (service, account), found,
// replaced or removed as a whole. The production store is the freedesktop
// Secret Service; the interface lets the controller's decisions be tested
// against failures a real service cannot be made to produce on demand.
class ZLSecretStore
{
public:
    enum class Status
    {
        Ok,
        // The service answered and holds no such item.
        NotFound,
        // No Secret Service on the session bus (or no session bus).
        NoService,
        // The item or the collection it would go into is locked; the store
        // never waits on an unlock prompt.
        Locked,
        Failed,
    };

    struct Result
    {
        Status status = Status::Failed;
        // A description for the user and the log; never contains the secret.
        std::string message;
        // The secret, for a successful fetch.
        std::optional<std::string> secret;

        bool ok() const { return status == Status::Ok; }
    };

    virtual ~ZLSecretStore() = default;

    virtual Result fetch(const std::string& service, const std::string& account) = 0;
    // Replaces the item in one step: there is never a moment with no item
    // or with half of one.
    virtual Result save(
        const std::string& service, const std::string& account, const std::string& label, const std::string& secret)
        = 0;
    virtual Result remove(const std::string& service, const std::string& account) = 0;
};
