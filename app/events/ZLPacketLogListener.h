#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

enum class ZLPacketDirection : int
{
    Inbound = 0,
    Outbound = 1,
};

// Receives every application packet sent on a reliable channel and every one
// completed by reassembly (the debug window keeps them as its packet log).
// Called on the thread that sends or reassembles: an implementation that
// touches a window moves the record to the main thread itself.
class ZLPacketLogListener
{
public:
    virtual ~ZLPacketLogListener() = default;
    // `headers` is the first chunk's header, `json` the inner JSON object,
    // `bodyLength` the inner body's size (the body itself is never handed
    // out: it may be a picture, a file or a profile), `hashname` the peer's.
    virtual void packetLog(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength,
        const std::string& hashname, ZLPacketDirection direction)
        = 0;
};
