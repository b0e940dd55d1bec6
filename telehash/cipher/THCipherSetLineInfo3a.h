#pragma once

#include "THCipherSetLineInfo.h"
#include "runtime/THRandomSource.h"

#include <optional>

// Line state of cipher set 3a: its own line key pair (made with the state),
// the peer's line key and the two secret-box keys.
class THCipherSetLineInfo3a : public THCipherSetLineInfo
{
public:
    static constexpr std::size_t nonceLength = 24;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t lineIdLength = 16;

    THCipherSetLineInfo3a(std::shared_ptr<THCipherSet> cipherSet, THRandomSource& random);
    // With a given line key pair (known-answer tests).
    THCipherSetLineInfo3a(std::shared_ptr<THCipherSet> cipherSet, THBytes publicLineKey, THBytes secretLineKey);
    ~THCipherSetLineInfo3a() override;

    const THBytes& publicLineKey() const { return m_publicLineKey; }
    const THBytes& secretLineKey() const { return m_secretLineKey; }
    const THBytes& remoteLineKey() const { return m_remoteLineKey; }
    void setRemoteLineKey(THBytes key) { m_remoteLineKey = std::move(key); }

    const THBytes& encryptorKey() const { return m_encryptorKey; }
    const THBytes& decryptorKey() const { return m_decryptorKey; }
    void setLineKeys(THBytes encryptorKey, THBytes decryptorKey);

    // See THCipherSetLineInfo2a::sentOpenInner: the open's box key and nonce
    // are fixed per line key, so a rebuilt open must repeat its plaintext.
    std::optional<THBytes>& sentOpenInner() { return m_sentOpenInner; }
    void setSentOpenInner(std::optional<THBytes> inner) { m_sentOpenInner = std::move(inner); }

    std::optional<THBytes> encryptLinePacket(THNodeContext& context, const THPacket& packet) override;
    std::optional<THBytes> encryptLinePacket(THNodeContext& context, const THPacket& packet, THByteView nonce);
    THMutableByteView decryptLinePacketInPlace(THMutableByteView body) override;

private:
    THBytes m_publicLineKey;
    THBytes m_secretLineKey;
    THBytes m_remoteLineKey;
    THBytes m_encryptorKey;
    THBytes m_decryptorKey;
    std::optional<THBytes> m_sentOpenInner;
};
