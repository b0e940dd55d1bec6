#include "ZLChatMessagesStore.h"

#include "storage/ZLDatabase.h"

#include <nlohmann/json.hpp>

namespace {

std::string rosterText(const std::map<std::string, std::string>& roster)
{
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, value] : roster) {
        document[key] = value;
    }
    return document.dump();
}

std::map<std::string, std::string> rosterFrom(const std::string& text)
{
    std::map<std::string, std::string> roster;
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return roster;
    }
    for (const auto& [key, value] : document.items()) {
        if (value.is_string()) {
            roster[key] = value.get<std::string>();
        }
    }
    return roster;
}

ZLChatMessagesStore::Session sessionFrom(const ZLStatement& row)
{
    ZLChatMessagesStore::Session session;
    session.fullChatIdentifier = row.text("chatIdentifier").value_or("");
    session.hostHashname = row.text("hostHashname").value_or("");
    session.roster = rosterFrom(row.text("rosterJSON").value_or("{}"));
    session.joinID = row.text("joinID").value_or("");
    session.joinedAt = row.integer("joinedAt").value_or(0);
    session.secret = row.text("secret").value_or("");
    session.sequence = row.integer("sequence").value_or(0);
    session.lastMessageID = row.text("lastMessageID").value_or("");
    session.stateJSON = row.text("stateJSON").value_or("{}");
    return session;
}

