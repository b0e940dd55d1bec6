#include "ECDH.h"

#include <cryptopp/asn.h>
#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>
#include <cryptopp/integer.h>
#include <cryptopp/oids.h>
#include <cstdlib>

// The Crypto++ curve object keeps scratch points in mutable members, so it is
// not safe to share between threads; each operation makes its own (cheap next
// to the scalar multiplication it serves).

namespace {

using Domain = CryptoPP::ECDH<CryptoPP::ECP>::Domain;

Domain p256()
{
    return Domain(CryptoPP::ASN1::secp256r1());
}

} // namespace

ECDH::ECDH(THBytes privateKey, THBytes publicKey)
    : m_privateKey(std::move(privateKey))
    , m_publicKey(std::move(publicKey))
{
}

ECDH ECDH::generate(THRandomSource& random)
{
    // FIPS 186-4 B.4.1: 64 bits more than the order, reduced into [1, n-1];
    // the bias is below 2^-64 and no redraw loop depends on the source.
    std::uint8_t extra[privateKeyLength + 8];
    random.fill(extra, sizeof(extra));
    THBytes scalar(privateKeyLength);
    try {
        const CryptoPP::Integer order = p256().GetGroupParameters().GetSubgroupOrder();
        const CryptoPP::Integer c(extra, sizeof(extra));
        (c % (order - CryptoPP::Integer::One()) + CryptoPP::Integer::One()).Encode(scalar.data(), scalar.size());
    } catch (const CryptoPP::Exception&) {
        std::abort(); // curve constants failed to load: nothing can work
    }
    if (auto pair = fromPrivateKey(scalar)) {
        return std::move(*pair);
    }
    std::abort(); // a scalar in range always has a public point
}

std::optional<ECDH> ECDH::fromPrivateKey(THByteView privateKey)
{
    if (privateKey.size() != privateKeyLength) {
        return std::nullopt;
    }
    try {
        Domain domain = p256();
        const auto& params = domain.GetGroupParameters();
        const CryptoPP::Integer scalar(privateKey.data(), privateKey.size());
        if (scalar.IsZero() || scalar >= params.GetSubgroupOrder()) {
            return std::nullopt;
        }
        THBytes publicKey(domain.PublicKeyLength());
        // Deriving the public point uses no randomness.
        domain.GeneratePublicKey(CryptoPP::NullRNG(), privateKey.data(), publicKey.data());
        if (publicKey.size() != publicKeyLength || publicKey[0] != 0x04) {
            return std::nullopt;
        }
        return ECDH(THBytes(privateKey.begin(), privateKey.end()), std::move(publicKey));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

std::optional<THBytes> ECDH::agree(THByteView remotePublicKey) const
{
    // Only the uncompressed form is used on the wire; the length check also
    // keeps Crypto++ from reading past the buffer (it takes no length).
    if (remotePublicKey.size() != publicKeyLength || remotePublicKey[0] != 0x04) {
        return std::nullopt;
    }
    try {
        Domain domain = p256();
        const auto& params = domain.GetGroupParameters();
        const CryptoPP::ECP& curve = params.GetCurve();
        CryptoPP::ECP::Point point;
        if (!curve.DecodePoint(point, remotePublicKey.data(), remotePublicKey.size())) {
            return std::nullopt;
        }
        // P-256 has cofactor 1: a finite point with coordinates below p that
        // satisfies the curve equation lies in the prime-order group, so the
        // extra scalar multiplication of a full group-membership check buys
        // nothing.
        if (point.identity || !curve.VerifyPoint(point)) {
            return std::nullopt;
        }
        THBytes shared(domain.AgreedValueLength());
        if (shared.size() != sharedLength
            || !domain.Agree(shared.data(), m_privateKey.data(), remotePublicKey.data(), false)) {
            return std::nullopt;
        }
        return shared;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}
