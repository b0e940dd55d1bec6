/*
 * Turns a list of arguments, whose first element is the command, into either a filled ZNArguments
 * or an error text. parse() settles the command, then walks the options with one index that
 * takeValue() moves on when a value stands in its own argument. Which options are accepted depends
 * on the command. Missing or conflicting options are looked for only after the walk, so options
 * may come in any order. The failing paths return before result.arguments is set, so its presence
 * tells success from a usage error.
 */
#include "ZNArguments.h"

#include "runtime/THNetwork.h"

#include <algorithm>
#include <charconv>

namespace {

// Takes the value of an option that needs one; "--opt=value" is accepted too.
bool takeValue(const std::vector<std::string>& args, std::size_t& i, const std::string& inlineValue, bool hasInline,
    std::string& out, std::string& error)
{
    // With "--port=80" the value came from the same argument, so the index stays where it is; with
    // "--port 80" it has to move.
    if (hasInline) {
        out = inlineValue;
    } else if (i + 1 < args.size()) {
        // Moving the caller's index makes the loop in parse() step over the value instead of
        // reading it as an option. The next argument is taken whatever it looks like: "--out
        // --force" gives the value "--force".
        out = args[++i];
    } else {
        error = "option " + args[i] + " needs a value";
        return false;
    }
    // Refused for both forms, because parse() later takes an empty string member to mean that the
    // option was not given.
    if (out.empty()) {
        error = "option " + args[i] + " needs a non-empty value";
        return false;
    }
    return true;
}

// Accepts plain decimal digits only. std::from_chars skips no spaces and takes no sign here, and
// the comparison with the end of the text refuses leftovers such as "80x". 0 and 65535 pass, 65536
// does not, and a number too big for unsigned comes back as an error code. `port` is written only
// on success.
bool parsePort(const std::string& text, std::uint16_t& port)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "2a", "3a" or both, comma-separated, each once.
bool parseCipherSets(const std::string& text, std::vector<std::string>& out, std::string& error)
{
    // Collected aside, so that `out` keeps its earlier content when a later name is refused.
    std::vector<std::string> sets;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        // For "2a,3a" the first pass finds the comma at 2 and cuts "2a"; the second starts at 3,
        // finds no comma and cuts the rest, "3a". A trailing comma, as in "2a,", leaves an empty
        // last piece, which the next test refuses.
        std::string csid = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (csid != "2a" && csid != "3a") {
            error = "--csid takes 2a, 3a or 2a,3a, not \"" + text + "\"";
            return false;
        }
        if (std::find(sets.begin(), sets.end(), csid) != sets.end()) {
            error = "--csid names " + csid + " twice";
            return false;
        }
        sets.push_back(csid);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // Replaces the default list instead of adding to it, so "--csid 3a" gives 3a alone. The order
    // typed is kept.
    out = std::move(sets);
    return true;
}

} // namespace

const char* ZNArguments::usage()
{
    return "usage: zolan-node keygen --out FILE [--force] [--csid 2a|3a|2a,3a]\n"
           "       zolan-node run (--identity FILE | --data-dir DIR [--seed-group NAME]) [--ip A] [--port N]\n"
           "                      [--seeds FILE] [--providers FILE] [--allow-private-previews] [--verbose]\n"
           "       zolan-node profile-export --data-dir DIR --out FILE [--passphrase-file F] [--force]\n"
           "       zolan-node profile-import --data-dir DIR --in FILE [--passphrase-file F]\n"
           "       zolan-node --version\n"
           "The profile passphrase is the first line of --passphrase-file F, or of standard input.\n";
}

