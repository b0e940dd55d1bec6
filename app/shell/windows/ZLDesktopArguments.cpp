/*
 * Reads the command line in one pass from left to right and gives up at the first argument it
 * cannot take. Options fill their fields as they are met, and whatever does not begin with a dash
 * is treated as the URL. On failure the caller gets no partial result, only the message in
 * `error`.
 */
#include "ZLDesktopArguments.h"

#include "ZLHandoverURL.h"

std::optional<ZLDesktopArguments> ZLDesktopArguments::parse(
    const std::vector<std::string>& arguments, std::string& error)
{
    ZLDesktopArguments parsed;
    auto failure = [&error](std::string message) -> std::optional<ZLDesktopArguments> {
        error = std::move(message);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--version") {
            // The loop goes on, so later arguments are still checked and the last command wins:
            // "--version --help" gives Help, and "--version --bogus" fails.
            parsed.command = Command::Version;
        } else if (argument == "--help" || argument == "-h") {
            parsed.command = Command::Help;
        } else if (argument == "--select-seed-group") {
            parsed.selectSeedGroup = true;
        } else if (argument == "--data-dir" || argument.rfind("--data-dir=", 0) == 0) {
            std::string value;
            if (argument == "--data-dir") {
                if (i + 1 == arguments.size()) {
                    return failure("--data-dir needs a folder");
                }
                // Takes the next argument whatever it looks like and steps past it: "--data-dir
                // --help" names a folder called "--help".
                value = arguments[++i];
            } else {
                value = argument.substr(std::string("--data-dir=").size());
            }
            // Catches "--data-dir=" as well as an empty argument after "--data-dir".
            if (value.empty()) {
                return failure("--data-dir needs a folder");
            }
            // When the option is repeated, the last folder wins.
            parsed.dataDir = value;
        } else if (!argument.empty() && argument[0] == '-') {
            return failure("unknown option " + argument);
        } else if (!parsed.url.empty()) {
            return failure("only one URL can be opened");
        } else if (!ZLHandoverURL::isAcceptable(argument)) {
            return failure("not a thtp: or thchat: URL: " + ZLHandoverURL::shown(argument));
        } else {
            parsed.url = argument;
        }
    }
    return parsed;
}

const char* ZLDesktopArguments::usage()
{
    return "usage: zolan [--data-dir DIR] [--select-seed-group] [URL]\n"
           "       zolan --version | --help\n"
           "\n"
           "  URL                  a thtp: or thchat: URL to open; a running Zolan Messenger\n"
           "                       is given it (and brought to the front) instead\n"
           "  --data-dir DIR       keep the data folder in DIR instead of $XDG_DATA_HOME\n"
           "                       (each folder is a profile of its own)\n"
           "  --select-seed-group  choose the seed group again, even when one is stored\n"
           "  --version            print the version and exit\n"
           "  --help               print this text and exit\n";
}
