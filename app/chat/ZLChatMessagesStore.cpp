/*
 * Keeps chat sessions, unacknowledged outgoing messages and the ids of received messages in three
 * tables. The session fields without a column of their own travel as one JSON text, which is read
 * back leniently so that a damaged document costs only those fields. Without a database, writes do
 * nothing and reads return empty lists. Database failures go to the error handler and are not
 * returned to the caller, so a caller cannot tell from a write whether it reached the disk.
 */
#include "ZLChatMessagesStore.h"

#include "storage/ZLDatabase.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace {

// SQLite integers are signed 64-bit, so a larger time is stored as the greatest signed value
// instead of wrapping to a negative one.
std::int64_t toStored(std::uint64_t value)
{
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
        ? std::numeric_limits<std::int64_t>::max()
        : static_cast<std::int64_t>(value);
}

// A missing, zero or negative column reads as 0, because a direct cast would turn -1 into a huge
// time.
std::uint64_t fromStored(std::optional<std::int64_t> value)
{
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

// Builds the text that readRecord takes apart; the key names and value types in the two must stay
// in step.
std::string recordText(const ZLChatStore::SessionRecord& record)
{
    nlohmann::json members = nlohmann::json::array();
    for (const auto& member : record.members) {
        members.push_back({ { "device", member.deviceHashname }, { "profile", member.profileHashname },
            { "join", member.joinID }, { "verified", member.verified } });
    }
    nlohmann::json document { { "open", record.isOpen }, { "locked", record.locked }, { "members", members },
        { "attachments", record.attachments } };
    // Names written by us may be any bytes the user chose: never throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Treats a value of the wrong type like a missing key, so reading a document does not throw. It
// handles bool and std::string only: the second branch fetches a string whatever other type T is.
template <typename T> T valueOr(const nlohmann::json& document, const char* key, T fallback)
{
    auto it = document.find(key);
    if (it == document.end()) {
        return fallback;
    }
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->template get<bool>() : fallback;
    } else {
        return it->is_string() ? it->template get<std::string>() : fallback;
    }
}

void readRecord(const std::string& text, ZLChatStore::SessionRecord& record)
{
    // With exceptions turned off, broken text gives a discarded value that is no object, and the
    // record keeps the defaults it came with.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return;
    }
    record.isOpen = valueOr(document, "open", false);
    record.locked = valueOr(document, "locked", false);
    if (auto members = document.find("members"); members != document.end() && members->is_array()) {
        for (const auto& entry : *members) {
            if (!entry.is_object()) {
                continue;
            }
            // An entry without a join id reads as "invited", the roster word for a device that has
            // not joined yet.
            record.members.push_back(
                { valueOr<std::string>(entry, "device", ""), valueOr<std::string>(entry, "profile", ""),
                    valueOr<std::string>(entry, "join", "invited"), valueOr(entry, "verified", false) });
        }
    }
    if (auto names = document.find("attachments"); names != document.end() && names->is_array()) {
        for (const auto& name : *names) {
            if (name.is_string()) {
                record.attachments.push_back(name.get<std::string>());
            }
        }
    }
}

} // namespace

ZLChatMessagesStore::ZLChatMessagesStore(
    ZLDatabase* messages, std::function<std::int64_t()> clock, ErrorHandler onError)
    : m_db(messages)
    , m_clock(std::move(clock))
    , m_onError(std::move(onError))
{
}

// Needs a database, since it asks it for the last error. Each public method returns early without
// one, before it can get here.
void ZLChatMessagesStore::failed(const std::string& what)
{
    if (m_onError) {
        m_onError(what + ": " + m_db->lastErrorMessage());
    }
}

std::vector<ZLChatStore::SessionRecord> ZLChatMessagesStore::sessions()
{
    std::vector<SessionRecord> found;
    if (!m_db) {
        return found;
    }
    // Sessions saved at the same clock value fall back to rowid order, which keeps the result
    // stable.
    auto rows = m_db->prepare("SELECT * FROM chat_sessions ORDER BY updatedAt, rowid");
    while (rows.step()) {
        SessionRecord record;
        record.fullChatIdentifier = rows.text("chatIdentifier").value_or("");
        record.hostHashname = rows.text("hostHashname").value_or("");
        record.joinID = rows.text("joinID").value_or("");
        record.joinedAt = fromStored(rows.integer("joinedAt"));
        record.secret = rows.text("secret").value_or("");
        record.sequence = rows.integer("sequence").value_or(0);
        record.lastMessageID = rows.text("lastMessageID").value_or("");
        record.currentMessageID = rows.text("currentMessageID").value_or("");
        readRecord(rows.text("recordJSON").value_or("{}"), record);
        found.push_back(std::move(record));
    }
    // The loop ends the same way at the last row and at an error, so the error has to be asked for
    // afterwards. The rows read up to then are still returned.
    if (rows.failed()) {
        failed("reading chat sessions");
    }
    return found;
}

