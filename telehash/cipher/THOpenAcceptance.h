#pragma once

#include "THIdentity.h"
#include "THPacket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class THCipherSet;
class THCipherSetLineInfo;
class THLine;
class THNodeContext;

// The steps of open processing that every cipher set shares once it has
// decrypted the inner packet: field checks, the line-age rules and the
// choice between re-keying the current line and starting a new one.
struct THInnerOpen
{
    THPacket packet;
    THParts from;
    std::string lineId;
    std::uint64_t at = 0;
};

// Parses and type-checks the inner packet of an open. Logs and returns
// nothing when it is unusable: "line" must be 32 hex digits, "at" an
// unsigned integer and "from" well-formed parts (THIdentityParts) that do not
// name our own hashname.
std::optional<THInnerOpen> thReadInnerOpen(
    THNodeContext& context, THByteView plaintext, const std::shared_ptr<THPath>& returnPath);

// The sender's key from an open's inner body must be in canonical form (its
// fingerprint is the hash of exactly these bytes) and be the key the "from"
// parts name for its cipher set. Logs and answers false otherwise.
bool thSenderKeyMatches(THNodeContext& context, const THInnerOpen& open, const THCipherSet& senderSet);

// The two line keys from a cipher set's shared secret: SHA-256 over the
// secret and both line ids, ours first for sending and the peer's first for
// receiving, so each side's encryptor key is the other's decryptor key.
struct THLineKeys
{
    THBytes encryptorKey;
    THBytes decryptorKey;
};
THLineKeys thLineKeys(THByteView sharedSecret, const THLine& line);

// Refuses an open older than, or a repeat of, the current line's last one
// (logging why; the repeat at `reopenLevel`). Nothing is changed.
bool thOpenIsCurrent(THNodeContext& context, const THInnerOpen& open, int reopenLevel);

// Learns the identity and gives the open its line: the current line when it
// already speaks this cipher set (its channels closed when the peer has
// restarted it), else a new line. `rekey` updates a line's state for the new
// open and returns false when the state is of another cipher set;
// `makeInfo` makes state for a new line.
std::shared_ptr<THLine> thAcceptOpen(THNodeContext& context, THInnerOpen& open,
    const std::shared_ptr<THCipherSet>& senderSet, const std::function<bool(THCipherSetLineInfo&)>& rekey,
    const std::function<std::shared_ptr<THCipherSetLineInfo>()>& makeInfo);
