#pragma once

#include <QEventLoop>
#include <QTimer>
#include <functional>

// Runs the event loop until `done` holds or `timeoutMillis` passed, so a
// test that breaks never hangs. Returns whether `done` held.
inline bool runLoopUntil(const std::function<bool()>& done, int timeoutMillis = 5000)
{
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.quit(); });
    poll.start();
    deadline.start(timeoutMillis);
    loop.exec();
    return done();
}
