/*
 * Wraps a prepared SQLite statement from compilation through binding and stepping to reading
 * columns by name. Compile, bind and step errors all end in one flag that later calls never clear,
 * so a caller can chain binds and check once after run(). Binds come before the first step, and
 * columns are read while step() has just returned true. The object owns its handle, and a move
 * hands it over.
 */
#include "ZLStatement.h"

#include "ZLSQLite.h"

#include <utility>

ZLStatement::ZLStatement(sqlite3* db, std::string_view sql)
{
    // The view's length is passed along, so the SQL needs no terminating NUL. With a null tail
    // pointer, only the first statement in the text is compiled.
    if (!db || sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        m_failed = true;
    }
}

ZLStatement::~ZLStatement()
{
    sqlite3_finalize(m_statement);
}

ZLStatement::ZLStatement(ZLStatement&& other) noexcept
    : m_statement(std::exchange(other.m_statement, nullptr))
    , m_failed(other.m_failed)
    , m_columns(std::move(other.m_columns))
{
}

ZLStatement& ZLStatement::operator=(ZLStatement&& other) noexcept
{
    // Without this check, self-assignment would finalize the handle and then keep the dangling
    // pointer.
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_statement = std::exchange(other.m_statement, nullptr);
        m_failed = other.m_failed;
        m_columns = std::move(other.m_columns);
    }
    return *this;
}

ZLStatement& ZLStatement::bind(int index, std::string_view text) &
{
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before step().
    if (m_statement
        && sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT)
            != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

ZLStatement& ZLStatement::bind(int index, std::int64_t value) &
{
    if (m_statement && sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

ZLStatement& ZLStatement::bindBlob(int index, THByteView bytes) &
{
    // An empty blob is bound as a zero-length blob, not as NULL.
    static const std::uint8_t empty = 0;
    const void* data = bytes.empty() ? &empty : bytes.data();
    if (m_statement
        && sqlite3_bind_blob(m_statement, index, data, static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

ZLStatement& ZLStatement::bindNull(int index) &
{
    if (m_statement && sqlite3_bind_null(m_statement, index) != SQLITE_OK) {
        m_failed = true;
    }
    return *this;
}

bool ZLStatement::step()
{
    // A failed bind stops the statement from running with a parameter missing: bind(3, x) on a
    // two-parameter statement sets m_failed, and run() then returns false without executing
    // anything.
    if (!m_statement || m_failed) {
        return false;
    }
    int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result != SQLITE_DONE) {
        m_failed = true;
    }
    return false;
}

bool ZLStatement::run()
{
    while (step()) { }
    return !m_failed;
}

int ZLStatement::columnIndex(std::string_view column) const
{
    if (!m_statement) {
        return -1;
    }
    // The name table is built on the first lookup and kept for later rows. For "SELECT id, name"
    // it holds id at 0 and name at 1; of two columns with the same name, emplace keeps the first.
    if (m_columns.empty()) {
        int count = sqlite3_column_count(m_statement);
        for (int i = 0; i < count; ++i) {
            const char* name = sqlite3_column_name(m_statement, i);
            if (name) {
                m_columns.emplace(name, i);
            }
        }
    }
    auto found = m_columns.find(column);
    return found == m_columns.end() ? -1 : found->second;
}

std::optional<std::string> ZLStatement::text(std::string_view column) const
{
    int index = columnIndex(column);
    if (index < 0 || sqlite3_column_type(m_statement, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    // Text is fetched before its size, because sqlite3_column_text may convert the value and
    // sqlite3_column_bytes then reports the converted length.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, index));
    int size = sqlite3_column_bytes(m_statement, index);
    return std::string(data ? data : "", data ? static_cast<std::size_t>(size) : 0);
}

std::optional<THBytes> ZLStatement::blob(std::string_view column) const
{
    int index = columnIndex(column);
    if (index < 0 || sqlite3_column_type(m_statement, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, index));
    int size = sqlite3_column_bytes(m_statement, index);
    // SQLite returns a null pointer for a zero-length blob, so this yields empty bytes, distinct
    // from the nullopt given for NULL.
    if (!data || size <= 0) {
        return THBytes {};
    }
    return THBytes(data, data + size);
}

std::optional<std::int64_t> ZLStatement::integer(std::string_view column) const
{
    int index = columnIndex(column);
    if (index < 0 || sqlite3_column_type(m_statement, index) == SQLITE_NULL) {
        return std::nullopt;
    }
    return sqlite3_column_int64(m_statement, index);
}

std::int64_t ZLStatement::firstInteger() const
{
    return m_statement ? sqlite3_column_int64(m_statement, 0) : 0;
}