// Writes the whole record every time: a member or attachment missing from `record` is gone from
// the stored session as well.
void ZLChatMessagesStore::saveSession(const SessionRecord& record)
{
    if (!m_db) {
        return;
    }
    // Placeholders are bound by position, so the column list, the question marks and the bind
    // numbers have to change together.
    bool saved
        = m_db->prepare("INSERT OR REPLACE INTO chat_sessions (chatIdentifier, hostHashname, joinID, joinedAt, secret, "
                        "sequence, lastMessageID, currentMessageID, recordJSON, updatedAt) VALUES (?, ?, ?, ?, ?, ?, "
                        "?, ?, ?, ?)")
              .bind(1, record.fullChatIdentifier)
              .bind(2, record.hostHashname)
              .bind(3, record.joinID)
              .bind(4, toStored(record.joinedAt))
              .bind(5, record.secret)
              .bind(6, record.sequence)
              .bind(7, record.lastMessageID)
              .bind(8, record.currentMessageID)
              .bind(9, recordText(record))
              .bind(10, m_clock ? m_clock() : 0)
              .run();
    if (!saved) {
        failed("saving a chat session");
    }
}

void ZLChatMessagesStore::removeSession(const std::string& fullChatIdentifier)
{
    if (!m_db) {
        return;
    }
    // One transaction covers the three tables, so a session does not vanish while its kept
    // messages and seen ids stay behind. IMMEDIATE takes the write lock at the start instead of at
    // the first delete.
    bool removed = m_db->exec("BEGIN IMMEDIATE;");
    for (const char* sql : { "DELETE FROM chat_sessions WHERE chatIdentifier = ?",
             "DELETE FROM chat_outbox WHERE chatIdentifier = ?", "DELETE FROM chat_seen WHERE chatIdentifier = ?" }) {
        // After the first failure the remaining statements are skipped, and so is the commit.
        removed = removed && m_db->prepare(sql).bind(1, fullChatIdentifier).run();
    }
    removed = removed && m_db->exec("COMMIT;");
    if (!removed) {
        // Reported before the rollback, while the last error still belongs to the step that
        // failed.
        failed("removing a chat session");
        m_db->exec("ROLLBACK;");
    }
}

// Stores one row per receiving device: a message to three devices makes three rows, and each is
// removed separately when its device acknowledges it.
void ZLChatMessagesStore::addUndelivered(const std::string& fullChatIdentifier, const Undelivered& message)
{
    if (!m_db) {
        return;
    }
    auto insert = m_db->prepare("INSERT OR REPLACE INTO chat_outbox (chatIdentifier, deviceHashname, messageID, "
                                "afterID, at, messageText, messageHTML) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, fullChatIdentifier).bind(2, message.deviceHashname).bind(3, message.messageID);
    // The first message of a chain has no predecessor and is stored with NULL, which undelivered()
    // turns back into an empty string.
    if (message.afterID.empty()) {
        insert.bindNull(4);
    } else {
        insert.bind(4, message.afterID);
    }
    if (!insert.bind(5, toStored(message.at)).bind(6, message.text).bind(7, message.html).run()) {
        failed("keeping a message of " + std::to_string(message.text.size()) + " bytes");
    }
}

void ZLChatMessagesStore::removeUndelivered(
    const std::string& fullChatIdentifier, const std::string& deviceHashname, const std::string& messageID)
{
    if (!m_db) {
        return;
    }
    if (!m_db->prepare("DELETE FROM chat_outbox WHERE chatIdentifier = ? AND deviceHashname = ? AND messageID = ?")
             .bind(1, fullChatIdentifier)
             .bind(2, deviceHashname)
             .bind(3, messageID)
             .run()) {
        failed("forgetting a delivered message");
    }
}

std::vector<ZLChatStore::Undelivered> ZLChatMessagesStore::undelivered(const std::string& fullChatIdentifier)
{
    std::vector<Undelivered> found;
    if (!m_db) {
        return found;
    }
    // Rowid order is the order of insertion, so a restored session resends its messages in the
    // order they were written.
    auto rows = m_db->prepare("SELECT * FROM chat_outbox WHERE chatIdentifier = ? ORDER BY rowid")
                    .bind(1, fullChatIdentifier);
    while (rows.step()) {
        found.push_back({ rows.text("deviceHashname").value_or(""), rows.text("messageID").value_or(""),
            rows.text("afterID").value_or(""), fromStored(rows.integer("at")), rows.text("messageText").value_or(""),
            rows.text("messageHTML").value_or("") });
    }
    if (rows.failed()) {
        failed("reading kept messages");
    }
    return found;
}

void ZLChatMessagesStore::addSeen(const std::string& fullChatIdentifier, const Seen& seen)
{
    if (!m_db) {
        return;
    }
    // The first sender of an id keeps it.
    if (!m_db->prepare("INSERT OR IGNORE INTO chat_seen (chatIdentifier, deviceHashname, messageID) VALUES (?, ?, ?)")
             .bind(1, fullChatIdentifier)
             .bind(2, seen.deviceHashname)
             .bind(3, seen.messageID)
             .run()) {
        failed("recording a message id");
    }
}

// Gives the sender of each recorded id, from which a restored session recognises a repeated
// message and one that reuses another device's id.
std::vector<ZLChatStore::Seen> ZLChatMessagesStore::seen(const std::string& fullChatIdentifier)
{
    std::vector<Seen> found;
    if (!m_db) {
        return found;
    }
    auto rows
        = m_db->prepare("SELECT * FROM chat_seen WHERE chatIdentifier = ? ORDER BY rowid").bind(1, fullChatIdentifier);
    while (rows.step()) {
        found.push_back({ rows.text("deviceHashname").value_or(""), rows.text("messageID").value_or("") });
    }
    return found;
}
