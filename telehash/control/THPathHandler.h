#pragma once

#include "THChannel.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

class CLCLogger;
class THIdentity;
class THLine;
class THPacket;
class THPath;
class THPathScope;
class THTransport;

// Path negotiation: each side offers its own paths on a short-lived "path"
// channel, the other answers once on every path it knows, naming the path as
// it sees it, so both learn which paths work and at which address they are
// seen. A THPathHandler is the delegate of one outgoing path channel and
// lives in its line's handler list until that channel is closed.
class THPathHandler : public THChannelDelegate
{
public:
    static constexpr std::int64_t kPathChannelLifeMillis = 10000;
    // Entries of one offer that are looked at; the rest are ignored.
    static constexpr std::size_t kMaxOfferedPaths = 8;
    // Paths a peer can make us learn (offers, answers, return paths).
    static constexpr std::size_t kMaxPeerPaths = 16;
    // Our own paths learned from answers ("the address the peer sees us at").
    static constexpr std::size_t kMaxLocalPaths = 16;
    // Paths one offer is answered on.
    static constexpr std::size_t kMaxAnswerPaths = 4;

    explicit THPathHandler(const std::shared_ptr<THLine>& line);

    // Sends a path offer on a new path channel, closed after 10 s.
    static void negotiatePath(THLine& line);
    // Answers a peer's offer (a "path" packet on an unknown channel id).
    static void handlePath(THLine& line, const THPacket& offer, std::uint64_t channelId);
    // Adds the ipv4 entries of a peer's "paths" array (offers, connects) to
    // `peer` on `transport`: at most kMaxOfferedPaths entries are looked at,
    // each is validated by the transport, and the peer keeps at most
    // kMaxPeerPaths. Returns the paths it added.
    static std::vector<std::shared_ptr<THPath>> addOfferedPaths(
        THIdentity& peer, THTransport* transport, const nlohmann::json& paths, CLCLogger& logger);

    // Where an offer is answered: its return path, the peer's active path,
    // then the newest of the peer's other paths that `scope` allows, at most
    // kMaxAnswerPaths.
    static std::vector<std::shared_ptr<THPath>> answerPaths(
        const THIdentity& peer, const std::shared_ptr<THPath>& returnPath, const THPathScope& scope);

    // Handles each answer to our offer.
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError&) override { }

private:
    std::weak_ptr<THLine> m_line;
};
