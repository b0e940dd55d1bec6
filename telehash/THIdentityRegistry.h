#pragma once

#include "THIdentity.h"

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

// The node's identities by hashname: while anyone holds an identity, every
// lookup of its hashname gets that same object.
//
// The registry is bounded. It keeps an identity for good only while it is in
// use (a current line, channels, a relay, a seed); otherwise it keeps it only
// while some other owner (the application, a pending job, a line) holds it
// too, and forgets it on the next sweep once it is the last owner. Sweeps run
// when the map has doubled since the last one, so their cost is spread over
// the inserts that made them necessary.
//
// One key backs at most kMaxIdentitiesPerKey live identities: a peer holding
// a key could otherwise mint a new hashname per open by adding parts of
// made-up cipher sets, each costing us an entry.
//
// The local identity is never registered, and no other object is ever handed
// out for its hashname.
class THIdentityRegistry
{
public:
    static constexpr std::size_t kMaxIdentitiesPerKey = 2;
    static constexpr std::size_t kMinSweepSize = 64;

    explicit THIdentityRegistry(THNodeContext& context);
    ~THIdentityRegistry();

    // The registered identity, or a new key-less one registered now. An
    // empty or malformed hashname (not 64 hex digits) gives nothing; our own
    // hashname gives the local identity.
    std::shared_ptr<THIdentity> identityFromHashname(const std::string& hashname);
    // The identity of these parts, checked against the key that came with
    // them: the key's fingerprint must equal the part of its cipher set.
    // A known identity takes the new key and parts, keeping a key of another
    // set whose fingerprint the new parts still name. Refused: malformed
    // parts, our own hashname, and a new identity for a key that already
    // backs kMaxIdentitiesPerKey live ones.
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

    // Forgets every identity that nobody uses; returns how many went.
    std::size_t sweep();

    // Breaks the identity <-> line <-> channel references before the node
    // goes away.
    void tearDown();

private:
    bool isLocalHashname(const std::string& hashname) const;
    // Only the registry holds it and nothing needs it kept.
    bool isExpired(const std::shared_ptr<THIdentity>& identity) const;
    void insert(const std::string& hashname, const std::shared_ptr<THIdentity>& identity);
    void erase(const std::string& hashname);
    void noteKey(const std::string& keyId, const std::string& hashname);
    // Live identities the key backs; expired ones are forgotten on the way.
    std::size_t liveIdentitiesForKey(const std::string& keyId);

    THNodeContext& m_context;
    std::unordered_map<std::string, std::shared_ptr<THIdentity>> m_identities;
    // Verified key ("csid:fingerprint") -> hashnames it backs, and back.
    std::unordered_map<std::string, std::set<std::string>> m_hashnamesByKey;
    std::unordered_map<std::string, std::set<std::string>> m_keysByHashname;
    std::size_t m_sweepAt = kMinSweepSize;
};
