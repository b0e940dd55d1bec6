#pragma once

#include "runtime/THBytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// One prepared statement. Values are always bound, never spliced into the
// SQL text. Rows are read by column name.
class ZLStatement
{
public:
    ZLStatement() = default;
    ZLStatement(sqlite3* db, std::string_view sql);
    ~ZLStatement();
    ZLStatement(ZLStatement&& other) noexcept;
    ZLStatement& operator=(ZLStatement&& other) noexcept;
    ZLStatement(const ZLStatement&) = delete;
    ZLStatement& operator=(const ZLStatement&) = delete;

    // False when the statement failed to compile.
    bool isValid() const { return m_statement != nullptr; }

    // Parameters are numbered from 1.
    // Chainable on a named statement and on a temporary
    // (`auto s = db.prepare(sql).bind(1, x);`).
    ZLStatement& bind(int index, std::string_view text) &;
    ZLStatement& bind(int index, std::int64_t value) &;
    ZLStatement& bindBlob(int index, THByteView bytes) &;
    ZLStatement& bindNull(int index) &;
    ZLStatement&& bind(int index, std::string_view text) && { return std::move(bind(index, text)); }
    ZLStatement&& bind(int index, std::int64_t value) && { return std::move(bind(index, value)); }
    ZLStatement&& bindBlob(int index, THByteView bytes) && { return std::move(bindBlob(index, bytes)); }
    ZLStatement&& bindNull(int index) && { return std::move(bindNull(index)); }

    // Advances to the next row: true when a row is available. False at the
    // end or on an error (`failed()` tells which).
    bool step();
    // Runs the statement to its end, discarding rows; true on success.
    bool run();
    bool failed() const { return m_failed; }

    std::optional<std::string> text(std::string_view column) const;
    std::optional<THBytes> blob(std::string_view column) const;
    std::optional<std::int64_t> integer(std::string_view column) const;
    // First column of the current row, for COUNT(*) and the like.
    std::int64_t firstInteger() const;

private:
    int columnIndex(std::string_view column) const;

    sqlite3_stmt* m_statement = nullptr;
    bool m_failed = false;
    mutable std::map<std::string, int, std::less<>> m_columns;
};
