// zolan: the desktop application.
#include "ZLApplicationIcon.h"
#include "ZLDesktopApplication.h"
#include "ZLDesktopArguments.h"
#include "ZLSingleInstance.h"
#include "ZLTranscriptProfile.h"
#include "ZNSignalWatcher.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void showFailure(const QString& message)
{
    std::fprintf(stderr, "zolan: %s\n", message.toLocal8Bit().constData());
    QMessageBox::critical(nullptr, QStringLiteral("Zolan Messenger"), message);
}

int run(int argc, char** argv, const ZLDesktopArguments& arguments)
{
    // The browser engine cannot sandbox its pages for root (its sandbox
    // needs an unprivileged user) and would stop the whole program; a root
    // session (a container, CI) runs the pages without it, and is told so.
    if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
        std::fprintf(stderr, "zolan: running as root: chat pages run without the browser sandbox\n");
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }
    // The transcript pages' scheme and shared GL contexts must be set up
    // before the application object exists.
    ZLTranscriptProfile::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zolan"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zolan Messenger"));
    QApplication::setApplicationVersion(QStringLiteral(ZOLAN_VERSION));
    QGuiApplication::setDesktopFileName(ZLApplicationIcon::id());
    QApplication::setWindowIcon(ZLApplicationIcon::icon());
    // The roster hides to the tray; quitting is always asked for.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString url = QString::fromStdString(arguments.url);
    const QString profile
        = arguments.dataDir.empty() ? QString() : QDir(QString::fromStdString(arguments.dataDir)).absolutePath();
    ZLSingleInstance instance(ZLSingleInstance::serverNameFor(profile));
    switch (instance.start(url)) {
    case ZLSingleInstance::Role::Secondary:
        return kExitOk;
    case ZLSingleInstance::Role::Failed:
        showFailure(
            QStringLiteral("Zolan Messenger cannot check whether it is running already (%1).").arg(instance.error()));
        return kExitFailure;
    case ZLSingleInstance::Role::Primary:
        break;
    }

    ZLDesktopApplication::Options options;
    options.dataBase = arguments.dataDir;
    options.selectSeedGroup = arguments.selectSeedGroup;
    ZLDesktopApplication desktop(options);
    QObject::connect(&instance, &ZLSingleInstance::activationRequested, &desktop, &ZLDesktopApplication::activate);
    ZNSignalWatcher signalWatcher([&desktop](int signal) {
        std::fprintf(stderr, "zolan: signal %d, quitting\n", signal);
        desktop.quit();
    });
    if (!signalWatcher.isInstalled()) {
        std::fprintf(stderr, "zolan: cannot install signal handlers\n");
    }
    std::string error;
    if (!desktop.start(error)) {
        showFailure(QString::fromStdString(error));
        return kExitFailure;
    }
    if (desktop.isQuitting()) {
        // A signal came while a start-up question was open.
        desktop.shutDown();
        return kExitOk;
    }
    desktop.activate(url);
    const int status = QApplication::exec();
    desktop.shutDown();
    return status == 0 ? kExitOk : kExitFailure;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any QApplication: these work without a display.
    std::string error;
    const auto arguments = ZLDesktopArguments::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!arguments) {
        std::fprintf(stderr, "zolan: %s\n%s", error.c_str(), ZLDesktopArguments::usage());
        return kExitUsage;
    }
    switch (arguments->command) {
    case ZLDesktopArguments::Command::Version:
        std::printf("zolan %s\n", ZOLAN_VERSION);
        return kExitOk;
    case ZLDesktopArguments::Command::Help:
        std::fputs(ZLDesktopArguments::usage(), stdout);
        return kExitOk;
    case ZLDesktopArguments::Command::Run:
        break;
    }
    return run(argc, argv, *arguments);
}
