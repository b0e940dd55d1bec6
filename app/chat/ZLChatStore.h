#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What a session keeps across restarts. The registry implements it over
// messages.db; tests use one in memory. Every call is made on the loop
// thread, from inside the session's work; a store must not call back into
// the session.
class ZLChatStore
{
public:
    struct Member
    {
        std::string deviceHashname;
        std::string profileHashname;
        // Join id or "invited" / "block".
        std::string joinID;
        bool verified = false;
    };

    struct SessionRecord
    {
        std::string fullChatIdentifier;
        std::string hostHashname;
        bool isOpen = false;
        std::string joinID;
        std::uint64_t joinedAt = 0;
        // The id chain. The secret never leaves this device.
        std::string secret;
        std::int64_t sequence = 0;
        std::string lastMessageID;
        std::string currentMessageID;
        std::vector<Member> members;
        // Names of the attachments this session wrote (served to members).
        std::vector<std::string> attachments;
        bool locked = false;
    };

    // An own message that a device has not answered "received" yet: resent
    // as it was (same id, "after", "at", text and HTML) when the device's
    // chat channel comes back.
    struct Undelivered
    {
        std::string deviceHashname;
        std::string messageID;
        std::string afterID;
        std::uint64_t at = 0;
        std::string text;
        std::string html;
    };

    // A message id received from a device: a repeat of it is acknowledged
    // again and changes nothing.
    struct Seen
    {
        std::string deviceHashname;
        std::string messageID;
    };

    virtual ~ZLChatStore() = default;

    // Written on creation and whenever membership, the chain or the lock
    // changes (replaces what was saved for the identifier).
    virtual void saveSession(const SessionRecord& record) = 0;
    // The session was dropped (it never established and held nothing, or it
    // lost a glare): forget it and everything kept for it.
    virtual void removeSession(const std::string& fullChatIdentifier) = 0;

    virtual void addUndelivered(const std::string& fullChatIdentifier, const Undelivered& message) = 0;
    virtual void removeUndelivered(
        const std::string& fullChatIdentifier, const std::string& deviceHashname, const std::string& messageID)
        = 0;
    virtual std::vector<Undelivered> undelivered(const std::string& fullChatIdentifier) = 0;

    virtual void addSeen(const std::string& fullChatIdentifier, const Seen& seen) = 0;
    virtual std::vector<Seen> seen(const std::string& fullChatIdentifier) = 0;
};
