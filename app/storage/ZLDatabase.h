#pragma once

#include "ZLStatement.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;

// One SQLCipher database file. Opening never creates an in-memory database
// and never creates missing folders: a file that cannot be opened is an
// error the caller reports.
class ZLDatabase
{
public:
    // Opens (creating the file when missing). Null with `error` set on failure.
    static std::unique_ptr<ZLDatabase> open(const std::filesystem::path& path, std::string& error);
    ~ZLDatabase();

    ZLDatabase(const ZLDatabase&) = delete;
    ZLDatabase& operator=(const ZLDatabase&) = delete;

    // Hands the passphrase to SQLCipher; must come before the first
    // statement. SQLCipher derives the key only when the first page is
    // read, so a wrong passphrase shows up as an error of the first query.
    bool key(std::string_view passphrase);

    // A statement without parameters; true on success.
    bool exec(std::string_view sql);
    ZLStatement prepare(std::string_view sql);

    // Runs `sql` and returns the first column of its first row, or nothing
    // on error.
    std::optional<std::int64_t> queryInteger(std::string_view sql);

    std::string lastErrorMessage() const;
    const std::filesystem::path& path() const { return m_path; }
    sqlite3* handle() const { return m_db; }

private:
    ZLDatabase(sqlite3* db, std::filesystem::path path);

    sqlite3* m_db;
    std::filesystem::path m_path;
};
