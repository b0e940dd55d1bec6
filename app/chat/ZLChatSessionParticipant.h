#pragma once

#include "runtime/THScheduler.h"

#include <cstdint>
#include <memory>
#include <string>

class THReliableChannel;

// One remote device in a chat (or, with an empty device hashname, the local
// user as the sender of own messages). Owned by its session; the tab may
// keep references to show who sent what.
class ZLChatSessionParticipant
{
public:
    // The roster words a join id may be instead of an id.
    static constexpr const char* kInvited = "invited";
    static constexpr const char* kBlock = "block";

    ZLChatSessionParticipant(std::string deviceHashname, std::string profileHashname);

    // The local user's participant: no device, no channel.
    bool isMe() const { return deviceHashname.empty(); }
    bool isBlocked() const { return joinID == kBlock; }
    bool hasOpenChannel() const;

    // The host's roster lists this device (or the host itself added it).
    bool verified = false;
    // We sent our join to this device on its current channel.
    bool joinSent = false;
    // We sent it a join response on its current channel.
    bool joinCompleted = false;
    std::string deviceHashname;
    // The person owning the device, as the registry knows it ("" unknown).
    std::string profileHashname;
    std::shared_ptr<THReliableChannel> channel;
    // Its join id, or "invited" / "block".
    std::string joinID = kInvited;
    std::uint64_t joinedAt = 0;
    // A "composing" notice is showing; cleared by its next message, its
    // leaving or typingExpiry without a new notice.
    bool typing = false;
    THTimerId typingTimer = THNoTimer;
    // Its chat channel was lost (ended or failed) or never opened since we
    // have kept messages for it: the next channel resends them.
    bool needsResend = false;
};
