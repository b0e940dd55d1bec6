#include "ZNCommandReader.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <unistd.h>

ZNCommandReader::ZNCommandReader(int fd, LineHandler onLine, ErrorHandler onError)
    : m_fd(fd)
    , m_onError(onError)
    , m_splitter(std::move(onLine), std::move(onError))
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
    m_splitter.finish();
}

void ZNCommandReader::feed(const char* data, std::size_t length)
{
    m_splitter.feed(data, length);
}
