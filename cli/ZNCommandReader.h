#pragma once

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
    // Longer lines are refused whole (with an error) instead of growing the
    // buffer without bound.
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

    using LineHandler = std::function<void(const std::string& line)>;
    using ErrorHandler = std::function<void(const std::string& message)>;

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
    LineHandler m_onLine;
    ErrorHandler m_onError;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::string m_buffer;
    bool m_discarding = false;
    bool m_atEnd = false;
};
