#pragma once

#include "THCipherSetLineInfo.h"
#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"

#include <optional>

// Line state of cipher set 2a. The GCM contexts are keyed once when the line
// keys are set, so each line packet costs one GCM pass and no key schedule.
class THCipherSetLineInfo2a : public THCipherSetLineInfo
{
public:
    using THCipherSetLineInfo::THCipherSetLineInfo;

    static constexpr std::size_t ivLength = 16;
    static constexpr std::size_t tagLength = 16;
    static constexpr std::size_t lineIdLength = 16;

    const std::optional<ECDH>& ecdh() const { return m_ecdh; }
    void setEcdh(std::optional<ECDH> ecdh) { m_ecdh = std::move(ecdh); }

    const THBytes& remoteECCKey() const { return m_remoteECCKey; }
    void setRemoteECCKey(THBytes key) { m_remoteECCKey = std::move(key); }

    const THBytes& encryptorKey() const { return m_encryptorKey; }
    const THBytes& decryptorKey() const { return m_decryptorKey; }
    void setLineKeys(THBytes encryptorKey, THBytes decryptorKey);

    // The inner packet our open carried under the current ephemeral key: an
    // open rebuilt with that key must carry the very same bytes, or the fixed
    // open IV would be reused with different plaintext.
    std::optional<THBytes>& sentOpenInner() { return m_sentOpenInner; }
    void setSentOpenInner(std::optional<THBytes> inner) { m_sentOpenInner = std::move(inner); }

    std::optional<THBytes> encryptLinePacket(THNodeContext& context, const THPacket& packet) override;
    // With a chosen IV (known-answer tests).
    std::optional<THBytes> encryptLinePacket(THNodeContext& context, const THPacket& packet, THByteView iv);
    bool appendEncryptedLinePacket(THNodeContext& context, const THPacket& packet, THBytes& out) override;
    THMutableByteView decryptLinePacketInPlace(THMutableByteView body) override;

private:
    // Appends IV, ciphertext and tag of `packet` to `out`.
    bool seal(THNodeContext& context, const THPacket& packet, THByteView iv, THBytes& out);

    std::optional<ECDH> m_ecdh;
    THBytes m_remoteECCKey;
    THBytes m_encryptorKey;
    THBytes m_decryptorKey;
    std::optional<GCMAES256Encryptor> m_encryptor;
    std::optional<GCMAES256Decryptor> m_decryptor;
    std::optional<THBytes> m_sentOpenInner;
};
