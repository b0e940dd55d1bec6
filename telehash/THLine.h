#pragma once

#include "THContextHandle.h"
#include "THPacket.h"
#include "control/THEventWindow.h"
#include "runtime/THBytes.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class THChannelDelegate;
class THCipherSetLineInfo;
class THIdentity;
class THNodeContext;
class THPath;

// The encrypted session between the local identity and one peer: the two line
// ids, the line keys the cipher set set up, the channel-id counter and the
// activity stamps. It encrypts inner packets onto the peer's best path and
// decrypts received line packets, handing each to its channel (creating
// inbound channels and serving the control requests on new channel ids).
//
// Lines are always held by std::shared_ptr. A line pings its link every 25 s
// from creation until it is closed or destroyed; the timer never keeps the
// line alive.
class THLine : public std::enable_shared_from_this<THLine>
{
public:
    static constexpr std::int64_t kPingIntervalMillis = 25000;
    // Sending on a line that heard nothing for longer than this warns.
    static constexpr std::int64_t kStaleMillis = 30000;
    // Channels one peer may hold open with us; a peer opening more gets
    // nothing for them (bounded memory per peer).
    static constexpr std::size_t kMaxChannelsPerPeer = 1024;
    // Channel ids of the peer's own link channels that we accept besides ours
    // (a simultaneous open makes one on each side).
    static constexpr std::size_t kMaxLinkAliases = 4;
    // The highest channel id this side hands out.
    static constexpr std::uint64_t kMaxChannelId = std::uint64_t(1) << 53;
    // Our open goes to at most this many paths at once: the active one, then
    // the newest others...
    static constexpr std::size_t kMaxOpenPaths = 4;
    // ...and to paths besides the active one at most this often: each
    // newer open of the peer's is answered, and the peer names the paths.
    static constexpr std::size_t kOpenFanOutsPerWindow = 2;
    static constexpr std::int64_t kOpenFanOutWindowMillis = 10000;
    // Path offers of the peer's answered per window: path negotiation runs
    // in two rounds 2 s apart (the second gets through a NAT whose pinhole
    // opened late), so two must always be answered in full.
    static constexpr std::size_t kPathOffersPerWindow = 2;
    static constexpr std::int64_t kPathOfferWindowMillis = 10000;
    // Error answers ("Unknown channel packet type.", refused seeks) a peer
    // can draw from us, per second.
    static constexpr std::uint64_t kErrorAnswersPerSecond = 5;

    explicit THLine(THNodeContext& context);
    virtual ~THLine();

    THLine(const THLine&) = delete;
    THLine& operator=(const THLine&) = delete;

    THNodeContext& context() const { return m_context; }

    const std::shared_ptr<THIdentity>& toIdentity() const { return m_toIdentity; }
    void setToIdentity(std::shared_ptr<THIdentity> identity) { m_toIdentity = std::move(identity); }

    const std::shared_ptr<THCipherSetLineInfo>& cipherSetInfo() const { return m_cipherSetInfo; }
    void setCipherSetInfo(std::shared_ptr<THCipherSetLineInfo> info) { m_cipherSetInfo = std::move(info); }

    // This side's line id (32 lowercase hex digits), set when our open is
    // first built; the peer's line id, from its open.
    const std::string& inLineId() const { return m_inLineId; }
    void setInLineId(std::string id) { m_inLineId = std::move(id); }
    const std::string& outLineId() const { return m_outLineId; }
    void setOutLineId(std::string id);

    // The "at" of the peer's last accepted open; 0 before one.
    std::uint64_t createdAt() const { return m_createdAt; }
    void setCreatedAt(std::uint64_t at) { m_createdAt = at; }

    // True once the line is finished (keys final, channel-id base set) and
    // until it is closed.
    bool isOpen() const { return m_isOpen; }
    void setIsOpen(bool open) { m_isOpen = open; }

    const std::optional<THPacket>& cachedOpen() const { return m_cachedOpen; }
    void setCachedOpen(std::optional<THPacket> open) { m_cachedOpen = std::move(open); }

    // Activity stamps in wall seconds (for display and the wire's notion of
    // time); lastInMonotonicMillis is what liveness is measured on.
    std::int64_t lastActivity() const { return m_lastActivity; }
    std::int64_t lastInActivity() const { return m_lastInActivity; }
    std::int64_t lastOutActivity() const { return m_lastOutActivity; }
    void setLastInActivity(std::int64_t seconds);
    void setLastOutActivity(std::int64_t seconds) { m_lastOutActivity = seconds; }
    void setLastActivity(std::int64_t seconds) { m_lastActivity = seconds; }
    // Monotonic time of the last packet received on the line (0 = never).
    std::int64_t lastInMonotonicMillis() const { return m_lastInMonotonic; }

    // Takes the peer's line id and open time from the decrypted inner packet
    // of its open. The caller has checked both fields.
    void handleOpen(const THPacket& innerOpen);
    // Whether the last open taken replaced an earlier line id of the peer's
    // (the peer started a new session: it restarted).
    bool outLineIdChanged() const { return m_outLineIdChanged; }

