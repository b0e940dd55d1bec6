#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

class ZLChatAlert;
class ZLChatMessage;
class ZLChatSession;
class ZLChatSessionParticipant;

// The tab side of a session: what it shows. Calls arrive on the loop thread,
// from inside the session's work; a delegate may read the session but must
// not destroy it from inside a call (post that instead).
class ZLChatSessionDelegate
{
public:
    virtual ~ZLChatSessionDelegate() = default;

    // startSession: the tab shows the chat.
    virtual void sessionStarting(ZLChatSession& session) = 0;
    // Input must be locked (establishing, or the host / everyone left).
    virtual void sessionLocked(ZLChatSession& session) = 0;
    // The user left the chat (after sessionLocked): work done for its
    // messages, such as link lookups, can stop.
    virtual void sessionLeft(ZLChatSession& /*session*/) { }
    // A join was processed; input may be unlocked.
    virtual void sessionUnlocked(ZLChatSession& session) = 0;
    // No channel opened within the establishment check.
    virtual void sessionFailed(ZLChatSession& session) = 0;
    // Participants were added, removed, joined or lost their channel.
    virtual void sessionParticipantsUpdate(ZLChatSession& session) = 0;
    virtual void sessionAlert(ZLChatSession& session, const ZLChatAlert& alert) = 0;
    // A message was sent (own) or received. A repeat of a message already
    // shown is not reported again.
    virtual void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) = 0;
    // A receipt from `participant` ("received", "read") or our own reading
    // of an incoming message (`participant` is the session's own one,
    // "unread" / "read").
    virtual void sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state)
        = 0;
    // Where an own message stands for one recipient device: "sent" (on its
    // open channel), "waiting" (kept until its channel comes back),
    // "delivered" (it answered "received"), "error" (it can never get it).
    virtual void sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& recipient, const std::string& state)
        = 0;
    virtual void sessionParticipantStartedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant)
        = 0;
    virtual void sessionParticipantStoppedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant)
        = 0;
    // A participant's person left ("left") or changed presence (" is now
    // away"); `profileHashname` may be "" for an unknown person.
    virtual void sessionParticipantStatus(
        ZLChatSession& session, const ZLChatSessionParticipant& participant, const std::string& state)
        = 0;
    // An attachment of a received message was fetched from its sender and
    // stored as `file`, inside the chat's attachment folder; `name` is the
    // name the sender gave it (the file's may differ). Reported by the
    // registry, not the session.
    virtual void sessionAttachmentSaved(ZLChatSession& /*session*/, const ZLChatMessage& /*message*/,
        const std::string& /*name*/, const std::filesystem::path& /*file*/)
    {
    }
    // An attachment being fetched has `bytes` written so far, of `total`
    // when its sender gave the size (every 256 KiB or so, and once done).
    virtual void sessionAttachmentProgress(ZLChatSession& /*session*/, const ZLChatMessage& /*message*/,
        const std::string& /*name*/, std::size_t /*bytes*/, std::optional<std::size_t> /*total*/)
    {
    }
    // Fetching it failed for good; it is not tried again by itself.
    virtual void sessionAttachmentFailed(ZLChatSession& /*session*/, const ZLChatMessage& /*message*/,
        const std::string& /*name*/, const std::string& /*reason*/)
    {
    }
};
