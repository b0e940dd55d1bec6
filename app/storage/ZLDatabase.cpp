/*
 * Wraps one sqlite3 connection, from opening and keying it to running statements and closing it.
 * exec and queryInteger both go through prepare, so their errors end up in the connection's last
 * message, which lastErrorMessage reads and a later call on the connection can replace.
 */
#include "ZLDatabase.h"

#include "ZLSQLite.h"

std::unique_ptr<ZLDatabase> ZLDatabase::open(const std::filesystem::path& path, std::string& error)
{
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int result = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (result != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and the message belongs to it,
        // so it is copied before the close.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(result);
        sqlite3_close(db);
        return nullptr;
    }
    return std::unique_ptr<ZLDatabase>(new ZLDatabase(db, path));
}

ZLDatabase::ZLDatabase(sqlite3* db, std::filesystem::path path)
    : m_db(db)
    , m_path(std::move(path))
{
}

ZLDatabase::~ZLDatabase()
{
    // Statements are finalised by their owners before this; close_v2 defers
    // the close until they are, instead of failing.
    sqlite3_close_v2(m_db);
}

bool ZLDatabase::key(std::string_view passphrase)
{
    return sqlite3_key(m_db, passphrase.data(), static_cast<int>(passphrase.size())) == SQLITE_OK;
}

bool ZLDatabase::exec(std::string_view sql)
{
    return prepare(sql).run();
}

ZLStatement ZLDatabase::prepare(std::string_view sql)
{
    return ZLStatement(m_db, sql);
}

std::optional<std::int64_t> ZLDatabase::queryInteger(std::string_view sql)
{
    ZLStatement statement = prepare(sql);
    if (!statement.step()) {
        // step() is false both at the end and on error; failed() separates them, so a query
        // without rows gives 0.
        if (statement.failed()) {
            return std::nullopt;
        }
        return 0;
    }
    return statement.firstInteger();
}

std::string ZLDatabase::lastErrorMessage() const
{
    return sqlite3_errmsg(m_db);
}
