#pragma once

#include "THChannel.h"
#include "THPacket.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Joins for a chat we do not have, from a device that is not the chat's
// host. A fellow member can reach us before the host's invitation does;
// refusing would make it drop us, so its join is held unanswered (with
// what follows on its channel) until the host's join creates the session,
// and given up after kHoldMillis. Holding costs little, and is bounded per
// device and in total.
class ZLParkedJoins : public std::enable_shared_from_this<ZLParkedJoins>
{
public:
    static constexpr std::int64_t kHoldMillis = 10 * 1000;
    static constexpr std::size_t kMaxPerDevice = 4;
    static constexpr std::size_t kMaxTotal = 64;
    // Packets kept per channel after the join.
    static constexpr std::size_t kMaxFollowing = 32;

    struct Parked
    {
        std::string fullChatIdentifier;
        std::string device;
        std::shared_ptr<THChannel> channel;
        THPacket join;
        std::vector<THPacket> following;
        THTimerId timer = THNoTimer;
    };

    explicit ZLParkedJoins(THScheduler& scheduler);
    ~ZLParkedJoins();

    ZLParkedJoins(const ZLParkedJoins&) = delete;
    ZLParkedJoins& operator=(const ZLParkedJoins&) = delete;

    // Holds the join; false (nothing held) when over the bounds.
    bool park(const std::string& fullChatIdentifier, const std::string& device,
        const std::shared_ptr<THChannel>& channel, const THPacket& join);
    // The joins held for the chat, handed over and forgotten (oldest first).
    std::vector<Parked> release(const std::string& fullChatIdentifier);
    std::size_t size() const { return m_parked.size(); }
    // Closes every held channel.
    void clear();

private:
    class Holder;
    void expire(THChannel* channel);
    void channelGone(THChannel* channel);
    void keepPacket(THChannel* channel, const THPacket& packet);

    THScheduler& m_scheduler;
    std::vector<Parked> m_parked;
};
