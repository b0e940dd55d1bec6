#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the command line asked for. Parsing never exits: a usage error comes
// back as a message so main() can print it and return status 2.
struct ZNArguments
{
    enum class Command
    {
        Keygen,
        Run,
        ProfileExport,
        ProfileImport,
        Version,
        Help,
    };

    Command command = Command::Help;
    // keygen, profile-export
    std::string outPath;
    bool force = false;
    // profile-import
    std::string inPath;
    // profile-export, profile-import: where the passphrase is; standard
    // input when empty.
    std::string passphrasePath;
    // The cipher sets the new identity gets a key pair for (--csid 2a,3a).
    std::vector<std::string> cipherSets { "2a" };
    // run
    std::string identityPath;
    // Instead of an identity file: the application's storage (databases in
    // DIR/"Zolan Messenger", keyed from the keychain item). Also the device
    // whose profile profile-export and profile-import move.
    std::string dataDir;
    std::string ip = "0.0.0.0";
    bool ipGiven = false;
    std::uint16_t port = 0;
    bool portGiven = false;
    std::string seedsPath;
    // --data-dir only: the seed group to use (stored for later runs).
    std::string seedGroup;
    bool verbose = false;
    // --data-dir only: the link preview provider table to use instead of
    // the installed one, and the test aid that lets previews reach
    // 127.0.0.2 (and shortens their time limit).
    std::string providersPath;
    bool allowPrivatePreviews = false;

    struct Result;
    static Result parse(const std::vector<std::string>& args);
    static const char* usage();
};

struct ZNArguments::Result
{
    std::optional<ZNArguments> arguments;
    std::string error;
};
