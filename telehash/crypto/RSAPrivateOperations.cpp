/*
 * Runs RSA-OAEP decryption and PKCS #1 v1.5 signing with SHA-256 on one OpenSSL key. The key is
 * assembled once from its raw big-endian numbers, which pass through a parameter list into an
 * EVP_PKEY; decrypting and signing afterwards only use that key. Failures come back as a null
 * pointer or an empty optional.
 */
#include "RSAPrivateOperations.h"

#include "OpenSSLPointer.h"

#include <algorithm>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <vector>

// An OpenSSL key may be used by several threads at once as long as each
// operation has its own context, which every call here makes. Failures
// clear OpenSSL's per-thread error queue: a peer's bad ciphertext must
// leave nothing behind for the next OpenSSL user on the thread.

namespace {

using PkeyCtx = OpenSSLPointer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = OpenSSLPointer<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bn = OpenSSLPointer<BIGNUM, BN_clear_free>;

} // namespace

// Sole owner of the EVP_PKEY. EVP_PKEY_free accepts null, so a Key dropped before it was filled is
// released correctly too.
struct RSAPrivateOperations::Key
{
    EVP_PKEY* pkey = nullptr;
    std::size_t modulusLength = 0;
    ~Key() { EVP_PKEY_free(pkey); }
};

RSAPrivateOperations::RSAPrivateOperations(std::unique_ptr<Key> key)
    : m_key(std::move(key))
{
}

RSAPrivateOperations::~RSAPrivateOperations() = default;

std::unique_ptr<RSAPrivateOperations> RSAPrivateOperations::make(const Components& key)
{
    const std::pair<const char*, const THBytes*> parts[] = {
        { OSSL_PKEY_PARAM_RSA_N, &key.n },
        { OSSL_PKEY_PARAM_RSA_E, &key.e },
        { OSSL_PKEY_PARAM_RSA_D, &key.d },
        { OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p },
        { OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q },
        { OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dModP },
        { OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dModQ },
        { OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qInverse },
    };
    OpenSSLPointer<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> builder(OSSL_PARAM_BLD_new());
    if (!builder) {
        return nullptr;
    }
    // The builder keeps pointers to the pushed numbers and reads them only in
    // OSSL_PARAM_BLD_to_param, so they must live until then. Growth of the vector moves the owning
    // pointers, not the BIGNUMs.
    std::vector<Bn> numbers;
    for (const auto& [name, bytes] : parts) {
        numbers.emplace_back(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
        if (!numbers.back() || !OSSL_PARAM_BLD_push_BN(builder.get(), name, numbers.back().get())) {
            return nullptr;
        }
    }
    OpenSSLPointer<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    auto made = std::make_unique<Key>();
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0
        || EVP_PKEY_fromdata(context.get(), &made->pkey, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
        ERR_clear_error();
        return nullptr;
    }
    // The size in bytes, 256 for a 2048-bit modulus, which bounds both a plaintext and a
    // signature.
    made->modulusLength = static_cast<std::size_t>(EVP_PKEY_get_size(made->pkey));
    return std::unique_ptr<RSAPrivateOperations>(new RSAPrivateOperations(std::move(made)));
}

std::optional<THBytes> RSAPrivateOperations::decrypt(THByteView ciphertext) const
{
    PkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, m_key->pkey, nullptr));
    THBytes plaintext(m_key->modulusLength);
    // Goes in as the buffer's capacity and comes back as the message length. With a 2048-bit key
    // it starts at 256, while OAEP with SHA-1 leaves at most 256 - 2 * 20 - 2 = 214 bytes of
    // message.
    std::size_t plaintextLength = plaintext.size();
    // The order matters: padding can be set only after the init call, and the OAEP digest only
    // once OAEP padding is chosen. Both digests must match the encrypting side, or decryption
    // fails.
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0
        || EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0
        || EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) <= 0
        || EVP_PKEY_decrypt(context.get(), plaintext.data(), &plaintextLength, ciphertext.data(), ciphertext.size())
            <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Cuts the buffer from modulus size down to the recovered message.
    plaintext.resize(plaintextLength);
    return plaintext;
}

std::optional<THBytes> RSAPrivateOperations::sign(THByteView message) const
{
    MdCtx context(EVP_MD_CTX_new());
    THBytes signature(m_key->modulusLength);
    std::size_t signatureLength = signature.size();
    // An empty view may hold a null pointer, so an empty message is signed through this address
    // with length 0.
    static constexpr unsigned char none = 0;
    // PKCS #1 v1.5 padding is OpenSSL's default for RSA signatures.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, m_key->pkey) <= 0
        || EVP_DigestSign(context.get(), signature.data(), &signatureLength, message.empty() ? &none : message.data(),
               message.size())
            <= 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    signature.resize(signatureLength);
    return signature;
}
