#pragma once

#include "THIdentity.h"
#include "runtime/THBytes.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// One seed from a seed-group file: its hashname, its identity description
// checked for consistency, and the paths it can be reached on.
struct ZLSeedPeer
{
    struct Path
    {
        std::string type; // "ipv4", "ipv6" or "http"
        std::string ip; // ipv4, ipv6
        std::uint16_t port = 0;
        std::string url; // http
    };

    std::string hashname;
    THParts parts;
    // The cipher set 2a public key, SubjectPublicKeyInfo DER.
    THBytes publicKey2a;
    std::vector<Path> paths;

    // Checks one member of a seed file. The entry is refused (nothing, with
    // `error` set) unless it has a "keys" object with a Base64 "2a" key,
    // a "parts" object of texts whose "2a" part is the SHA-256 fingerprint
    // of that key, and `hashname` is the hashname of those parts: a seed is
    // trusted for who it is, so a mismatch must never reach the switch.
    // Paths that are not understood are left out, each noted in `notes`.
    static std::optional<ZLSeedPeer> parse(const std::string& hashname, const nlohmann::json& description,
        std::string* error = nullptr, std::vector<std::string>* notes = nullptr);
};
