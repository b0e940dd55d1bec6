/*
 * Encrypts and decrypts the packets of an open 2a line with AES-256-GCM, one key for each
 * direction. The encrypting methods all end in seal, which appends IV, ciphertext and tag to a
 * buffer, while decryption works inside the received body. Neither works until setLineKeys has
 * been called.
 */
#include "THCipherSetLineInfo2a.h"

#include "THNodeContext.h"
#include "THPacket.h"

#include <algorithm>
#include <cstring>

void THCipherSetLineInfo2a::setLineKeys(THBytes encryptorKey, THBytes decryptorKey)
{
    m_encryptorKey = std::move(encryptorKey);
    m_decryptorKey = std::move(decryptorKey);
    // Calling this again replaces both ciphers, so no packet is handled with an old key
    // afterwards.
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
    // The key stays the same for many packets, and GCM fails badly if an IV repeats under one key,
    // so each packet draws a new one.
    std::uint8_t iv[ivLength];
    context.random().fill(iv, sizeof iv);
    return seal(context, packet, THByteView(iv, sizeof iv), out);
}

bool THCipherSetLineInfo2a::seal(THNodeContext& context, const THPacket& packet, THByteView iv, THBytes& out)
{
    if (!m_encryptor || !m_encryptor->valid() || iv.size() != ivLength) {
        return false;
    }
    // The inner packet is written straight into the datagram after the IV
    // and encrypted there: no scratch copy of the plaintext is made, so none
    // lingers after the packet has gone.
    const std::size_t start = out.size();
    out.resize(start + ivLength);
    std::copy(iv.begin(), iv.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
    if (!packet.encodeInto(context.defaultLogger(), out)) {
        // Cuts off the IV and anything partly encoded, leaving the caller's bytes as they were.
        out.resize(start);
        return false;
    }
    const std::size_t textStart = start + ivLength;
    const std::size_t textLength = out.size() - textStart;
    // Growing may move the buffer, so the spans are taken only after this last resize.
    out.resize(out.size() + tagLength);
    std::span<std::uint8_t> text(out.data() + textStart, textLength);
    std::span<std::uint8_t> tag(out.data() + textStart + textLength, tagLength);
    if (!m_encryptor->encryptInPlace(iv, text, tag)) {
        // Plaintext must not stay behind in the caller's buffer.
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), 0);
        out.resize(start);
        return false;
    }
    return true;
}

THMutableByteView THCipherSetLineInfo2a::decryptLinePacketInPlace(THMutableByteView body)
{
    // The length check also keeps the subtraction below from wrapping.
    if (!m_decryptor || !m_decryptor->valid() || body.size() < lineIdLength + ivLength + tagLength) {
        return {};
    }
    const std::size_t length = body.size() - lineIdLength - ivLength - tagLength;
    THByteView iv(body.data() + lineIdLength, ivLength);
    THByteView tag(body.data() + body.size() - tagLength, tagLength);
    THMutableByteView text = body.subspan(lineIdLength + ivLength, length);
    if (!m_decryptor->decryptInPlace(iv, text, tag)) {
        // Unverified bytes never leave, not even in the caller's buffer.
        std::fill(body.begin(), body.end(), 0);
        return {};
    }
    // A view into the caller's body, valid only as long as that buffer is.
    return text;
}
