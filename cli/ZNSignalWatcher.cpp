#include "ZNSignalWatcher.h"

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The write end, for the handler. Signal handlers cannot reach an object, so
// this one descriptor is process-wide by necessity.
volatile std::sig_atomic_t g_signalPipe = -1;

extern "C" void znSignalHandler(int signal)
{
    int saved = errno;
    int fd = g_signalPipe;
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

ZNSignalWatcher::ZNSignalWatcher(Handler onSignal)
    : m_onSignal(std::move(onSignal))
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    g_signalPipe = m_pipe[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { drain(); });

    struct sigaction action
    {
    };
    action.sa_handler = znSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    m_installed = ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
    // A closed event reader must not kill the node with SIGPIPE; the write
    // fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
}

ZNSignalWatcher::~ZNSignalWatcher()
{
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    g_signalPipe = -1;
    m_notifier.reset();
    for (int fd : m_pipe) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void ZNSignalWatcher::drain()
{
    unsigned char bytes[16];
    ssize_t n = ::read(m_pipe[0], bytes, sizeof bytes);
    for (ssize_t i = 0; i < n; ++i) {
        if (m_onSignal) {
            m_onSignal(bytes[i]);
        }
    }
}
