#pragma once

#include "THContextHandle.h"
#include "THPacket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class THChannel;
class THIdentity;
class THLine;
class THNodeContext;

enum class THChannelState : int
{
    Opening = 0,
    Open = 1,
    Paused = 2,
    Ended = 3,
    Errored = 4,
};

enum class THChannelDirection : int
{
    Inbound = 0,
    Outbound = 1,
};

// What a channel reports as a peer's "err": domain "telehash", code 100.
struct THChannelError
{
    std::string domain = "telehash";
    int code = 100;
    std::string localizedDescription;
};

// Whoever uses a channel hears of its packets, state changes and failures.
class THChannelDelegate
{
public:
    virtual ~THChannelDelegate() = default;
    virtual bool channelHandlePacket(THChannel& channel, const THPacket& packet) = 0;
    virtual void channelDidChangeStateTo(THChannel& channel, THChannelState state) = 0;
    virtual void channelDidFailWithError(THChannel& channel, const THChannelError& error) = 0;
    // A reliable channel whose buffered bytes reached its high mark has
    // fallen below its low mark: a paced writer may go on.
    virtual void channelCanSendMore(THChannel& channel) { (void)channel; }
};

// One conversation inside a line: a typed stream of packets with a channel id
// both sides use. Subclasses decide how packets are sent and delivered.
class THChannel : public std::enable_shared_from_this<THChannel>
{
public:
    // An outbound channel to `identity`, opening, with no id yet.
    explicit THChannel(std::shared_ptr<THIdentity> identity);
    // For stand-alone use in tests of identities; no peer.
    THChannel();
    virtual ~THChannel();

    THChannelState state() const { return m_state; }
    // Stores the state and tells the delegate.
    virtual void setState(THChannelState state);

    THChannelDirection direction() const { return m_direction; }
    void setDirection(THChannelDirection direction) { m_direction = direction; }

    std::uint64_t maxSeen() const { return m_maxSeen; }
    void setMaxSeen(std::uint64_t seq) { m_maxSeen = seq; }

    // The channel keeps its delegate alive. Every call into the delegate holds
    // its own reference for the duration of the call, so a delegate may
    // replace or clear itself, close the channel or drop its owner from inside
    // any callback.
    const std::shared_ptr<THChannelDelegate>& delegate() const { return m_delegate; }
    void setDelegate(std::shared_ptr<THChannelDelegate> delegate);

    // The peer; its channel table is what keeps the channel alive.
    std::shared_ptr<THIdentity> toIdentity() const { return m_toIdentity.lock(); }
    void setToIdentity(const std::shared_ptr<THIdentity>& identity) { m_toIdentity = identity; }

    // The line the channel runs on (not owned).
    std::shared_ptr<THLine> line() const { return m_line.lock(); }
    void setLine(const std::shared_ptr<THLine>& line) { m_line = line; }

    // 0 until bound (outbound) or taken from "c" (inbound).
    std::uint64_t channelId() const { return m_channelId; }
    void setChannelId(std::uint64_t id) { m_channelId = id; }

    const std::string& type() const { return m_type; }
    void setType(std::string type) { m_type = std::move(type); }

    std::int64_t createdAt() const { return m_createdAt; }
    std::int64_t lastInActivity() const { return m_lastInActivity; }
    std::int64_t lastOutActivity() const { return m_lastOutActivity; }

    // Whether this is a THReliableChannel (the line flushes those when it is
    // finished; the switch reports the kind to its delegate).
    virtual bool isReliable() const { return false; }

    // Sends a packet on the channel (subclasses do the sending). The base
    // only stamps the activity.
    virtual void sendPacket(THPacket packet);
    // A packet from the line for this channel. The base stamps the activity
    // and fails the channel on a peer's "err".
    virtual void handlePacket(const THPacket& packet);
    // Ends the channel: sends "end" when open and leaves the identity's table.
    virtual void close();

    // Type-checked readers of peer header fields. A field of the wrong JSON
    // type reads as absent, so hostile values never reach the logic.
    // An unsigned integer (not negative, not a float, not a string).
    static std::optional<std::uint64_t> headerUnsigned(const nlohmann::json& header, std::string_view key);
    static std::optional<std::string> headerString(const nlohmann::json& header, std::string_view key);
    // True only for a JSON true.
    static bool headerIsTrue(const nlohmann::json& header, std::string_view key);

protected:
    // The node's context, or nullptr once it is gone (or for a channel made
    // without a peer): a channel that outlives its node does nothing.
    THNodeContext* context() const { return m_contextHandle.get(); }
    // Called after a delegate has been set (reliable channels hand it what
    // they held back meanwhile).
    virtual void delegateDidChange() { }
    void removeFromIdentity();
    // The activity stamp of sendPacket, for subclasses that send on their
    // own schedule (no throw-away packet needs building just to stamp).
    void noteOutActivity();

    std::int64_t m_createdAt = 0;
    std::int64_t m_lastInActivity = 0;
    std::int64_t m_lastOutActivity = 0;

private:
    THContextHandle m_contextHandle;
    THChannelState m_state = THChannelState::Opening;
    THChannelDirection m_direction = THChannelDirection::Outbound;
    std::uint64_t m_maxSeen = 0;
    std::shared_ptr<THChannelDelegate> m_delegate;
    std::weak_ptr<THIdentity> m_toIdentity;
    std::weak_ptr<THLine> m_line;
    std::uint64_t m_channelId = 0;
    std::string m_type;
};
