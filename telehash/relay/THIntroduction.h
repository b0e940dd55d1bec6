#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

class THLine;
class THPacket;
class THTransport;

// The two halves of an introduction through a third node: the introducer's
// answer to a "peer" request (it sends a "connect" to the requested peer and
// forwards between the two), and the target's acceptance of a "connect" (it
// learns the requester, sets up a relay to it and opens a line).
class THIntroduction
{
public:
    // Keys in a request or connect larger than this are refused (a 4096-bit
    // RSA key takes about 550 bytes).
    static constexpr std::size_t kMaxKeyBytes = 2048;
    // A connect counts as news about a live line's peer only when the line
    // heard nothing for this long (the dead-link limit).
    static constexpr std::int64_t kLiveLineMillis = 50000;

    // "peer" on `line` (the requester's line), channel id `channelId`.
    static void handlePeerRequest(THLine& line, const THPacket& request, std::uint64_t channelId);
    // "connect" on `line` (the introducer's line), channel id `channelId`.
    static void handleConnect(THLine& line, const THPacket& connect, std::uint64_t channelId);

    // The well-formed IPv4 path objects of a peer's "paths" value, at most
    // `limit`, rebuilt from their checked fields (no other keys pass).
    static nlohmann::json sanitizedPaths(const nlohmann::json& paths, std::size_t limit);
};
