#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The application's data folder and the paths inside it:
// <base>/Zolan Messenger with app.db, cache.db, messages.db and
// attachments/<chat identifier>/. The base is $XDG_DATA_HOME (default
// ~/.local/share) in production and a temporary folder in tests.
class ZLDataFolder
{
public:
    static constexpr std::string_view folderName = "Zolan Messenger";
    static constexpr std::array<std::string_view, 3> databaseNames = { "app.db", "cache.db", "messages.db" };

    explicit ZLDataFolder(std::filesystem::path base);

    // $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share,
    // else the passwd entry's home + /.local/share. Empty when none is known.
    static std::filesystem::path defaultBase();

    // The data folder, created with its parents and mode 0700 when missing.
    // Nothing when it cannot be made or something other than a folder
    // stands in its place (`error` tells why); the next call tries again,
    // and after the first success the path is kept.
    std::optional<std::filesystem::path> applicationDataPath(std::string* error = nullptr);

    // The database files that exist in the data folder (names only), looked
    // for without creating anything: a device that has them has been
    // started and keyed already.
    std::vector<std::string> existingDatabases() const;

    // attachments/<identifier>, created when missing. Only a chat identifier
    // (8 lowercase hex digits) is accepted, so a peer-supplied identifier
    // can never name a path outside the attachments folder.
    std::optional<std::filesystem::path> attachmentPathForIdentifier(std::string_view identifier);

    // Moves a database file and its -journal, -wal and -shm companions aside
    // to "<name>.broken-<stamp>[-n]<suffix>", so nothing is lost. Returns the
    // new path of the main file, or nothing when a move failed (`error` set);
    // a file that does not exist is not an error.
    static std::optional<std::filesystem::path> moveAside(
        const std::filesystem::path& file, std::int64_t stamp, std::string* error = nullptr);

private:
    std::filesystem::path m_base;
    std::optional<std::filesystem::path> m_path;
};
