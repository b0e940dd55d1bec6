#pragma once

#include "runtime/THBytes.h"

#include <cstddef>
#include <optional>

// A response body read in pieces on the loop (an attachment file), so a
// large body is never whole in memory.
class ZLBodySource
{
public:
    virtual ~ZLBodySource() = default;
    // The body's length in bytes, fixed for the life of the source.
    virtual std::size_t size() const = 0;
    // Up to `maxBytes` from `offset`; nothing when the read fails (the
    // response is then abandoned and the channel errored).
    virtual std::optional<THBytes> read(std::size_t offset, std::size_t maxBytes) = 0;
};
