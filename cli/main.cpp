/*
 * Parses the command line and carries out one command, turning its outcome into the exit code. Key
 * generation and profile transfer work straight through and print one JSON line on standard
 * output, while diagnostics go to standard error so that the output stays parseable. Running a
 * node instead enters the Qt event loop, fed by command lines on standard input, until a signal or
 * the runner itself asks it to quit.
 */
#include "THNodeContext.h"
#include "THQtRuntime.h"
#include "THSystemRandom.h"
#include "THVersion.h"
#include "ZNArguments.h"
#include "ZNCommandReader.h"
#include "ZNDescription.h"
#include "ZNEventWriter.h"
#include "ZNKeyFile.h"
#include "ZNNodeRunner.h"
#include "ZNPassphrase.h"
#include "ZNProfileTransfer.h"
#include "ZNSignalWatcher.h"
#include "log/CLCLogger.h"
#include "storage/ZLLibsecretStore.h"

#include <QCoreApplication>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
// Kept apart from a plain failure so that a calling script can tell arguments that did not parse
// from a command that failed.
constexpr int kExitUsage = 2;

// Nothing reaches standard output until the key file has been written, so a caller that reads a
// description can take the file as present.
int keygen(const ZNArguments& arguments)
{
    THSystemRandom random;
    std::string error;
    ZNCipherSets keys = ZNKeyFile::generate(arguments.cipherSets, random, error);
    // An empty set is how generation signals failure; the reason is then in `error`.
    if (keys.empty()) {
        std::fprintf(stderr, "zolan-node: %s\n", error.c_str());
        return kExitFailure;
    }
    if (!ZNKeyFile::write(arguments.outPath, keys, arguments.force, error)) {
        std::fprintf(stderr, "zolan-node: %s\n", error.c_str());
        return kExitFailure;
    }
    // A warning does not change the exit code: the keys are already written.
    if (auto warning = ZNKeyFile::cipherSetWarning(keys); !warning.empty()) {
        std::fprintf(stderr, "zolan-node: %s\n", warning.c_str());
    }
    // Only the public description: the private keys stay in the file.
    std::string line = ZNDescription::describe(keys).dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "zolan-node: identity written to %s\n", arguments.outPath.c_str());
    return kExitOk;
}

int profileTransfer(int argc, char** argv, const ZNArguments& arguments)
{
    // Built first and so destroyed last, after the context, store and transfer. Its event loop is
    // never entered here: the transfer calls hand back their result directly.
    QCoreApplication app(argc, argv);
    THNodeContext context(THQtRuntime::make("zolan-node", true));
    context.defaultLogger().setFilter(arguments.verbose ? CLCLevel::Debug : CLCLevel::Notice);
    ZLLibsecretStore store;
    ZNProfileTransfer transfer(
        context, store,
        [&arguments](std::string& error) {
            // Handed over as a callable, so the passphrase is read when the transfer asks for it:
            // from standard input unless a file was named.
            return arguments.passphrasePath.empty() ? ZNPassphrase::fromDescriptor(STDIN_FILENO, error)
                                                    : ZNPassphrase::fromFile(arguments.passphrasePath, error);
        },
        arguments.verbose);
    const bool exporting = arguments.command == ZNArguments::Command::ProfileExport;
    std::string error;
    auto profile = exporting ? transfer.exportProfile(arguments, error) : transfer.importProfile(arguments, error);
    if (!profile) {
        std::fprintf(stderr, "zolan-node: %s\n", error.c_str());
        return kExitFailure;
    }
    const std::string& file = exporting ? arguments.outPath : arguments.inPath;
    // The key tells the direction: an export to "p.bin" prints {"exported":"p.bin","profile":...},
    // an import has "imported" in its place.
    std::string line
        = nlohmann::json { { "profile", *profile }, { exporting ? "exported" : "imported", file } }.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "zolan-node: profile %s %s %s\n", profile->c_str(),
        exporting ? "exported to" : "imported from", file.c_str());
    return kExitOk;
}

int run(int argc, char** argv, const ZNArguments& arguments)
{
    QCoreApplication app(argc, argv);
    auto writer = std::make_shared<ZNEventWriter>(stdout);
    // The runner can end the program by itself through this callback, which makes `app.exec()`
    // below return.
    ZNNodeRunner runner(arguments, writer, [] { QCoreApplication::quit(); });
    ZNSignalWatcher signalWatcher([](int signal) {
        std::fprintf(stderr, "zolan-node: signal %d, stopping\n", signal);
        QCoreApplication::quit();
    });
    // Checked before `runner.start()`, so a process that could not be stopped by a signal in an
    // orderly way never starts its node.
    if (!signalWatcher.isInstalled()) {
        std::fprintf(stderr, "zolan-node: cannot install signal handlers\n");
        return kExitFailure;
    }
    std::string error;
    if (!runner.start(error)) {
        std::fprintf(stderr, "zolan-node: %s\n", error.c_str());
        return kExitFailure;
    }
    // Created once the runner has started, so no command line reaches it earlier. The callbacks
    // refer to `runner` and `writer`, which are declared above and therefore outlive the reader.
    ZNCommandReader reader(
        STDIN_FILENO, [&runner](const std::string& line) { runner.handleCommandLine(line); },
        [&writer](const std::string& message) { writer->error(message); });
    int status = app.exec();
    runner.stop();
    // `quit()` ends the loop with 0, so a stop by signal counts as success; any other loop status
    // becomes 1.
    return status == 0 ? kExitOk : kExitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    // Called before `run` or `profileTransfer` builds its QCoreApplication, since Qt picks its
    // event dispatcher when that object is created.
    THQtRuntime::preferPlainEventLoop();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = ZNArguments::parse(args);
    if (!parsed.arguments) {
        // Here the usage text goes to standard error with exit code 2; when asked for as help it
        // goes to standard output with 0.
        std::fprintf(stderr, "zolan-node: %s\n%s", parsed.error.c_str(), ZNArguments::usage());
        return kExitUsage;
    }
    const ZNArguments& arguments = *parsed.arguments;
    switch (arguments.command) {
    case ZNArguments::Command::Version:
        std::printf("zolan-node %s\n", ZOLAN_VERSION);
        return kExitOk;
    case ZNArguments::Command::Help:
        std::fputs(ZNArguments::usage(), stdout);
        return kExitOk;
    case ZNArguments::Command::Keygen:
        return keygen(arguments);
    case ZNArguments::Command::Run:
        return run(argc, argv, arguments);
    case ZNArguments::Command::ProfileExport:
    case ZNArguments::Command::ProfileImport:
        return profileTransfer(argc, argv, arguments);
    }
    // Reached only by a value that no case names. With no default label, compilers can warn when a
    // new command is left out of the switch.
    return kExitFailure;
}
