/*
 * Seals and opens the line packets of cipher set 3a with libsodium's secretbox, using a separate
 * key for each direction. Both directions refuse to work until setLineKeys has installed keys of
 * the right length. The encrypted result starts at the nonce, while decryptLinePacketInPlace
 * expects a 16-byte line id in front of it, so the two layouts differ by that prefix.
 */
#include "THCipherSetLineInfo3a.h"

#include "THNodeContext.h"
#include "THPacket.h"

#include <sodium.h>

THCipherSetLineInfo3a::THCipherSetLineInfo3a(std::shared_ptr<THCipherSet> cipherSet, THRandomSource& random)
    : THCipherSetLineInfo(std::move(cipherSet))
    , m_publicLineKey(crypto_box_PUBLICKEYBYTES)
    , m_secretLineKey(crypto_box_SECRETKEYBYTES)
{
    // The seed comes from the node's source so simulated runs replay.
    std::uint8_t seed[crypto_box_SEEDBYTES];
    random.fill(seed, sizeof seed);
    // The key pair is a pure function of the seed, so the seed is as secret as the key itself and
    // is wiped once used.
    crypto_box_seed_keypair(m_publicLineKey.data(), m_secretLineKey.data(), seed);
    sodium_memzero(seed, sizeof seed);
}

THCipherSetLineInfo3a::THCipherSetLineInfo3a(
    std::shared_ptr<THCipherSet> cipherSet, THBytes publicLineKey, THBytes secretLineKey)
    : THCipherSetLineInfo(std::move(cipherSet))
    , m_publicLineKey(std::move(publicLineKey))
    , m_secretLineKey(std::move(secretLineKey))
{
}

THCipherSetLineInfo3a::~THCipherSetLineInfo3a()
{
    sodium_memzero(m_secretLineKey.data(), m_secretLineKey.size());
}

void THCipherSetLineInfo3a::setLineKeys(THBytes encryptorKey, THBytes decryptorKey)
{
    m_encryptorKey = std::move(encryptorKey);
    m_decryptorKey = std::move(decryptorKey);
}

std::optional<THBytes> THCipherSetLineInfo3a::encryptLinePacket(THNodeContext& context, const THPacket& packet)
{
    std::uint8_t nonce[nonceLength];
    context.random().fill(nonce, sizeof nonce);
    return encryptLinePacket(context, packet, THByteView(nonce, sizeof nonce));
}

std::optional<THBytes> THCipherSetLineInfo3a::encryptLinePacket(
    THNodeContext& context, const THPacket& packet, THByteView nonce)
{
    // Keys not yet set are empty and stop here; secretbox takes bare pointers and would read past
    // the end of a short key or nonce.
    if (m_encryptorKey.size() != crypto_secretbox_KEYBYTES || nonce.size() != nonceLength) {
        return std::nullopt;
    }
    auto plaintext = packet.encode(context.defaultLogger());
    if (!plaintext) {
        return std::nullopt;
    }
    // The layout is nonce, tag, ciphertext, as the easy form writes its tag first: 100 bytes of
    // plaintext give 24 + 16 + 100 = 140.
    THBytes out(nonceLength + tagLength + plaintext->size());
    std::copy(nonce.begin(), nonce.end(), out.begin());
    if (crypto_secretbox_easy(
            out.data() + nonceLength, plaintext->data(), plaintext->size(), nonce.data(), m_encryptorKey.data())
        != 0) {
        return std::nullopt;
    }
    return out;
}

THMutableByteView THCipherSetLineInfo3a::decryptLinePacketInPlace(THMutableByteView body)
{
    // The shortest body accepted is 16 + 24 + 16 = 56 bytes, which holds an empty plaintext;
    // anything less would put the subspan below out of range.
    if (m_decryptorKey.size() != crypto_secretbox_KEYBYTES || body.size() < lineIdLength + nonceLength + tagLength) {
        return {};
    }
    const std::uint8_t* nonce = body.data() + lineIdLength;
    const std::uint8_t* mac = nonce + nonceLength;
    THMutableByteView text = body.subspan(lineIdLength + nonceLength + tagLength);
    // The detached form decrypts in place; nothing is written unless the
    // authenticator matched.
    if (crypto_secretbox_open_detached(text.data(), text.data(), mac, text.size(), nonce, m_decryptorKey.data()) != 0) {
        return {};
    }
    return text;
}
