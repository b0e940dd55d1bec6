#pragma once

#include "runtime/THBytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ZLDatabase;

// What a chat needs to go on after a restart, kept in messages.db (an
// encrypted database, so message text is never on disk in the clear): the
// sessions with their roster and identifier chain, every message not yet
// acknowledged by each recipient device, and the ids already taken from
// each sender.
//
// Loop thread only, like the database controller that owns the handle.
class ZLChatMessagesStore
{
public:
    struct Session
    {
        // "C@H".
        std::string fullChatIdentifier;
        std::string hostHashname;
        // Roster key -> value ("*", hashnames -> join ids or roster words).
        std::map<std::string, std::string> roster;
        std::string joinID;
        std::int64_t joinedAt = 0;
        std::string secret;
        std::int64_t sequence = 0;
        std::string lastMessageID;
        // Small flags the session keeps besides (open, locked, left ...), a
        // JSON object as text.
        std::string stateJSON = "{}";
    };

    struct Outgoing
    {
        std::string messageID;
        std::string deviceHashname;
        // The whole application packet as sent, so a resend is the same bytes.
        THBytes packet;
        std::int64_t queuedAt = 0;
    };

    enum class Seen
    {
        // First time: show and store it.
        New,
        // The same sender again: answer, change nothing.
        Repeat,
        // Held from another sender: drop.
        OtherSender,
        // The store could not answer.
        Failed,
    };

    // Null: nothing is kept (every call fails quietly).
    explicit ZLChatMessagesStore(ZLDatabase* messages);

    bool saveSession(const Session& session, std::int64_t now);
    std::optional<Session> session(const std::string& fullChatIdentifier);
    // Oldest update first.
    std::vector<Session> sessions();
    // Forgets the session with its outbox and seen ids.
    bool removeSession(const std::string& fullChatIdentifier);

    // Keeps `packet` for each device until it acknowledges `messageID`.
    bool queue(const std::string& fullChatIdentifier, const std::string& messageID,
        const std::vector<std::string>& devices, THByteView packet, std::int64_t now);
    bool acknowledge(const std::string& fullChatIdentifier, const std::string& messageID, const std::string& device);
    // In queueing order.
    std::vector<Outgoing> pending(const std::string& fullChatIdentifier, const std::string& device);
    std::vector<Outgoing> pending(const std::string& fullChatIdentifier);

    // Records that `device` sent `messageID` unless the id is known.
    Seen markSeen(const std::string& fullChatIdentifier, const std::string& messageID, const std::string& device);

private:
    ZLDatabase* m_db;
};
