#pragma once

#include "THIdentity.h"
#include "runtime/THBytes.h"

#include <cstdint>
#include <optional>
#include <string>

class THLine;
class THNodeContext;

// The inner packet every open carries: {"to","at","from","line"} and the
// sender's public key as body. Written with its keys in that order so that
// opens built from the same keys are the same bytes on every implementation.
struct THOpenInnerPacket
{
    std::string to;
    std::uint64_t at = 0;
    THParts from;
    std::string line;
    THBytes body;

    // Nothing when the header would not fit the length field.
    std::optional<THBytes> encode() const;
};

// The inner packet of this side's open on `line`. An open is sealed under a
// key fixed per ephemeral line key and a fixed nonce, so every open built
// with one ephemeral key must carry the very same plaintext: `pinned` holds
// it once made and is returned as is after that. A line without an id gets
// one here.
std::optional<THBytes> thOpenInnerForLine(THNodeContext& context, THLine& line, THIdentity& peer, THIdentity& from,
    const THBytes& publicKey, std::optional<THBytes>& pinned, int timestampLevel);
