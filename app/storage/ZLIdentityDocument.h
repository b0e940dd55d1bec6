#pragma once

#include "runtime/THBytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The content of the keychain item, as a JSON document (the item's secret):
//
//   {
//     "format": "Zolan Messenger Identity",
//     "version": 1,
//     "databasePassphrase": "<64 letters a-y>",
//     "publicKey": "<Base64 of the profile's RSA public key, SubjectPublicKeyInfo DER>",
//     "privateKey": "<Base64 of the profile's RSA private key, PKCS #8 DER>",
//     "devices": ["<64 lowercase hex digits>", ...]
//   }
//
// Base64 is the standard alphabet with padding. Readers ignore members they
// do not know; "format" and "version" let a later layout be told apart.
struct ZLIdentityDocument
{
    static constexpr std::string_view formatName = "Zolan Messenger Identity";
    static constexpr int currentVersion = 1;

    std::string databasePassphrase;
    THBytes publicKey;
    THBytes privateKey;
    std::vector<std::string> devices;

    std::string encode() const;
    // Nothing (with `error` set) when the text is not a complete, well-typed
    // document of a version this program reads.
    static std::optional<ZLIdentityDocument> decode(std::string_view text, std::string* error = nullptr);
};
