/*
 * Converts between cipher sets and description JSON, and registers the identities such JSON names.
 * Reading a description runs in two stages: parts, keys, hashname and the type of the paths are
 * checked first, then the identity is registered key by key and its usable paths are added. A seed
 * group is read by putting each entry through that same conversion and marking the result as a
 * seed, so one bad entry costs a warning and not the whole group.
 */
#include "ZNDescription.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityParts.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THPublicKeyReader.h"
#include "control/THPathHandler.h"
#include "transport/THTransport.h"

const std::vector<std::string>& ZNDescription::knownCipherSets()
{
    static const std::vector<std::string> known { "2a", "3a" };
    return known;
}

nlohmann::json ZNDescription::describe(const ZNCipherSets& cipherSets)
{
    THParts parts;
    nlohmann::json keys = nlohmann::json::object();
    for (const auto& [csid, set] : cipherSets) {
        // A null set is left out of both objects. The others are filed under their own identifier,
        // not the map's key, so "parts" and "keys" agree on the name.
        if (!set) {
            continue;
        }
        parts[set->identifier()] = hexString(set->fingerprint());
        keys[set->identifier()] = base64Encode(set->publicKey());
    }
    return nlohmann::json {
        { "hashname", THIdentity::hashnameForParts(parts) },
        { "parts", parts },
        { "keys", keys },
    };
}

std::shared_ptr<THCipherSet> ZNDescription::publicKeyFrom(const std::string& csid, const std::string& base64)
{
    return THPublicKeyReader::fromBase64(csid, base64);
}

