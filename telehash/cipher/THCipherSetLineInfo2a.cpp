#include "THCipherSetLineInfo2a.h"

#include "THNodeContext.h"
#include "THPacket.h"

void THCipherSetLineInfo2a::setLineKeys(THBytes encryptorKey, THBytes decryptorKey)
{
    m_encryptorKey = std::move(encryptorKey);
    m_decryptorKey = std::move(decryptorKey);
    m_encryptor.emplace(m_encryptorKey);
    m_decryptor.emplace(m_decryptorKey);
}

std::optional<THBytes> THCipherSetLineInfo2a::encryptLinePacket(THNodeContext& context, const THPacket& packet)
{
    std::uint8_t iv[ivLength];
    context.random().fill(iv, sizeof iv);
    return encryptLinePacket(context, packet, THByteView(iv, sizeof iv));
}

std::optional<THBytes> THCipherSetLineInfo2a::encryptLinePacket(
    THNodeContext& context, const THPacket& packet, THByteView iv)
{
    if (!m_encryptor || !m_encryptor->valid() || iv.size() != ivLength) {
        return std::nullopt;
    }
    auto plaintext = packet.encode(context.defaultLogger());
    if (!plaintext) {
        return std::nullopt;
    }
    // Built from the IV, then grown once (GCC 12 misreads an insert into a
    // freshly reserved vector as an overflow).
    THBytes out(iv.begin(), iv.end());
    out.reserve(ivLength + plaintext->size() + tagLength);
    if (!m_encryptor->encryptAppend(iv, *plaintext, tagLength, out)) {
        return std::nullopt;
    }
    return out;
}

void THCipherSetLineInfo2a::decryptLinePacket(THPacket& packet)
{
    const THBytes& body = packet.body();
    if (!m_decryptor || !m_decryptor->valid() || body.size() < lineIdLength + ivLength + tagLength) {
        packet.setBody({});
        return;
    }
    THByteView all(body);
    auto iv = all.subspan(lineIdLength, ivLength);
    auto ciphertext = all.subspan(lineIdLength + ivLength, body.size() - lineIdLength - ivLength - tagLength);
    auto tag = all.subspan(body.size() - tagLength);
    auto plaintext = m_decryptor->decrypt(iv, ciphertext, tag);
    packet.setBody(plaintext ? std::move(*plaintext) : THBytes {});
}
