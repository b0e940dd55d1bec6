#pragma once

#include "events/ZLPacketLogListener.h"

#include <cstdint>
#include <string>

// One application packet as the debug window lists it.
struct ZLDebugPacketEntry
{
    // Wall-clock seconds when the entry was made.
    std::int64_t timestamp = 0;
    // The peer's hashname.
    std::string hashname;
    // ZLDebugPacketText of the packet: what a person wrote, their names and
    // every body appear only as sizes.
    std::string packet;
    ZLPacketDirection direction = ZLPacketDirection::Inbound;
};
