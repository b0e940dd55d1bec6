#pragma once

#include "ZLIdentityDocument.h"
#include "runtime/THRandomSource.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The profile identity moved to another device of the same person: the
// profile key pair and the device list, never the database passphrase (the
// importing device keys its own databases). The file is a small JSON
// document whose secret part is sealed with a key derived from a passphrase:
//
//   {
//     "format": "Zolan Messenger Profile",
//     "version": 1,
//     "kdf": "argon2id",          // libsodium crypto_pwhash, Argon2id 1.3
//     "opslimit": <passes>,
//     "memlimit": <bytes>,
//     "salt": "<Base64 of crypto_pwhash_SALTBYTES>",
//     "nonce": "<Base64 of crypto_secretbox_NONCEBYTES>",
//     "box": "<Base64 of crypto_secretbox_easy of the contents>"
//   }
//
// The contents are {"publicKey": Base64 SubjectPublicKeyInfo DER,
// "privateKey": Base64 PKCS #8 DER, "devices": [hashname, ...]}.
// Base64 is the standard alphabet with padding throughout.
class ZLProfileExport
{
public:
    static constexpr std::string_view formatName = "Zolan Messenger Profile";
    static constexpr int currentVersion = 1;
    static constexpr std::string_view kdfName = "argon2id";
    // A profile file is about 3 KiB; anything much larger is not one, and
    // is refused before it is parsed.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;
    // Device lists are short; a list beyond this is not a person's devices.
    static constexpr std::size_t kMaxDevices = 256;

    struct Limits
    {
        std::uint64_t opslimit = 0;
        std::size_t memlimit = 0;
    };
    // What a new file is sealed with: the interactive limits.
    static Limits exportLimits();
    // The most a file may ask of us: a hostile file must not make the
    // importing machine spend more than a sensitive derivation (1 GiB).
    static Limits importCeiling();
    // The least libsodium accepts; the fuzz harness caps files at these.
    static Limits minimumLimits();

    // The file's bytes; nothing (with `error`) for an empty passphrase, a
    // profile without a key pair or a failed derivation.
    static std::optional<std::string> exportProfile(const ZLIdentityDocument& profile, std::string_view passphrase,
        THRandomSource& random, std::string* error = nullptr, Limits limits = exportLimits());

    // The profile a file holds: key pair and devices, with an empty
    // databasePassphrase. Nothing (with `error` a sentence for the user)
    // for a wrong passphrase, a damaged file or limits above `ceiling`.
    static std::optional<ZLIdentityDocument> importProfile(std::string_view file, std::string_view passphrase,
        std::string* error = nullptr, Limits ceiling = importCeiling());

    // The sealed contents' JSON and back (the second checks that the keys
    // are one RSA key pair and the devices are hashnames). Public so the
    // parser can be fuzzed past the seal.
    static std::string encodeContents(const ZLIdentityDocument& profile);
    static std::optional<ZLIdentityDocument> decodeContents(std::string_view contents, std::string* error = nullptr);
};
