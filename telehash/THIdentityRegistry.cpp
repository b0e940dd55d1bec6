/*
 * Hands out one identity object per hashname and forgets those nobody uses. Lookups by hashname or
 * by parts go through find first, and only a miss creates an object and inserts it. Two indexes
 * tie verified keys to hashnames and back; they limit how many identities a key backs and are
 * cleaned together with the main map in erase. Expiry is judged from the reference count, so
 * holding a shared_ptr to an identity is what keeps it registered.
 */
#include "THIdentityRegistry.h"

#include "THHex.h"
#include "THIdentityParts.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet.h"

#include <algorithm>

namespace {

std::string keyIdOf(const THCipherSet& key)
{
    return key.identifier() + ":" + hexString(key.fingerprint());
}

} // namespace

THIdentityRegistry::THIdentityRegistry(THNodeContext& context)
    : m_context(context)
{
}

THIdentityRegistry::~THIdentityRegistry()
{
    // Identities and lines can hold each other, so destroying the map alone would not free them.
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
    insert(hashname, identity);
    return identity;
}

std::shared_ptr<THIdentity> THIdentityRegistry::identityFromParts(
    const THParts& parts, std::shared_ptr<THCipherSet> key)
{
    if (!key) {
        return nullptr;
    }
    CLCLogger& logger = m_context.defaultLogger();
    std::string why;
    if (!THIdentityParts::isWellFormed(parts, &why)) {
        CLCLog(logger, CLCLevel::Info, "Refusing parts: {}", why);
        return nullptr;
    }
    auto part = parts.find(key->identifier());
    // Ties the parts to the key supplied with them: its set must be listed, with exactly its
    // fingerprint.
    if (part == parts.end() || part->second != hexString(key->fingerprint())) {
        return nullptr;
    }
    std::string hashname = THIdentity::hashnameForParts(parts);
    // Must come before the lookup below: find would return the local identity, and setKeys would
    // then replace our own keys.
    if (isLocalHashname(hashname)) {
        CLCLog(logger, CLCLevel::Info, "Refusing parts that name our own hashname");
        return nullptr;
    }
    std::string keyId = keyIdOf(*key);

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
        // The object stays the same, so everyone holding it sees the new keys. It adds no entry,
        // so the limit per key is not applied.
        existing->setKeys(std::move(cipherParts), parts);
        noteKey(keyId, hashname);
        return existing;
    }
    // Only the verified key counts: the other parts are the sender's word,
    // and counting them would let anyone crowd out someone else's key by
    // naming its public fingerprint.
    if (std::size_t live = liveIdentitiesForKey(keyId); live >= kMaxIdentitiesPerKey) {
        CLCLog(logger, CLCLevel::Warning, "Refusing identity {}: its {} key backs {} live identities already", hashname,
            key->identifier(), live);
        return nullptr;
    }
    auto identity = std::make_shared<THIdentity>(m_context, hashname);
    identity->setKeys(std::move(cipherParts), parts);
    insert(hashname, identity);
    noteKey(keyId, hashname);
    return identity;
}

std::shared_ptr<THIdentity> THIdentityRegistry::find(const std::string& hashname) const
{
    if (isLocalHashname(hashname)) {
        return m_context.localIdentity();
    }
    auto it = m_identities.find(hashname);
    return it == m_identities.end() ? nullptr : it->second;
}

std::size_t THIdentityRegistry::sweep()
{
    // Names are collected first because erasing inside the loop would invalidate its iterator.
    std::vector<std::string> expired;
    for (const auto& [hashname, identity] : m_identities) {
        if (isExpired(identity)) {
            expired.push_back(hashname);
        }
    }
    for (const auto& hashname : expired) {
        erase(hashname);
    }
    return expired.size();
}

void THIdentityRegistry::tearDown()
{
    for (auto& [hashname, identity] : m_identities) {
        identity->tearDown();
    }
}

bool THIdentityRegistry::isLocalHashname(const std::string& hashname) const
{
    const auto& local = m_context.localIdentity();
    return local && !hashname.empty() && local->hashname() == hashname;
}

// Expects a reference to the map's own pointer. Passing a copy would raise the count to 2, and the
// identity would never look expired.
bool THIdentityRegistry::isExpired(const std::shared_ptr<THIdentity>& identity) const
{
    // Channels refer to their identity weakly, so they are asked about
    // directly; lines, pending jobs and the application show in the count.
    return identity.use_count() == 1 && !identity->currentLine() && identity->channels().empty() && !identity->relay()
        && !identity->isSeed() && identity != m_context.localIdentity();
}

void THIdentityRegistry::insert(const std::string& hashname, const std::shared_ptr<THIdentity>& identity)
{
    // Sweeping happens before the new entry goes in, and the next threshold follows from what is
    // left. If 54 of 64 entries remain, the next sweep is due at 108; if 20 remain, the minimum of
    // 64 applies.
    if (m_identities.size() >= m_sweepAt) {
        sweep();
        m_sweepAt = std::max(kMinSweepSize, 2 * m_identities.size());
    }
    m_identities.emplace(hashname, identity);
}

// `hashname` must not refer to a key inside these maps, since it is still read after the first
// erase has destroyed the entry. The callers here pass names copied into a list of their own.
void THIdentityRegistry::erase(const std::string& hashname)
{
    m_identities.erase(hashname);
    auto keys = m_keysByHashname.find(hashname);
    if (keys == m_keysByHashname.end()) {
        return;
    }
    for (const auto& keyId : keys->second) {
        auto backed = m_hashnamesByKey.find(keyId);
        if (backed == m_hashnamesByKey.end()) {
            continue;
        }
        backed->second.erase(hashname);
        // A key that backs nothing more loses its entry, or the index would keep growing with keys
        // of forgotten identities.
        if (backed->second.empty()) {
            m_hashnamesByKey.erase(backed);
        }
    }
    m_keysByHashname.erase(keys);
}

// Both directions are written together, so that erase can find the keys of a hashname without
// scanning the whole index.
void THIdentityRegistry::noteKey(const std::string& keyId, const std::string& hashname)
{
    m_hashnamesByKey[keyId].insert(hashname);
    m_keysByHashname[hashname].insert(keyId);
}

// With two hashnames on the key and one of them expired, that one is erased and 1 is returned,
// which leaves room for a new identity under the limit of 2.
std::size_t THIdentityRegistry::liveIdentitiesForKey(const std::string& keyId)
{
    auto backed = m_hashnamesByKey.find(keyId);
    if (backed == m_hashnamesByKey.end()) {
        return 0;
    }
    std::vector<std::string> expired;
    std::size_t live = 0;
    for (const auto& hashname : backed->second) {
        auto it = m_identities.find(hashname);
        if (it != m_identities.end() && isExpired(it->second)) {
            expired.push_back(hashname);
        } else {
            ++live;
        }
    }
    // `backed` may go away with the last of these.
    for (const auto& hashname : expired) {
        erase(hashname);
    }
    return live;
}
