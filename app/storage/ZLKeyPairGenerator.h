#pragma once

#include "runtime/THBytes.h"

#include <optional>

class THRandomSource;

// DER encodings of one RSA key pair (cipher set 2a).
struct ZLKeyPair
{
    THBytes publicKeyDer; // SubjectPublicKeyInfo
    THBytes privateKeyDer; // PKCS #8 PrivateKeyInfo
};

// Makes the profile and device key pairs. Production generates RSA 2048
// keys; tests hand out fixture keys, since generation is slow.
class ZLKeyPairGenerator
{
public:
    virtual ~ZLKeyPairGenerator() = default;
    virtual std::optional<ZLKeyPair> generateKeyPair() = 0;
};
