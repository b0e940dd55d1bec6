#pragma once

#include "runtime/THBytes.h"
#include "runtime/THRandomSource.h"

#include <optional>
#include <string>
#include <string_view>

// Proof that a device speaks for a profile: an RSASSA-PKCS1-v1_5 SHA-256
// signature by the profile key over an application packet's inner JSON,
// carried as standard padded Base64. Linked devices of one person hold the
// same profile key pair, so a valid signature shows that the sender holds it
// too; anyone can claim a profile hashname, only its owner can sign.
class ZLProfileSignature
{
public:
    // Base64 signature of `innerPacket` by the profile's private key (PKCS #8
    // DER, as the keychain holds it); nothing when the key does not decode.
    // `random` only blinds the private-key operation: the signature is the
    // same for any source.
    static std::optional<std::string> sign(
        THRandomSource& random, THByteView innerPacket, THByteView profilePrivateKeyDer);

    // Whether `signatureBase64` is a valid signature of `innerPacket` under
    // the profile's public key (SubjectPublicKeyInfo DER). Every malformed
    // input (text that is not canonical Base64, a key that does not decode,
    // a signature of the wrong length) is simply not valid.
    static bool verify(THByteView innerPacket, std::string_view signatureBase64, THByteView profilePublicKeyDer);

    // The profile hashname a public key stands for: the hashname of the
    // parts {"2a": lowercase hex SHA-256 of the DER as given}. Nothing when
    // the bytes are not an RSA public key, so a stray document can never be
    // taken for a profile's key.
    static std::optional<std::string> profileHashnameForPublicKey(THByteView publicKeyDer);
};
