#include "ZNCommandReader.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <unistd.h>

ZNCommandReader::ZNCommandReader(int fd, LineHandler onLine, ErrorHandler onError)
    : m_fd(fd)
    , m_onLine(std::move(onLine))
    , m_onError(std::move(onError))
{
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readAvailable(); });
}

ZNCommandReader::~ZNCommandReader() = default;

void ZNCommandReader::readAvailable()
{
    // One read per wake-up: the notifier said the descriptor is readable,
    // so this read does not block even on a blocking descriptor, and we
    // never change the flags of a descriptor shared with our parent.
    char chunk[65536];
    ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n > 0) {
        feed(chunk, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    if (n < 0 && m_onError) {
        m_onError(std::string("reading commands failed: ") + std::strerror(errno));
    }
    finish();
}

void ZNCommandReader::finish()
{
    if (m_atEnd) {
        return;
    }
    m_atEnd = true;
    m_notifier->setEnabled(false);
    if (!m_buffer.empty() && !m_discarding) {
        // A last command without its line break still counts.
        std::string last;
        last.swap(m_buffer);
        m_onLine(last);
    }
    m_buffer.clear();
}

void ZNCommandReader::feed(const char* data, std::size_t length)
{
    std::size_t start = 0;
    while (start < length) {
        const void* found = std::memchr(data + start, '\n', length - start);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : length;
        if (!m_discarding) {
            m_buffer.append(data + start, end - start);
            if (m_buffer.size() > kMaxLineBytes) {
                m_buffer.clear();
                m_discarding = true;
                if (m_onError) {
                    m_onError("command line longer than " + std::to_string(kMaxLineBytes) + " bytes, ignored");
                }
            }
        }
        if (!found) {
            break;
        }
        if (!m_discarding) {
            std::string line;
            line.swap(m_buffer);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            m_onLine(line);
        }
        m_discarding = false;
        start = end + 1;
    }
}
