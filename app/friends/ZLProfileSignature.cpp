/*
 * Signs and checks inner packets with a profile's RSA key, and derives the profile hashname from
 * the public key. Keys are decoded afresh on each call, so no state is kept between calls.
 */
#include "ZLProfileSignature.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentity.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"

std::optional<std::string> ZLProfileSignature::sign(
    THRandomSource& random, THByteView innerPacket, THByteView profilePrivateKeyDer)
{
    auto key = RSA::fromPrivateKey(profilePrivateKeyDer);
    if (!key) {
        return std::nullopt;
    }
    auto signature = key->sign(random, innerPacket);
    if (!signature) {
        return std::nullopt;
    }
    return base64Encode(*signature);
}

bool ZLProfileSignature::verify(
    THByteView innerPacket, std::string_view signatureBase64, THByteView profilePublicKeyDer)
{
    auto signature = base64Decode(signatureBase64);
    if (!signature) {
        return false;
    }
    auto key = RSA::fromPublicKey(profilePublicKeyDer);
    return key && key->verify(innerPacket, *signature);
}

std::optional<std::string> ZLProfileSignature::profileHashnameForPublicKey(THByteView publicKeyDer)
{
    // The decoded key is thrown away, since decoding serves as the test. The hash below runs over
    // the caller's bytes, so another encoding of the same key would give another hashname.
    if (!RSA::fromPublicKey(publicKeyDer)) {
        return std::nullopt;
    }
    return THIdentity::hashnameForParts({ { "2a", hexString(SHA256::hash(publicKeyDer)) } });
}
