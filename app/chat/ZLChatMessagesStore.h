#pragma once

#include "ZLChatStore.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ZLDatabase;

// The chat store over messages.db (an encrypted database, so message text
// and chain secrets are never on disk in the clear): sessions, own messages
// not yet acknowledged per device, and the ids taken from each sender. The
// tables come from the messages.db migration.
//
// Loop thread only, like the database controller that owns the handle. A
// failed write is reported through `onError` (with sizes, never text) and
// the chat goes on in memory.
class ZLChatMessagesStore : public ZLChatStore
{
public:
    using ErrorHandler = std::function<void(const std::string& what)>;

    // Null: nothing is kept.
    ZLChatMessagesStore(ZLDatabase* messages, std::function<std::int64_t()> clock, ErrorHandler onError = {});

    // Every saved session, least recently saved first.
    std::vector<SessionRecord> sessions();

    void saveSession(const SessionRecord& record) override;
    void removeSession(const std::string& fullChatIdentifier) override;
    void addUndelivered(const std::string& fullChatIdentifier, const Undelivered& message) override;
    void removeUndelivered(const std::string& fullChatIdentifier, const std::string& deviceHashname,
        const std::string& messageID) override;
    std::vector<Undelivered> undelivered(const std::string& fullChatIdentifier) override;
    void addSeen(const std::string& fullChatIdentifier, const Seen& seen) override;
    std::vector<Seen> seen(const std::string& fullChatIdentifier) override;

private:
    void failed(const std::string& what);

    ZLDatabase* m_db;
    std::function<std::int64_t()> m_clock;
    ErrorHandler m_onError;
};
