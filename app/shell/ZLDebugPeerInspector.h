#pragma once

#include "ZLDebugPeerEntity.h"
#include "events/ZLEventSource.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class THChannel;
class THIdentity;
class THPath;
class THSwitch;

// Builds the debug window's peer tree from the switch: one peer per open
// line, named "Unknown Peer", its friend's name or "Telehash Seed"; its
// active path (or the relay it is reached through) with the channels, then
// every other path it offered. Reads the switch on the caller's thread, the
// one that runs the switch.
class ZLDebugPeerInspector
{
public:
    struct Names
    {
        // The display name of the friend owning a device, if any.
        std::function<std::optional<std::string>(const std::string& deviceHashname)> friendName;
        // Hashnames of the seeds of the group in use.
        std::set<std::string> seeds;
    };

    explicit ZLDebugPeerInspector(ZLNotificationCenter& center);

    // With `report`, posts what it finds as info events; a view refreshed
    // on a timer passes false, or it would fill the event log with itself.
    std::vector<ZLDebugPeerEntity> inspect(THSwitch& thSwitch, const Names& names, bool report = true) const;

    // The dynamic class of an object, unqualified ("THReliableChannel").
    static std::string classNameOf(const THChannel& channel);
    static std::string classNameOf(const THPath& path);

private:
    ZLDebugPeerEntity peerEntity(
        THIdentity& identity, std::int64_t lineActivity, const Names& names, bool report) const;
    ZLDebugPeerPathEntity activePathEntity(THIdentity& identity) const;
    ZLDebugPeerChannelEntity channelEntity(THIdentity& identity, THChannel& channel, bool report) const;
    ZLDebugPeerPathEntity otherPathEntity(const THPath& path, const std::string& peerDisplay, bool report) const;

    ZLEventSource m_events;
};
