#pragma once

#include "runtime/THBytes.h"

#include <memory>
#include <optional>

class THCipherSet;
class THNodeContext;
class THPacket;

// The per-line state of one cipher set: the peer's set, the ephemeral keys of
// the handshake and the two line keys.
class THCipherSetLineInfo
{
public:
    explicit THCipherSetLineInfo(std::shared_ptr<THCipherSet> cipherSet)
        : m_cipherSet(std::move(cipherSet))
    {
    }
    virtual ~THCipherSetLineInfo() = default;

    // The peer's cipher set that this line was opened with.
    const std::shared_ptr<THCipherSet>& cipherSet() const { return m_cipherSet; }
    void setCipherSet(std::shared_ptr<THCipherSet> cipherSet) { m_cipherSet = std::move(cipherSet); }

    // The encrypted form of an inner packet (without the line id prefix), or
    // nothing when the line keys are not set.
    virtual std::optional<THBytes> encryptLinePacket(THNodeContext& context, const THPacket& packet) = 0;
    // The same appended to `out`, the datagram being built after its line id;
    // false, with `out` as it was, when the line keys are not set. A set that
    // can seal in place overrides it to spare the per-packet copies.
    virtual bool appendEncryptedLinePacket(THNodeContext& context, const THPacket& packet, THBytes& out)
    {
        auto sealed = encryptLinePacket(context, packet);
        if (!sealed) {
            return false;
        }
        out.insert(out.end(), sealed->begin(), sealed->end());
        return true;
    }
    // Decrypts a received line packet's body (line id first) where it lies:
    // the inner packet bytes, a part of `body`, or an empty view when the
    // packet is not authentic or the line keys are not set. Unverified bytes
    // are never handed back.
    virtual THMutableByteView decryptLinePacketInPlace(THMutableByteView body) = 0;
    // Replaces the body of a received line packet (line id first) with the
    // decrypted inner packet bytes, or empties it when decryption fails.
    void decryptLinePacket(THPacket& packet);

private:
    std::shared_ptr<THCipherSet> m_cipherSet;
};
