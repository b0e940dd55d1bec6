#pragma once

#include "runtime/THBytes.h"

#include <memory>
#include <optional>
#include <string>

class THIdentity;
class THLine;
class THNodeContext;
class THPacket;

// One kind of telehash cryptography: a long-term key pair, the fingerprint
// that enters the hashname, the open handshake and the line keys. The node's
// own set holds the private key; a peer's set holds only the public key.
class THCipherSet : public std::enable_shared_from_this<THCipherSet>
{
public:
    virtual ~THCipherSet() = default;

    // "2a" or "3a"; also the hex text of the open packet's first byte.
    virtual std::string identifier() const = 0;
    virtual std::uint8_t csid() const = 0;
    virtual THBytes publicKey() const = 0;
    virtual THBytes fingerprint() const = 0;
    virtual bool hasPrivateKey() const = 0;

    // Checks and decrypts a peer's open (on the node's own set). Returns the
    // line to that peer, new or reused, or nothing after logging why.
    virtual std::shared_ptr<THLine> processOpen(THNodeContext& context, const THPacket& open) = 0;
    // Builds the open for the line's peer, from the node's own identity.
    virtual std::optional<THPacket> generateOpen(THNodeContext& context, THLine& line, THIdentity& from) = 0;
    // Derives the line's two keys once both opens are known.
    virtual void finalizeLineKeys(THNodeContext& context, THLine& line) = 0;
};
