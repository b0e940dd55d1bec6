#pragma once

#include "THIdentity.h"
#include "runtime/THBytes.h"

#include <cstdint>
#include <optional>
#include <string>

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
