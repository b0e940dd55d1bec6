#include "ZLMessagesSchema.h"

#include "ZLDatabase.h"

#include <fmt/format.h>
#include <string_view>
#include <vector>

namespace {

const std::vector<std::vector<std::string_view>> steps = {
    // 1: what chats need to go on after a restart. Sessions with their
    // roster and identifier chain; messages kept for each device that has
    // not acknowledged them; the ids already shown, so a resent message is
    // shown once.
    {
        "CREATE TABLE if not exists chat_sessions (chatIdentifier TEXT PRIMARY KEY, hostHashname TEXT NOT NULL, "
        "joinID TEXT NOT NULL, joinedAt INTEGER NOT NULL, secret TEXT NOT NULL, sequence INTEGER NOT NULL, "
        "lastMessageID TEXT, currentMessageID TEXT, recordJSON TEXT NOT NULL, updatedAt INTEGER NOT NULL);",
        "CREATE TABLE if not exists chat_outbox (chatIdentifier TEXT NOT NULL, deviceHashname TEXT NOT NULL, "
        "messageID TEXT NOT NULL, afterID TEXT, at INTEGER NOT NULL, messageText TEXT NOT NULL, "
        "messageHTML TEXT NOT NULL, PRIMARY KEY (chatIdentifier, deviceHashname, messageID));",
        "CREATE TABLE if not exists chat_seen (chatIdentifier TEXT NOT NULL, deviceHashname TEXT NOT NULL, "
        "messageID TEXT NOT NULL, PRIMARY KEY (chatIdentifier, messageID));",
    },
};

} // namespace

ZLMessagesSchema::Result ZLMessagesSchema::migrate(ZLDatabase& db)
{
    static_assert(kVersion > 0);
    Result result;
    auto version = db.queryInteger("PRAGMA user_version;");
    if (!version) {
        return result;
    }
    result.from = result.reached = *version;
    if (steps.size() != static_cast<std::size_t>(kVersion)) {
        return result;
    }
    for (std::int64_t step = *version; step < kVersion; ++step) {
        if (!db.exec("BEGIN IMMEDIATE;")) {
            return result;
        }
        bool applied = true;
        for (std::string_view statement : steps[static_cast<std::size_t>(step)]) {
            applied = applied && db.exec(statement);
        }
        // PRAGMA takes no bound parameters; the value is our own integer.
        applied = applied && db.exec(fmt::format("PRAGMA user_version = {};", step + 1)) && db.exec("COMMIT;");
        if (!applied) {
            db.exec("ROLLBACK;");
            return result;
        }
        result.reached = step + 1;
    }
    result.ok = true;
    return result;
}
