#pragma once

#include "ZNLineSplitter.h"

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

// Reads standard input (or any descriptor) on the Qt loop, one command per
// line. The end of input only stops reading: the node keeps running, since
// a seed is usually started with no input at all.
class ZNCommandReader
{
public:
    static constexpr std::size_t kMaxLineBytes = ZNLineSplitter::kMaxLineBytes;

    using LineHandler = ZNLineSplitter::LineHandler;
    using ErrorHandler = ZNLineSplitter::ErrorHandler;

    ZNCommandReader(int fd, LineHandler onLine, ErrorHandler onError);
    ~ZNCommandReader();

    ZNCommandReader(const ZNCommandReader&) = delete;
    ZNCommandReader& operator=(const ZNCommandReader&) = delete;

    bool atEnd() const { return m_atEnd; }

    // Splits `data` into lines and hands each complete one on (exposed for
    // feeding bytes directly).
    void feed(const char* data, std::size_t length);

private:
    void readAvailable();
    void finish();

    int m_fd;
    ErrorHandler m_onError;
    ZNLineSplitter m_splitter;
    std::unique_ptr<QSocketNotifier> m_notifier;
    bool m_atEnd = false;
};
