#include "ZNDescription.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet2a.h"
#include "transport/THTransport.h"

nlohmann::json ZNDescription::describe(const THCipherSet& cipherSet)
{
    THParts parts { { cipherSet.identifier(), hexString(cipherSet.fingerprint()) } };
    return nlohmann::json {
        { "hashname", THIdentity::hashnameForParts(parts) },
        { "parts", parts },
        { "keys", { { cipherSet.identifier(), base64Encode(cipherSet.publicKey()) } } },
    };
}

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
    THParts parts;
    for (const auto& [csid, value] : partsIt->items()) {
        if (!value.is_string() || !isHexString(value.get<std::string>(), 64)) {
            error = "\"parts\"." + csid + " must be 64 hex digits";
            return nullptr;
        }
        parts[csid] = value.get<std::string>();
    }
    if (!parts.count("2a")) {
        error = "\"parts\" has no \"2a\" part (the only cipher set this node speaks)";
        return nullptr;
    }
    auto keysIt = description.find("keys");
    if (keysIt == description.end() || !keysIt->is_object()) {
        error = "\"keys\" must be an object";
        return nullptr;
    }
    auto keyIt = keysIt->find("2a");
    if (keyIt == keysIt->end() || !keyIt->is_string()) {
        error = "\"keys\".2a must be a Base64 text";
        return nullptr;
    }
    auto der = base64Decode(keyIt->get<std::string>());
    if (!der) {
        error = "\"keys\".2a is not valid Base64";
        return nullptr;
    }
    auto key = THCipherSet2a::initWithPublicKey(*der);
    if (!key) {
        error = "\"keys\".2a is not an RSA public key";
        return nullptr;
    }
    std::string hashname = THIdentity::hashnameForParts(parts);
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
    auto identity = context.identities().identityFromParts(parts, key);
    if (!identity) {
        error = "the 2a key's fingerprint is not the \"parts\".2a value";
        return nullptr;
    }
    if (auto pathsIt = description.find("paths"); pathsIt != description.end()) {
        if (!pathsIt->is_array()) {
            error = "\"paths\" must be an array";
            return nullptr;
        }
        for (const auto& path : *pathsIt) {
            if (!transport || !path.is_object()) {
                continue;
            }
            auto type = path.find("type");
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
    auto group = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (group.is_discarded() || !group.is_object()) {
        error = "a seed file must hold one JSON object (hashname -> description)";
        return seeds;
    }
    for (const auto& [hashname, entry] : group.items()) {
        if (!entry.is_object()) {
            warnings.push_back("seed " + hashname + ": entry is not an object");
            continue;
        }
        nlohmann::json description = entry;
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
