#pragma once

#include <optional>
#include <string>
#include <vector>

// The command line of `zolan`. Parsed before any QApplication exists, so
// --version and --help work without a display.
struct ZLDesktopArguments
{
    enum class Command
    {
        Run,
        Version,
        Help,
    };

    Command command = Command::Run;
    // Ask for the seed group even when one is stored.
    bool selectSeedGroup = false;
    // Where the "Zolan Messenger" data folder goes; empty: the user's
    // default ($XDG_DATA_HOME). Separate folders are separate profiles.
    std::string dataDir;
    // A thtp: or thchat: URL to open (the desktop's URL scheme handler).
    std::string url;

    // The arguments after the program name; nothing with `error` when they
    // are not a valid command line.
    static std::optional<ZLDesktopArguments> parse(const std::vector<std::string>& arguments, std::string& error);
    static const char* usage();
};
