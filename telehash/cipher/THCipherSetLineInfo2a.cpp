#include "THCipherSetLineInfo2a.h"

#include "THNodeContext.h"
#include "THPacket.h"

#include <algorithm>
#include <cstring>

void THCipherSetLineInfo2a::setLineKeys(THBytes encryptorKey, THBytes decryptorKey)
{
    m_encryptorKey = std::move(encryptorKey);
    m_decryptorKey = std::move(decryptorKey);
    m_encryptor.emplace(m_encryptorKey);
    m_decryptor.emplace(m_decryptorKey);
}

std::optional<THBytes> THCipherSetLineInfo2a::encryptLinePacket(THNodeContext& context, const THPacket& packet)
{
    THBytes out;
    if (!appendEncryptedLinePacket(context, packet, out)) {
        return std::nullopt;
    }
    return out;
}

std::optional<THBytes> THCipherSetLineInfo2a::encryptLinePacket(
    THNodeContext& context, const THPacket& packet, THByteView iv)
{
    THBytes out;
    if (!seal(context, packet, iv, out)) {
        return std::nullopt;
    }
    return out;
}

bool THCipherSetLineInfo2a::appendEncryptedLinePacket(THNodeContext& context, const THPacket& packet, THBytes& out)
{
    std::uint8_t iv[ivLength];
    context.random().fill(iv, sizeof iv);
    return seal(context, packet, THByteView(iv, sizeof iv), out);
}

bool THCipherSetLineInfo2a::seal(THNodeContext& context, const THPacket& packet, THByteView iv, THBytes& out)
{
    if (!m_encryptor || !m_encryptor->valid() || iv.size() != ivLength) {
        return false;
    }
    m_plaintext.clear();
    if (!packet.encodeInto(context.defaultLogger(), m_plaintext)) {
        return false;
    }
    const std::size_t start = out.size();
    out.reserve(start + ivLength + m_plaintext.size() + tagLength);
    out.resize(start + ivLength);
    std::copy(iv.begin(), iv.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    bool sealed = m_encryptor->encryptAppend(iv, m_plaintext, tagLength, out);
    // The scratch buffer outlives the packet: what people wrote must not
    // linger in it until the next one.
    std::fill(m_plaintext.begin(), m_plaintext.end(), 0);
    if (!sealed) {
        out.resize(start);
    }
    return sealed;
}

void THCipherSetLineInfo2a::decryptLinePacket(THPacket& packet)
{
    THBytes& body = packet.body();
    if (!m_decryptor || !m_decryptor->valid() || body.size() < lineIdLength + ivLength + tagLength) {
        packet.setBody({});
        return;
    }
    // Decrypted where it arrived, then slid down over the line id and IV:
    // no second buffer per packet.
    const std::size_t length = body.size() - lineIdLength - ivLength - tagLength;
    THByteView iv(body.data() + lineIdLength, ivLength);
    THByteView tag(body.data() + body.size() - tagLength, tagLength);
    std::span<std::uint8_t> text(body.data() + lineIdLength + ivLength, length);
    if (!m_decryptor->decryptInPlace(iv, text, tag)) {
        // Unverified bytes never leave: the body goes with them.
        std::fill(body.begin(), body.end(), 0);
        packet.setBody({});
        return;
    }
    std::memmove(body.data(), text.data(), length);
    body.resize(length);
}
