/*
 * Turns one hashname and its JSON description into a checked seed, or refuses it with a reason.
 * The checks form a chain: the 2a key must hash to its part, and the parts must give the hashname,
 * so a result ties the key to the name. Paths come last and are judged apart from identity: one
 * that cannot be read adds a note and is dropped, and a seed may end with no paths.
 */
#include "ZLSeedPeer.h"

#include "THBase64.h"
#include "THHex.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"

#include <arpa/inet.h>

namespace {

// Gives callers a one-line exit; a null error pointer only drops the reason.
std::optional<ZLSeedPeer> refuse(std::string* error, std::string why)
{
    if (error) {
        *error = std::move(why);
    }
    return std::nullopt;
}

void note(std::vector<std::string>* notes, std::string text)
{
    if (notes) {
        notes->push_back(std::move(text));
    }
}

std::optional<ZLSeedPeer::Path> parsePath(const nlohmann::json& path, std::vector<std::string>* notes)
{
    if (!path.is_object()) {
        note(notes, "a path that is not an object");
        return std::nullopt;
    }
    auto type = path.find("type");
    if (type == path.end() || !type->is_string()) {
        note(notes, "a path without a type");
        return std::nullopt;
    }
    ZLSeedPeer::Path result;
    result.type = type->get<std::string>();
    if (result.type == "ipv4") {
        auto ip = path.find("ip");
        auto port = path.find("port");
        in_addr address {};
        if (ip == path.end() || !ip->is_string() || inet_pton(AF_INET, ip->get<std::string>().c_str(), &address) != 1) {
            note(notes, "an ipv4 path without a dotted-quad ip");
            return std::nullopt;
        }
        // The value is read as 64 bits and range-checked before the narrowing cast below, so 65536
        // is refused instead of wrapping to 0. A port in quotes is refused too.
        if (port == path.end() || !port->is_number_integer() || port->get<std::int64_t>() < 1
            || port->get<std::int64_t>() > 65535) {
            note(notes, "an ipv4 path without a valid port");
            return std::nullopt;
        }
        result.ip = ip->get<std::string>();
        result.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
        return result;
    }
    // Only ipv4 paths are checked in detail. An ipv6 or http path is kept without a note even when
    // its address is absent, leaving the field empty and the port 0.
    if (result.type == "ipv6") {
        auto ip = path.find("ip");
        if (ip != path.end() && ip->is_string()) {
            result.ip = ip->get<std::string>();
        }
        return result;
    }
    if (result.type == "http") {
        auto url = path.find("http");
        if (url != path.end() && url->is_string()) {
            result.url = url->get<std::string>();
        }
        return result;
    }
    note(notes, "a path of unknown type " + result.type);
    return std::nullopt;
}

} // namespace

std::optional<ZLSeedPeer> ZLSeedPeer::parse(
    const std::string& hashname, const nlohmann::json& description, std::string* error, std::vector<std::string>* notes)
{
    if (!description.is_object()) {
        return refuse(error, "the entry is not an object");
    }
    auto keys = description.find("keys");
    if (keys == description.end() || !keys->is_object()) {
        return refuse(error, "no \"keys\" object");
    }
    auto key2a = keys->find("2a");
    if (key2a == keys->end() || !key2a->is_string()) {
        return refuse(error, "no cipher set 2a key");
    }
    auto der = base64Decode(key2a->get<std::string>());
    if (!der || !RSA::fromPublicKey(*der)) {
        return refuse(error, "the 2a key is not a valid RSA public key");
    }

    auto parts = description.find("parts");
    if (parts == description.end() || !parts->is_object()) {
        return refuse(error, "no \"parts\" object");
    }
    ZLSeedPeer seed;
    for (const auto& [id, part] : parts->items()) {
        if (!part.is_string()) {
            return refuse(error, "part " + id + " is not text");
        }
        seed.parts.emplace(id, part.get<std::string>());
    }
    // Without this check a different key could sit beside genuine parts and still pass the
    // hashname comparison, which looks at the parts alone.
    auto part2a = seed.parts.find("2a");
    if (part2a == seed.parts.end() || part2a->second != hexString(SHA256::hash(*der))) {
        return refuse(error, "the 2a key does not match its part");
    }
    if (THIdentity::hashnameForParts(seed.parts) != hashname) {
        // ZLSeedGroupEditor::parseDescription compares against this exact text, so change both
        // together.
        return refuse(error, "the hashname does not match the parts");
    }
    seed.hashname = hashname;
    // Moved only now, because the part check above still hashes these bytes.
    seed.publicKey2a = std::move(*der);

    auto paths = description.find("paths");
    if (paths != description.end()) {
        if (!paths->is_array()) {
            note(notes, "\"paths\" is not an array");
        } else {
            for (const auto& path : *paths) {
                if (auto parsed = parsePath(path, notes)) {
                    seed.paths.push_back(std::move(*parsed));
                }
            }
        }
    }
    return seed;
}
