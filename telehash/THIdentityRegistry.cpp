#include "THIdentityRegistry.h"

#include "THHex.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet.h"

THIdentityRegistry::THIdentityRegistry(THNodeContext& context)
    : m_context(context)
{
}

THIdentityRegistry::~THIdentityRegistry()
{
    tearDown();
}

std::shared_ptr<THIdentity> THIdentityRegistry::identityFromHashname(const std::string& hashname)
{
    if (!isLowerHexString(hashname, 64)) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Info, "Refusing malformed hashname {}", hashname.substr(0, 80));
        return nullptr;
    }
    if (auto existing = find(hashname)) {
        return existing;
    }
    auto identity = std::make_shared<THIdentity>(m_context, hashname);
    m_identities.emplace(hashname, identity);
    return identity;
}

std::shared_ptr<THIdentity> THIdentityRegistry::identityFromParts(
    const THParts& parts, std::shared_ptr<THCipherSet> key)
{
    if (!key) {
        return nullptr;
    }
    auto part = parts.find(key->identifier());
    if (part == parts.end() || part->second != hexString(key->fingerprint())) {
        return nullptr;
    }
    std::string hashname = THIdentity::hashnameForParts(parts);

    std::map<std::string, std::shared_ptr<THCipherSet>> cipherParts;
    cipherParts[key->identifier()] = key;
    if (auto existing = find(hashname)) {
        // Keep a known key of another set that the parts still vouch for: an
        // open of one set must not make us forget the peer's other key.
        for (const auto& [csid, set] : existing->cipherParts()) {
            if (csid == key->identifier()) {
                continue;
            }
            auto named = parts.find(csid);
            if (named != parts.end() && named->second == hexString(set->fingerprint())) {
                cipherParts[csid] = set;
            }
        }
        existing->setKeys(std::move(cipherParts), parts);
        return existing;
    }
    auto identity = std::make_shared<THIdentity>(m_context, hashname);
    identity->setKeys(std::move(cipherParts), parts);
    m_identities.emplace(hashname, identity);
    return identity;
}

std::shared_ptr<THIdentity> THIdentityRegistry::find(const std::string& hashname) const
{
    auto it = m_identities.find(hashname);
    return it == m_identities.end() ? nullptr : it->second;
}

void THIdentityRegistry::tearDown()
{
    for (auto& [hashname, identity] : m_identities) {
        identity->tearDown();
    }
}
