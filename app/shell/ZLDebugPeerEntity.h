#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The peer inspector's tree: a peer (an open line), its paths, and on its
// active path its channels. Times are wall-clock seconds, 0 for none; the
// window formats them. `image` names the status picture of the row.

struct ZLDebugPeerChannelEntity
{
    std::string channelID;
    std::string ipAddress;
    std::int64_t lastInActivity = 0;
    std::string image;
};

struct ZLDebugPeerPathEntity
{
    std::string description;
    std::string relayPeer;
    std::string ipAddress;
    std::string port;
    std::uint64_t priority = 0;
    bool available = false;
    bool active = false;
    bool bridge = false;
    std::string type;
    std::int64_t lastInActivity = 0;
    std::string image;
    std::vector<ZLDebugPeerChannelEntity> channels;
};

struct ZLDebugPeerEntity
{
    // "<name>: <hashname>".
    std::string hashname;
    std::string ipAddress;
    std::int64_t lastActivity = 0;
    std::string image;
    std::vector<ZLDebugPeerPathEntity> paths;
};