// Commits unless told otherwise; rolls back when left open.
class Transaction
{
public:
    explicit Transaction(ZLDatabase& db)
        : m_db(db)
        , m_open(db.exec("BEGIN IMMEDIATE;"))
    {
    }
    ~Transaction()
    {
        if (m_open) {
            m_db.exec("ROLLBACK;");
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool isOpen() const { return m_open; }
    bool commit()
    {
        if (!m_open) {
            return false;
        }
        m_open = false;
        if (m_db.exec("COMMIT;")) {
            return true;
        }
        m_db.exec("ROLLBACK;");
        return false;
    }

private:
    ZLDatabase& m_db;
    bool m_open;
};

} // namespace

ZLChatMessagesStore::ZLChatMessagesStore(ZLDatabase* messages)
    : m_db(messages)
{
}

bool ZLChatMessagesStore::saveSession(const Session& session, std::int64_t now)
{
    if (!m_db) {
        return false;
    }
    return m_db
        ->prepare("INSERT OR REPLACE INTO chat_sessions (chatIdentifier, hostHashname, rosterJSON, joinID, joinedAt, "
                  "secret, sequence, lastMessageID, stateJSON, updatedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, session.fullChatIdentifier)
        .bind(2, session.hostHashname)
        .bind(3, rosterText(session.roster))
        .bind(4, session.joinID)
        .bind(5, session.joinedAt)
        .bind(6, session.secret)
        .bind(7, session.sequence)
        .bind(8, session.lastMessageID)
        .bind(9, session.stateJSON)
        .bind(10, now)
        .run();
}

std::optional<ZLChatMessagesStore::Session> ZLChatMessagesStore::session(const std::string& fullChatIdentifier)
{
    if (!m_db) {
        return std::nullopt;
    }
    auto row = m_db->prepare("SELECT * FROM chat_sessions WHERE chatIdentifier = ?").bind(1, fullChatIdentifier);
    if (!row.step()) {
        return std::nullopt;
    }
    return sessionFrom(row);
}

std::vector<ZLChatMessagesStore::Session> ZLChatMessagesStore::sessions()
{
    std::vector<Session> found;
    if (!m_db) {
        return found;
    }
    auto rows = m_db->prepare("SELECT * FROM chat_sessions ORDER BY updatedAt, rowid");
    while (rows.step()) {
        found.push_back(sessionFrom(rows));
    }
    return found;
}

bool ZLChatMessagesStore::removeSession(const std::string& fullChatIdentifier)
{
    if (!m_db) {
        return false;
    }
    Transaction transaction(*m_db);
    bool removed = transaction.isOpen();
    for (const char* sql : { "DELETE FROM chat_sessions WHERE chatIdentifier = ?",
             "DELETE FROM chat_outbox WHERE chatIdentifier = ?", "DELETE FROM chat_seen WHERE chatIdentifier = ?" }) {
        removed = removed && m_db->prepare(sql).bind(1, fullChatIdentifier).run();
    }
    return removed && transaction.commit();
}

bool ZLChatMessagesStore::queue(const std::string& fullChatIdentifier, const std::string& messageID,
    const std::vector<std::string>& devices, THByteView packet, std::int64_t now)
{
    if (!m_db) {
        return false;
    }
    Transaction transaction(*m_db);
    bool queued = transaction.isOpen();
    for (const auto& device : devices) {
        queued = queued
            && m_db->prepare("INSERT OR REPLACE INTO chat_outbox (chatIdentifier, messageID, deviceHashname, packet, "
                             "queuedAt) VALUES (?, ?, ?, ?, ?)")
                   .bind(1, fullChatIdentifier)
                   .bind(2, messageID)
                   .bind(3, device)
                   .bindBlob(4, packet)
                   .bind(5, now)
                   .run();
    }
    return queued && transaction.commit();
}

bool ZLChatMessagesStore::acknowledge(
    const std::string& fullChatIdentifier, const std::string& messageID, const std::string& device)
{
    if (!m_db) {
        return false;
    }
    return m_db->prepare("DELETE FROM chat_outbox WHERE chatIdentifier = ? AND messageID = ? AND deviceHashname = ?")
        .bind(1, fullChatIdentifier)
        .bind(2, messageID)
        .bind(3, device)
        .run();
}

std::vector<ZLChatMessagesStore::Outgoing> ZLChatMessagesStore::pending(
    const std::string& fullChatIdentifier, const std::string& device)
{
    std::vector<Outgoing> found;
    if (!m_db) {
        return found;
    }
    auto rows = m_db->prepare("SELECT * FROM chat_outbox WHERE chatIdentifier = ? AND deviceHashname = ? ORDER BY "
                              "queuedAt, rowid")
                    .bind(1, fullChatIdentifier)
                    .bind(2, device);
    while (rows.step()) {
        found.push_back({ rows.text("messageID").value_or(""), rows.text("deviceHashname").value_or(""),
            rows.blob("packet").value_or(THBytes {}), rows.integer("queuedAt").value_or(0) });
    }
    return found;
}

std::vector<ZLChatMessagesStore::Outgoing> ZLChatMessagesStore::pending(const std::string& fullChatIdentifier)
{
    std::vector<Outgoing> found;
    if (!m_db) {
        return found;
    }
    auto rows = m_db->prepare("SELECT * FROM chat_outbox WHERE chatIdentifier = ? ORDER BY queuedAt, rowid")
                    .bind(1, fullChatIdentifier);
    while (rows.step()) {
        found.push_back({ rows.text("messageID").value_or(""), rows.text("deviceHashname").value_or(""),
            rows.blob("packet").value_or(THBytes {}), rows.integer("queuedAt").value_or(0) });
    }
    return found;
}

ZLChatMessagesStore::Seen ZLChatMessagesStore::markSeen(
    const std::string& fullChatIdentifier, const std::string& messageID, const std::string& device)
{
    if (!m_db) {
        return Seen::Failed;
    }
    auto known = m_db->prepare("SELECT deviceHashname FROM chat_seen WHERE chatIdentifier = ? AND messageID = ?")
                     .bind(1, fullChatIdentifier)
                     .bind(2, messageID);
    if (known.step()) {
        return known.text("deviceHashname").value_or("") == device ? Seen::Repeat : Seen::OtherSender;
    }
    if (known.failed()) {
        return Seen::Failed;
    }
    bool stored = m_db->prepare("INSERT INTO chat_seen (chatIdentifier, messageID, deviceHashname) VALUES (?, ?, ?)")
                      .bind(1, fullChatIdentifier)
                      .bind(2, messageID)
                      .bind(3, device)
                      .run();
    return stored ? Seen::New : Seen::Failed;
}
