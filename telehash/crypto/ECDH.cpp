#include "ECDH.h"

#include "OpenSSLPointer.h"

#include <cstdlib>
#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

// P-256 arithmetic runs on OpenSSL's dedicated implementation of this curve
// (constant-time, with a fixed table of generator multiples): a seed makes
// an ephemeral key and an agreement for every line it accepts, and the
// generic prime-field code costs about ten times as much per operation.
// The group object is made once and only read afterwards, which OpenSSL
// allows from any number of threads; scratch numbers live in a per-call
// context.

namespace {

using Bn = OpenSSLPointer<BIGNUM, BN_clear_free>;
using BnCtx = OpenSSLPointer<BN_CTX, BN_CTX_free>;
using Point = OpenSSLPointer<EC_POINT, EC_POINT_clear_free>;

const EC_GROUP& p256()
{
    static const EC_GROUP* const group = [] {
        EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        if (!made) {
            std::abort(); // the curve is built into every OpenSSL: nothing can work
        }
        return made;
    }();
    return *group;
}

// The private scalar as a number in [1, n-1], or nothing.
Bn scalarOf(THByteView privateKey)
{
    Bn scalar(BN_bin2bn(privateKey.data(), static_cast<int>(privateKey.size()), nullptr));
    if (!scalar || BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(&p256())) >= 0) {
        return nullptr;
    }
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    return scalar;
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
    struct Wipe
    {
        std::uint8_t* bytes;
        std::size_t size;
        ~Wipe() { OPENSSL_cleanse(bytes, size); }
    } wipe { extra, sizeof(extra) };
    THBytes scalar(privateKeyLength);
    {
        BnCtx context(BN_CTX_new());
        Bn wide(BN_bin2bn(extra, sizeof(extra), nullptr));
        Bn orderLessOne(BN_dup(EC_GROUP_get0_order(&p256())));
        Bn reduced(BN_new());
        if (!context || !wide || !orderLessOne || !reduced || !BN_sub_word(orderLessOne.get(), 1)
            || !BN_nnmod(reduced.get(), wide.get(), orderLessOne.get(), context.get()) || !BN_add_word(reduced.get(), 1)
            || BN_bn2binpad(reduced.get(), scalar.data(), static_cast<int>(scalar.size())) < 0) {
            std::abort(); // out of memory
        }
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
    Bn scalar = scalarOf(privateKey);
    if (!scalar) {
        return std::nullopt;
    }
    const EC_GROUP& group = p256();
    BnCtx context(BN_CTX_new());
    Point point(EC_POINT_new(&group));
    THBytes publicKey(publicKeyLength);
    if (!context || !point || !EC_POINT_mul(&group, point.get(), scalar.get(), nullptr, nullptr, context.get())
        || EC_POINT_point2oct(
               &group, point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(), context.get())
            != publicKeyLength
        || publicKey[0] != 0x04) {
        return std::nullopt;
    }
    return ECDH(THBytes(privateKey.begin(), privateKey.end()), std::move(publicKey));
}

std::optional<THBytes> ECDH::agree(THByteView remotePublicKey) const
{
    // Only the uncompressed form is used on the wire.
    if (remotePublicKey.size() != publicKeyLength || remotePublicKey[0] != 0x04) {
        return std::nullopt;
    }
    const EC_GROUP& group = p256();
    BnCtx context(BN_CTX_new());
    Point peer(EC_POINT_new(&group));
    Point product(EC_POINT_new(&group));
    Bn scalar = scalarOf(m_privateKey);
    Bn x(BN_new());
    if (!context || !peer || !product || !scalar || !x) {
        return std::nullopt;
    }
    // Decoding refuses coordinates at or above p and points off the curve;
    // the explicit check below says so where it matters. P-256 has cofactor
    // 1: a finite point on the curve lies in the prime-order group, so the
    // extra scalar multiplication of a full group-membership check buys
    // nothing.
    if (!EC_POINT_oct2point(&group, peer.get(), remotePublicKey.data(), remotePublicKey.size(), context.get())
        || EC_POINT_is_at_infinity(&group, peer.get())
        || EC_POINT_is_on_curve(&group, peer.get(), context.get()) != 1) {
        return std::nullopt;
    }
    THBytes shared(sharedLength);
    if (!EC_POINT_mul(&group, product.get(), nullptr, peer.get(), scalar.get(), context.get())
        || EC_POINT_is_at_infinity(&group, product.get())
        || !EC_POINT_get_affine_coordinates(&group, product.get(), x.get(), nullptr, context.get())
        || BN_bn2binpad(x.get(), shared.data(), static_cast<int>(shared.size())) != static_cast<int>(sharedLength)) {
        return std::nullopt;
    }
    return shared;
}