// Reports a refusal by returning null with the reason in `error`. The transport may be null: the
// identity is then registered without any paths being added.
std::shared_ptr<THIdentity> ZNDescription::identityFrom(
    THNodeContext& context, THTransport* transport, const nlohmann::json& description, std::string& error)
{
    if (!description.is_object()) {
        error = "a description must be a JSON object";
        return nullptr;
    }
    auto partsIt = description.find("parts");
    if (partsIt == description.end() || !partsIt->is_object() || partsIt->empty()) {
        error = "\"parts\" must be a non-empty object";
        return nullptr;
    }
    // Parts of sets this node does not speak are kept: the hashname covers
    // every part.
    std::string why;
    auto wellFormed = THIdentityParts::fromJson(*partsIt, &why);
    if (!wellFormed) {
        error = "\"parts\": " + why;
        return nullptr;
    }
    THParts parts = std::move(*wellFormed);
    auto keysIt = description.find("keys");
    if (keysIt == description.end() || !keysIt->is_object()) {
        error = "\"keys\" must be an object";
        return nullptr;
    }
    // Every key we can read is checked against its part, so a description
    // never registers a key the hashname does not vouch for.
    std::vector<std::shared_ptr<THCipherSet>> keys;
    // Walking the known sets instead of the "keys" object means an entry of another set is never
    // looked at, and 2a is handled before 3a whatever order the JSON has.
    for (const auto& csid : knownCipherSets()) {
        auto keyIt = keysIt->find(csid);
        if (keyIt == keysIt->end()) {
            continue;
        }
        if (!keyIt->is_string()) {
            error = "\"keys\"." + csid + " must be a Base64 text";
            return nullptr;
        }
        auto key = publicKeyFrom(csid, keyIt->get<std::string>());
        if (!key) {
            error = "\"keys\"." + csid + " is not a valid " + csid + " public key in Base64";
            return nullptr;
        }
        auto part = parts.find(csid);
        if (part == parts.end()) {
            error = "\"keys\"." + csid + " has no \"parts\"." + csid + " beside it";
            return nullptr;
        }
        // The fingerprint is computed from the decoded key, so this ties the key to the part, and
        // through the part to the hashname computed from all parts below.
        if (part->second != hexString(key->fingerprint())) {
            error = "the " + csid + " key's fingerprint is not the \"parts\"." + csid + " value";
            return nullptr;
        }
        keys.push_back(std::move(key));
    }
    if (keys.empty()) {
        error = "\"keys\" holds no 2a or 3a key";
        return nullptr;
    }
    // One set in common is enough. A node holding only 2a accepts a description with 2a and 3a
    // keys, but refuses one with just a 3a key and names "2a" in the error. Without a local
    // identity there is nothing to compare with and the check is skipped.
    if (const auto& local = context.localIdentity()) {
        bool shared = false;
        for (const auto& key : keys) {
            shared = shared || local->cipherPart(key->identifier()) != nullptr;
        }
        if (!shared) {
            std::string ours;
            for (const auto& [csid, set] : local->cipherParts()) {
                ours += (ours.empty() ? "" : ", ") + csid;
            }
            error = "the description has no key of a cipher set this node holds (" + ours + ")";
            return nullptr;
        }
    }
    std::string hashname = THIdentity::hashnameForParts(parts);
    // The hashname is always computed from the parts; a given one is only compared with it, and
    // leaving it out is accepted.
    if (auto given = description.find("hashname"); given != description.end()) {
        if (!given->is_string() || given->get<std::string>() != hashname) {
            error = "\"hashname\" does not match the hashname of \"parts\"";
            return nullptr;
        }
    }
    if (context.localIdentity() && context.localIdentity()->hashname() == hashname) {
        error = "the description is this node's own";
        return nullptr;
    }
    auto pathsIt = description.find("paths");
    if (pathsIt != description.end() && !pathsIt->is_array()) {
        // Checked before anything is registered: a refused description
        // changes nothing.
        error = "\"paths\" must be an array";
        return nullptr;
    }
    // One key at a time: the registry keeps the peer's other keys that the
    // same parts name, so the identity ends up holding all of them.
    std::shared_ptr<THIdentity> identity;
    // `keys` is not empty here, so the loop runs at least once and `identity` is set when it ends.
    // Each round passes the full parts with one key.
    for (const auto& key : keys) {
        identity = context.identities().identityFromParts(parts, key);
        if (!identity) {
            error = "the " + key->identifier() + " key does not match \"parts\"";
            return nullptr;
        }
    }
    if (pathsIt != description.end()) {
        for (const auto& path : *pathsIt) {
            // The same cap as for paths a peer offers: a huge list costs no
            // more than a reasonable one.
            if (identity->availablePaths().size() >= THPathHandler::kMaxPeerPaths) {
                break;
            }
            if (!transport || !path.is_object()) {
                continue;
            }
            auto type = path.find("type");
            // A path that cannot be used is skipped without an error, since the identity is valid
            // without it. The type is tested as a string first because get() throws on another
            // JSON type.
            if (type == path.end() || !type->is_string() || type->get<std::string>() != "ipv4") {
                continue;
            }
            if (auto made = transport->pathTo(path)) {
                identity->addPath(made);
            }
        }
    }
    return identity;
}

std::vector<std::shared_ptr<THIdentity>> ZNDescription::seedsFrom(THNodeContext& context, THTransport* transport,
    const std::string& text, std::string& error, std::vector<std::string>& warnings)
{
    std::vector<std::shared_ptr<THIdentity>> seeds;
    // The last argument turns exceptions off, so malformed text gives a discarded value that the
    // next test catches.
    auto group = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (group.is_discarded() || !group.is_object()) {
        error = "a seed file must hold one JSON object (hashname -> description)";
        return seeds;
    }
    // An empty object yields an empty list and leaves `error` as it was, so an empty result alone
    // does not mean that the text was refused.
    for (const auto& [hashname, entry] : group.items()) {
        if (!entry.is_object()) {
            warnings.push_back("seed " + hashname + ": entry is not an object");
            continue;
        }
        nlohmann::json description = entry;
        // Overwrites any "hashname" inside the entry, so identityFrom() compares the key the entry
        // is filed under with its parts. An entry filed under the wrong hashname ends as a
        // warning.
        description["hashname"] = hashname;
        std::string why;
        auto identity = identityFrom(context, transport, description, why);
        if (!identity) {
            warnings.push_back("seed " + hashname + ": " + why);
            continue;
        }
        identity->setIsSeed(true);
        seeds.push_back(identity);
    }
    return seeds;
}
