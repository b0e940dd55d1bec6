#pragma once

#include "runtime/THBytes.h"

#include <optional>
#include <string>

// The profile picture stored for a device's owner, so a thumbnail URL is
// answered without asking the device. The friends directory implements it.
class ZLThumbnailLookup
{
public:
    virtual ~ZLThumbnailLookup() = default;
    // The stored picture of the friend who owns `deviceHashname`, or nothing
    // when that device is unknown or its owner has no picture.
    virtual std::optional<THBytes> storedThumbnail(const std::string& deviceHashname) = 0;
};
