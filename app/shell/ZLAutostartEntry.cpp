#include "ZLAutostartEntry.h"

#include "storage/ZLAtomicFile.h"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// An Exec argument with a space, quote or other reserved character must be
// double-quoted, and inside the quotes ", `, $ and \ escaped.
std::string quotedExecArgument(const std::string& argument)
{
    bool plain = !argument.empty();
    for (char c : argument) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/'
            || c == '.' || c == '-' || c == '_' || c == '+';
        plain = plain && safe;
    }
    if (plain) {
        return argument;
    }
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    // The key file format reads a backslash as an escape of its own, so every
    // backslash of the quoted argument is doubled once more.
    std::string escaped;
    for (char c : quoted) {
        escaped += c;
        if (c == '\\') {
            escaped += '\\';
        }
    }
    return escaped;
}

} // namespace

ZLAutostartEntry::ZLAutostartEntry(fs::path folder, std::string executable)
    : m_folder(std::move(folder))
    , m_executable(std::move(executable))
{
}

fs::path ZLAutostartEntry::defaultFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config && fs::path(config).is_absolute()) {
        return fs::path(config) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".config" / "autostart";
}

std::function<bool(bool)> ZLAutostartEntry::settingHook(std::string executable)
{
    return [executable = std::move(executable)](bool opensAtLogin) {
        std::string error;
        return ZLAutostartEntry(defaultFolder(), executable).set(opensAtLogin, error);
    };
}

bool ZLAutostartEntry::isInstalled() const
{
    std::error_code ec;
    return fs::is_regular_file(path(), ec);
}

std::string ZLAutostartEntry::contents() const
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Zolan Messenger\n"
           "Comment=Peer-to-peer messenger\n"
           "Exec="
        + quotedExecArgument(m_executable)
        + "\n"
          "Icon=org.zolan.Messenger\n"
          "Terminal=false\n"
          "X-GNOME-Autostart-enabled=true\n";
}

bool ZLAutostartEntry::set(bool opensAtLogin, std::string& error)
{
    error.clear();
    const bool done = opensAtLogin ? install(error) : remove(error);
    const bool installed = isInstalled();
    if (done && installed != opensAtLogin) {
        error = "the autostart entry " + path().string() + (installed ? " is still there" : " did not appear");
    }
    return installed;
}

bool ZLAutostartEntry::install(std::string& error)
{
    std::error_code ec;
    fs::create_directories(m_folder, ec);
    if (ec) {
        error = "cannot create the autostart folder " + m_folder.string() + ": " + ec.message();
        return false;
    }
    return ZLAtomicFile::write(path(), contents(), 0644, error);
}

bool ZLAutostartEntry::remove(std::string& error)
{
    std::error_code ec;
    // A missing entry is the wish already; anything else (a folder in its
    // place, no permission) is reported.
    if (!fs::remove(path(), ec) && ec && ec != std::errc::no_such_file_or_directory) {
        error = "cannot remove the autostart entry " + path().string() + ": " + ec.message();
        return false;
    }
    return true;
}
