#pragma once

#include "ZLPacket.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class THChannel;
class ZLNotificationCenter;
class ZLReassemblyBudget;

// Reassembles application packets per channel. A packet is delivered only
// once its final chunk ("done" or "end" true) has arrived and the whole inner
// packet decodes. Reassemblies are keyed by the peer's hashname and the
// channel id (ids are per line, so two peers may use the same one), capped in
// size by type and, through the budget, per peer across every queue of the
// application; the owner forgets a channel's entry when the channel ends.
class ZLPacketQueue
{
public:
    static constexpr std::size_t kZolanLimit = 64 * 1024;
    static constexpr std::size_t kChatLimit = 1024 * 1024;
    static constexpr std::size_t kThtpLimit = 64 * 1024 * 1024;

    enum class Outcome
    {
        // More chunks are needed (or the chunk was empty of meaning).
        Pending,
        // `packet` holds the decoded packet.
        Complete,
        // The final chunk left an inner packet that does not decode: an
        // error event was posted and the reassembly dropped; the channel
        // stays usable.
        Undecodable,
        // The reassembly passed its type's cap or the peer's budget: the
        // caller sends "err" on the channel and drops it.
        OverLimit,
    };

    struct Result
    {
        Outcome outcome = Outcome::Pending;
        std::optional<ZLPacket> packet;
    };

    // `budget` may be null (no per-peer total).
    explicit ZLPacketQueue(ZLNotificationCenter& center, ZLReassemblyBudget* budget = nullptr);
    ~ZLPacketQueue();

    ZLPacketQueue(const ZLPacketQueue&) = delete;
    ZLPacketQueue& operator=(const ZLPacketQueue&) = delete;

    // Feeds one received chunk of `channel`.
    Result unchunkPacket(const THPacket& packet, const THChannel& channel);
    // Drops the channel's reassembly (its channel ended or failed).
    void forgetChannel(const THChannel& channel);

    // The cap of a type ("zolan" for unknown types).
    static std::size_t limitForType(std::string_view type);
    // Bytes held by every reassembly of this queue.
    std::size_t pendingBytes() const { return m_pendingBytes; }
    std::size_t pendingCount() const { return m_channelQueue.size(); }

private:
    using Key = std::pair<std::string, std::uint64_t>;
    // One channel's packet so far: the first chunk's headers and the inner
    // packet's bytes in blocks. One growing buffer would copy a large body
    // again at every growth; blocks are filled once and joined once, by
    // decoding, when the final chunk is in. Each new block is as large as
    // what is held (up to kMaxBlock), so a peer's tiny chunks cannot make
    // the memory held much larger than the bytes counted against its caps.
    struct Reassembly
    {
        ZLPacket packet;
        std::vector<THBytes> pieces;
        std::size_t size = 0;
    };
    static constexpr std::size_t kMaxBlock = 64 * 1024;
    static void append(Reassembly& reassembly, THByteView data);
    static Key keyFor(const THChannel& channel);
    void drop(std::map<Key, Reassembly>::iterator entry);

    ZLNotificationCenter& m_center;
    ZLReassemblyBudget* m_budget;
    std::map<Key, Reassembly> m_channelQueue;
    std::size_t m_pendingBytes = 0;
};