    // Sends this side's open (built once and cached) on openPaths() and
    // through the peer's relay.
    void sendOpen();
    // The same on the given paths (openLine wakes NAT mappings on them
    // first) and through the relay.
    void sendOpen(const std::vector<std::shared_ptr<THPath>>& paths);
    // Where our open goes: the peer's active path, then, when the fan-out
    // window allows, the newest other paths, kMaxOpenPaths in all.
    std::vector<std::shared_ptr<THPath>> openPaths();
    // Takes one fan-out (sending our open beyond the active path) from the
    // window; false when the line has had its share.
    bool takeOpenFanOut();
    // Path offers of the peer's that were answered (see THPathHandler).
    THEventWindow& pathOfferAnswers() { return m_pathOfferAnswers; }

    // Finishes the line: channel-id base, final keys, reliable channels
    // flushed, open. Called by the switch, again after a re-key.
    void openLine();

    // A received line packet whose line id named this line.
    void handlePacket(THPacket packet);
    // The same for a line packet's body (line id first) as it arrived: it is
    // decrypted in place and only the inner body is copied out.
    void handleLinePacket(THMutableByteView body, const std::shared_ptr<THPath>& returnPath);

    // Encrypts an inner packet and sends it on `path`, else the peer's active
    // path, else its relay. Virtual so tests can stand in a lossy pipe.
    virtual void sendPacket(const THPacket& packet, std::shared_ptr<THPath> path = nullptr);

    // Stops the line for good: no more pings or sends, and the switch forgets
    // it (openLines, the peer's current line).
    void close();
    bool isClosed() const { return m_closed; }

    // The next channel id this side hands out (steps of 2 from the base), or
    // 0 once the ids run out: ids stay below 2^53 so that every JSON reader
    // holds them exactly, and never wrap onto ids in use.
    std::uint64_t nextChannelId();
    void setChannelIdBase(std::uint64_t base) { m_nextChannelId = base; }
    // 1 when this side hands out odd ids, 2 for even ones; 0 before finished.
    std::uint64_t channelIdParity() const { return m_channelIdParity; }

    // Delegates of this line's short-lived channels (path negotiation) live
    // here until their channel is done.
    void addChannelHandler(std::shared_ptr<THChannelDelegate> handler);
    void removeChannelHandler(const std::shared_ptr<THChannelDelegate>& handler);
    std::size_t channelHandlerCount() const { return m_channelHandlers.size(); }

    // Link bookkeeping (see THLinkHandler).
    std::int64_t linkCreatedMonotonicMillis() const { return m_linkCreatedMonotonic; }
    void setLinkCreatedMonotonicMillis(std::int64_t at) { m_linkCreatedMonotonic = at; }
    void addLinkAlias(std::uint64_t channelId);
    bool isLinkAlias(std::uint64_t channelId) const { return m_linkAliases.count(channelId) != 0; }
    void clearLinkAliases() { m_linkAliases.clear(); }

    // Whether an id belongs to the peer's numbering (the parity it hands
    // out); false before the line is finished.
    bool isPeersChannelId(std::uint64_t channelId) const;
    // Whether an id belongs to our numbering; false before the line is
    // finished.
    bool isOwnChannelId(std::uint64_t channelId) const;

    // The repeating ping timer (THNoTimer once stopped).
    THTimerId pingTimer() const { return m_pingTimer; }

private:
    void onPingTimer();
    void dispatch(const std::shared_ptr<THIdentity>& peer, const THPacket& inner, std::uint64_t channelId);
    void makeInboundChannel(
        const std::shared_ptr<THIdentity>& peer, const THPacket& inner, std::uint64_t channelId, bool reliable);
    void stopPingTimer();
    void sendErrorAnswer(THIdentity& peer, const THPacket& answer);

    THNodeContext& m_context;
    // Lines that application code holds past the node's end do nothing.
    THContextHandle m_contextHandle;
    std::uint64_t m_nextChannelId = 0;
    std::uint64_t m_channelIdParity = 0;
    std::vector<std::shared_ptr<THChannelDelegate>> m_channelHandlers;
    THTimerId m_pingTimer = THNoTimer;
    bool m_isOpen = false;
    std::shared_ptr<THIdentity> m_toIdentity;
    std::shared_ptr<THCipherSetLineInfo> m_cipherSetInfo;
    std::optional<THPacket> m_cachedOpen;
    std::string m_outLineId;
    THBytes m_outLineIdBytes = THBytes(16, 0);
    std::string m_inLineId;
    std::int64_t m_lastActivity = 0;
    std::int64_t m_lastInActivity = 0;
    std::int64_t m_lastOutActivity = 0;
    std::uint64_t m_createdAt = 0;
    std::int64_t m_lastInMonotonic = 0;
    std::int64_t m_linkCreatedMonotonic = 0;
    std::set<std::uint64_t> m_linkAliases;
    bool m_closed = false;
    bool m_outLineIdChanged = false;
    THEventWindow m_openFanOuts { kOpenFanOutsPerWindow, kOpenFanOutWindowMillis };
    THEventWindow m_pathOfferAnswers { kPathOffersPerWindow, kPathOfferWindowMillis };
    THEventWindow m_errorAnswers { kErrorAnswersPerSecond, 1000 };
};
