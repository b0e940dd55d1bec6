#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Launch at login on a freedesktop session: the application's entry in the
// user's autostart folder. Whether the application opens at login is
// whether that file exists, so callers store what `set` reports afterwards,
// never what was asked for.
class ZLAutostartEntry
{
public:
    static constexpr std::string_view kFileName = "org.zolan.Messenger.desktop";

    // `folder`: the autostart folder (defaultFolder() outside tests);
    // `executable`: what the session starts.
    ZLAutostartEntry(std::filesystem::path folder, std::string executable);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when the variable
    // is unset, empty or relative (a relative one must be ignored).
    static std::filesystem::path defaultFolder();

    // For ZLDatabaseController::Options::setOpensAtLogin: the first-start
    // answer makes (or removes) the entry in the default folder.
    static std::function<bool(bool)> settingHook(std::string executable);

    std::filesystem::path path() const { return m_folder / std::string(kFileName); }
    bool isInstalled() const;
    // Writes the entry (atomically, making the folder when missing) or
    // removes it. Returns isInstalled() afterwards; `error` says what went
    // wrong when that is not what was asked.
    bool set(bool opensAtLogin, std::string& error);

    // The desktop entry text; the executable is quoted as the entry format
    // asks when it holds anything beyond plain path characters.
    std::string contents() const;

private:
    bool install(std::string& error);
    bool remove(std::string& error);

    std::filesystem::path m_folder;
    std::string m_executable;
};