ZNArguments::Result ZNArguments::parse(const std::vector<std::string>& args)
{
    Result result;
    ZNArguments parsed;
    if (args.empty()) {
        result.error = "no command given";
        return result;
    }
    const std::string& command = args[0];
    // Version and help return at once; arguments after them are not looked at.
    if (command == "--version" || command == "version") {
        parsed.command = Command::Version;
        result.arguments = parsed;
        return result;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        parsed.command = Command::Help;
        result.arguments = parsed;
        return result;
    }
    if (command == "keygen") {
        parsed.command = Command::Keygen;
    } else if (command == "run") {
        parsed.command = Command::Run;
    } else if (command == "profile-export") {
        parsed.command = Command::ProfileExport;
    } else if (command == "profile-import") {
        parsed.command = Command::ProfileImport;
    } else {
        result.error = "unknown command \"" + command + "\"";
        return result;
    }

    // A reference into the result, so a message written by a helper is already in place when the
    // loop returns.
    std::string& error = result.error;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string name = args[i];
        std::string inlineValue;
        bool hasInline = false;
        // Only names that begin with "--" are split, and at the first "=": "--out=a=b" gives the
        // name "--out" and the value "a=b". "-v=1" stays whole and ends up as an unknown argument.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasInline = true;
        }
        const bool keygen = parsed.command == Command::Keygen;
        const bool exporting = parsed.command == Command::ProfileExport;
        const bool importing = parsed.command == Command::ProfileImport;
        const bool run = parsed.command == Command::Run;
        // May move `i`, so a branch calls it once at most. After a failure the branch only has to
        // return, since the error text is set.
        auto value = [&](std::string& out) { return takeValue(args, i, inlineValue, hasInline, out, error); };
        if ((exporting || importing) && name == "--data-dir") {
            if (!value(parsed.dataDir)) {
                return result;
            }
        } else if ((exporting || importing) && name == "--passphrase-file") {
            if (!value(parsed.passphrasePath)) {
                return result;
            }
        } else if (exporting && name == "--out") {
            if (!value(parsed.outPath)) {
                return result;
            }
        } else if (exporting && name == "--force" && !hasInline) {
            // Flags take no value: "--force=yes" matches no branch and is reported as unknown.
            parsed.force = true;
        } else if (importing && name == "--in") {
            if (!value(parsed.inPath)) {
                return result;
            }
        } else if (keygen && name == "--out") {
            if (!value(parsed.outPath)) {
                return result;
            }
        } else if (keygen && name == "--csid") {
            std::string text;
            // The list is parsed only if a value was there; either step leaves its own error text.
            if (!value(text) || !parseCipherSets(text, parsed.cipherSets, error)) {
                return result;
            }
        } else if (keygen && name == "--force" && !hasInline) {
            parsed.force = true;
        } else if (run && name == "--identity") {
            if (!value(parsed.identityPath)) {
                return result;
            }
        } else if (run && name == "--data-dir") {
            if (!value(parsed.dataDir)) {
                return result;
            }
        } else if (run && name == "--ip") {
            if (!value(parsed.ip)) {
                return result;
            }
            // Serves the check only; the address is kept as the text that was typed.
            std::uint32_t address = 0;
            if (!thParseIPv4(parsed.ip, address)) {
                error = "--ip needs a dotted-quad IPv4 address, not \"" + parsed.ip + "\"";
                return result;
            }
            parsed.ipGiven = true;
        } else if (run && name == "--port") {
            std::string text;
            if (!value(text)) {
                return result;
            }
            if (!parsePort(text, parsed.port)) {
                error = "--port needs a number from 0 to 65535, not \"" + text + "\"";
                return result;
            }
            // Likewise, port 0 can be typed, and is also the default.
            parsed.portGiven = true;
        } else if (run && name == "--seed-group") {
            if (!value(parsed.seedGroup)) {
                return result;
            }
        } else if (run && name == "--seeds") {
            if (!value(parsed.seedsPath)) {
                return result;
            }
        } else if (run && name == "--providers") {
            if (!value(parsed.providersPath)) {
                return result;
            }
        } else if (run && name == "--allow-private-previews" && !hasInline) {
            parsed.allowPrivatePreviews = true;
        } else if (!keygen && (name == "--verbose" || name == "-v") && !hasInline) {
            parsed.verbose = true;
        } else {
            // No branch has moved the index here, so this quotes the argument as typed, with any
            // "=value".
            error = "unknown argument \"" + args[i] + "\" for " + command;
            return result;
        }
    }
    if (parsed.command == Command::Keygen && parsed.outPath.empty()) {
        error = "keygen needs --out FILE";
        return result;
    }
    if ((parsed.command == Command::ProfileExport || parsed.command == Command::ProfileImport)
        && parsed.dataDir.empty()) {
        error = command + " needs --data-dir DIR";
        return result;
    }
    if (parsed.command == Command::ProfileExport && parsed.outPath.empty()) {
        error = "profile-export needs --out FILE";
        return result;
    }
    if (parsed.command == Command::ProfileImport && parsed.inPath.empty()) {
        error = "profile-import needs --in FILE";
        return result;
    }
    // Equal means both are empty or both are set, and either is an error. With only --identity
    // given, false is compared with true and the check passes.
    if (parsed.command == Command::Run && parsed.identityPath.empty() == parsed.dataDir.empty()) {
        error = "run needs either --identity FILE or --data-dir DIR";
        return result;
    }
    // Only run can set a seed group, and the check above has made sure that an empty data
    // directory there means an identity file is in use.
    if (!parsed.seedGroup.empty() && parsed.dataDir.empty()) {
        error = "--seed-group needs --data-dir DIR";
        return result;
    }
    result.arguments = parsed;
    return result;
}
