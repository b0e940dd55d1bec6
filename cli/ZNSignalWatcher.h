#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

// Turns SIGINT and SIGTERM into a call on the Qt loop. The handler only
// writes the signal number to a pipe (all a signal handler may safely do);
// the loop reads it and runs `onSignal`. One instance per process.
class ZNSignalWatcher
{
public:
    using Handler = std::function<void(int signal)>;

    explicit ZNSignalWatcher(Handler onSignal);
    ~ZNSignalWatcher();

    ZNSignalWatcher(const ZNSignalWatcher&) = delete;
    ZNSignalWatcher& operator=(const ZNSignalWatcher&) = delete;

    bool isInstalled() const { return m_installed; }

private:
    void drain();

    Handler m_onSignal;
    int m_pipe[2] = { -1, -1 };
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_installed = false;
};
