/*
 * Converts between an identity, its announcement and the JSON datagram that carries it. of() fills
 * the fields from a local identity, encode() writes them and parse() rebuilds them from bytes
 * heard on the network. The three agree on one rule: a part is the lowercase or uppercase hex form
 * hexString() gives of a key's SHA-256, and the hashname is computed from the parts. parse() works
 * from cheap checks to costly ones and stops at the first failure with a reason in `why`.
 */
#include "ZLLocalAnnouncement.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityParts.h"
#include "cipher/THCipherSet.h"
#include "crypto/SHA256.h"

#include <array>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// The cipher sets whose keys we can check and use.
constexpr std::array<std::string_view, 2> kKnownSets { "2a", "3a" };

} // namespace

// Parts and keys are filled from the same cipher sets, so each part has its key beside it. The
// hashname is computed from those parts, just as parse() does, and not copied from the identity.
ZLLocalAnnouncement ZLLocalAnnouncement::of(const THIdentity& identity, std::uint16_t port)
{
    ZLLocalAnnouncement announcement;
    for (const auto& [csid, set] : identity.cipherParts()) {
        // An entry without a cipher set has neither fingerprint nor key to announce.
        if (!set) {
            continue;
        }
        announcement.parts[csid] = hexString(set->fingerprint());
        announcement.keys[csid] = base64Encode(set->publicKey());
    }
    announcement.hashname = THIdentity::hashnameForParts(announcement.parts);
    announcement.port = port;
    return announcement;
}

std::string ZLLocalAnnouncement::encode() const
{
    json keyObject = json::object();
    for (const auto& [csid, key] : keys) {
        keyObject[csid] = key;
    }
    json document = {
        { "lan", kMagic },
        { "v", kVersion },
        { "hashname", hashname },
        { "parts", parts },
        { "keys", keyObject },
        { "port", port },
    };
    return document.dump();
}

// A filled result means that the keys kept match their parts and the hashname matches all the
// parts. It does not show that the sender holds the private keys.
std::optional<ZLLocalAnnouncement> ZLLocalAnnouncement::parse(THByteView datagram, std::string& why)
{
    if (datagram.empty() || datagram.size() > kMaxBytes) {
        why = "size " + std::to_string(datagram.size()) + " outside 1.." + std::to_string(kMaxBytes);
        return std::nullopt;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // bad datagrams end in an ordinary refusal.
    json document = json::parse(datagram.begin(), datagram.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        why = "not a JSON object";
        return std::nullopt;
    }
    auto magic = document.find("lan");
    if (magic == document.end() || !magic->is_string() || magic->get<std::string>() != kMagic) {
        why = "not an announcement of ours";
        return std::nullopt;
    }
    // The unsigned test refuses -1, 1.5 and "1". A 2 passes, which lets later versions be read.
    auto version = document.find("v");
    if (version == document.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() < kVersion) {
        why = "\"v\" must be a version number";
        return std::nullopt;
    }
    ZLLocalAnnouncement announcement;
    auto partsIt = document.find("parts");
    if (partsIt == document.end()) {
        why = "no \"parts\"";
        return std::nullopt;
    }
    std::string partsWhy;
    auto parts = THIdentityParts::fromJson(*partsIt, &partsWhy);
    if (!parts || parts->empty()) {
        why = "\"parts\": " + (parts ? std::string("empty") : partsWhy);
        return std::nullopt;
    }
    announcement.parts = std::move(*parts);

    auto keysIt = document.find("keys");
    if (keysIt == document.end() || !keysIt->is_object()) {
        why = "\"keys\" must be an object";
        return std::nullopt;
    }
    // Keys of other cipher sets are ignored, not refused. Their parts stay in announcement.parts,
    // because the hashname covers them too.
    for (std::string_view csid : kKnownSets) {
        auto key = keysIt->find(csid);
        if (key == keysIt->end()) {
            continue;
        }
        std::string id(csid);
        // The length is tested before decoding. Base64 turns 3 bytes into 4 characters, so 1024
        // bytes allow (1024 + 2) / 3 * 4 = 342 * 4 = 1368 characters. The type test must come
        // first, as get_ref throws on a value that is not a string.
        if (!key->is_string() || key->get_ref<const std::string&>().size() > (kMaxKeyBytes + 2) / 3 * 4) {
            why = "\"keys\"." + id + " must be a Base64 text of a key";
            return std::nullopt;
        }
        auto bytes = base64Decode(key->get_ref<const std::string&>());
        if (!bytes || bytes->empty()) {
            why = "\"keys\"." + id + " is not Base64";
            return std::nullopt;
        }
        // Hashing the decoded bytes ties the key to its part; a key without a part is refused as
        // well.
        auto part = announcement.parts.find(id);
        if (part == announcement.parts.end() || part->second != hexString(SHA256::hash(*bytes))) {
            why = "the " + id + " key does not match \"parts\"." + id;
            return std::nullopt;
        }
        announcement.keys[id] = key->get<std::string>();
    }
    // Parts alone pass the checks so far, but without a usable key nothing could be encrypted to
    // the device.
    if (announcement.keys.empty()) {
        why = "\"keys\" holds no 2a or 3a key";
        return std::nullopt;
    }

    auto hashname = document.find("hashname");
    announcement.hashname = THIdentity::hashnameForParts(announcement.parts);
    if (hashname == document.end() || !hashname->is_string()
        || hashname->get_ref<const std::string&>() != announcement.hashname) {
        why = "\"hashname\" is not the hashname of \"parts\"";
        return std::nullopt;
    }
    // Compared at 64 bits before narrowing: 65537 cast to 16 bits would become port 1.
    auto port = document.find("port");
    if (port == document.end() || !port->is_number_unsigned() || port->get<std::uint64_t>() == 0
        || port->get<std::uint64_t>() > 65535) {
        why = "\"port\" must be a port number";
        return std::nullopt;
    }
    announcement.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    return announcement;
}
