#pragma once

#include "THIdentity.h"

#include <memory>
#include <string>
#include <unordered_map>

// The node's identities by hashname. Entries are never removed while the
// node lives: every holder of a hashname gets the same object.
class THIdentityRegistry
{
public:
    explicit THIdentityRegistry(THNodeContext& context);
    ~THIdentityRegistry();

    // The registered identity, or a new key-less one registered now. An
    // empty or malformed hashname (not 64 hex digits) gives nothing.
    std::shared_ptr<THIdentity> identityFromHashname(const std::string& hashname);
    // The identity of these parts, checked against the key that came with
    // them: the key's fingerprint must equal the part of its cipher set.
    // A known identity takes the new key and parts, keeping a key of another
    // set whose fingerprint the new parts still name.
    std::shared_ptr<THIdentity> identityFromParts(const THParts& parts, std::shared_ptr<THCipherSet> key);
    // Only looks; never creates.
    std::shared_ptr<THIdentity> find(const std::string& hashname) const;

    std::size_t size() const { return m_identities.size(); }
    template <typename F> void forEach(F&& f) const
    {
        for (const auto& [hashname, identity] : m_identities) {
            f(identity);
        }
    }

    // Breaks the identity <-> line <-> channel references before the node
    // goes away.
    void tearDown();

private:
    THNodeContext& m_context;
    std::unordered_map<std::string, std::shared_ptr<THIdentity>> m_identities;
};
