/*
 * Finds and creates the application's folder under a base path, hands out private attachment
 * folders beneath it, and renames database files out of the way. applicationDataPath creates the
 * folder through ensurePrivateFolder and remembers it in m_path, so attachmentPathForIdentifier
 * can ask for it on each call at little cost. existingDatabases and moveAside work on the file
 * system directly and do not use m_path. Failures come back as empty values, with a reason in the
 * error string where the caller passes one.
 */
#include "ZLDataFolder.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The identifier becomes a folder name, so length and characters are both checked: "0a1b2c3d"
// passes, while "0A1B2C3D" and "../../ab" have eight characters too and fail.
bool isChatIdentifier(std::string_view identifier)
{
    if (identifier.size() != 8) {
        return false;
    }
    for (char c : identifier) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A folder that is ours alone: created when missing, mode 0700.
bool ensurePrivateFolder(const fs::path& path, std::string* error)
{
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link in this place is refused below even
    // when it points to a folder.
    auto status = fs::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        if (error) {
            *error = ec.message();
        }
        return false;
    }
    if (fs::exists(status) && !fs::is_directory(status)) {
        if (error) {
            *error = "a file that is not a folder is in its place";
        }
        return false;
    }
    if (!fs::exists(status)) {
        fs::create_directories(path, ec);
        if (ec) {
            if (error) {
                *error = ec.message();
            }
            return false;
        }
    }
    // chmod runs for a folder that was already there too, so wider permissions are narrowed to the
    // owner. access then confirms that entries can be created and reached inside.
    if (::chmod(path.c_str(), 0700) != 0 || ::access(path.c_str(), W_OK | X_OK) != 0) {
        if (error) {
            *error = std::error_code(errno, std::generic_category()).message();
        }
        return false;
    }
    return true;
}

} // namespace

ZLDataFolder::ZLDataFolder(fs::path base)
    : m_base(std::move(base))
{
}

fs::path ZLDataFolder::defaultBase()
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/') {
        return fs::path(dataHome);
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return fs::path(home) / ".local" / "share";
    }
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* result = nullptr;
    // A zero return with a null result means the user has no entry, so both are tested. pw_dir
    // points into buffer, and the returned path copies it before buffer is destroyed.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return fs::path(result->pw_dir) / ".local" / "share";
    }
    return {};
}

std::vector<std::string> ZLDataFolder::existingDatabases() const
{
    std::vector<std::string> found;
    for (auto name : databaseNames) {
        std::error_code ec;
        // symlink_status: a dangling link still stands where a database
        // goes. A file that cannot be looked at counts as there.
        if (fs::symlink_status(m_base / folderName / name, ec).type() != fs::file_type::not_found) {
            found.emplace_back(name);
        }
    }
    return found;
}

std::optional<fs::path> ZLDataFolder::applicationDataPath(std::string* error)
{
    if (m_path) {
        return m_path;
    }
    if (m_base.empty()) {
        if (error) {
            *error = "no home folder is known";
        }
        return std::nullopt;
    }
    fs::path path = m_base / folderName;
    if (!ensurePrivateFolder(path, error)) {
        return std::nullopt;
    }
    m_path = path;
    return m_path;
}

std::optional<fs::path> ZLDataFolder::attachmentPathForIdentifier(std::string_view identifier)
{
    if (!isChatIdentifier(identifier)) {
        return std::nullopt;
    }
    auto data = applicationDataPath();
    if (!data) {
        return std::nullopt;
    }
    fs::path path = *data / "attachments" / std::string(identifier);
    if (!ensurePrivateFolder(path, nullptr)) {
        return std::nullopt;
    }
    return path;
}

std::optional<fs::path> ZLDataFolder::moveAside(const fs::path& file, std::int64_t stamp, std::string* error)
{
    static constexpr std::string_view suffixes[] = { "", "-journal", "-wal", "-shm" };
    std::error_code ec;
    // One tag for the whole set, free for every companion file.
    std::string tag;
    // With stamp 1700000000, app.db first tries app.db.broken-1700000000, then
    // app.db.broken-1700000000-1 and so on, until none of the four names is taken.
    for (int attempt = 0;; ++attempt) {
        tag = ".broken-";
        tag += std::to_string(stamp);
        if (attempt) {
            tag += "-";
            tag += std::to_string(attempt);
        }
        bool free = true;
        for (auto suffix : suffixes) {
            fs::path target = file;
            target += tag;
            target += std::string(suffix);
            if (fs::exists(fs::symlink_status(target, ec))) {
                free = false;
            }
        }
        if (free) {
            break;
        }
    }
    fs::path moved = file;
    moved += tag;
    for (auto suffix : suffixes) {
        fs::path source = file;
        source += std::string(suffix);
        if (!fs::exists(fs::symlink_status(source, ec))) {
            continue;
        }
        // The suffix goes after the tag: app.db-wal becomes app.db.broken-1700000000-wal, the name
        // SQLite looks for beside app.db.broken-1700000000, so the moved set still belongs
        // together.
        fs::path target = moved;
        target += std::string(suffix);
        fs::rename(source, target, ec);
        if (ec) {
            if (error) {
                *error = source.filename().string() + ": " + ec.message();
            }
            return std::nullopt;
        }
    }
    return moved;
}
