#include "THPosixUdpSocket.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Under a flood, one notification must not keep the loop from its timers;
// the notifier is level triggered, so what is left raises it again.
constexpr int MaxDatagramsPerNotification = 4096;

std::string errnoText(int error)
{
    return std::system_category().message(error);
}

sockaddr_in toSockaddr(const THIPv4Endpoint& endpoint)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

THIPv4Endpoint fromSockaddr(const sockaddr_in& address)
{
    return THIPv4Endpoint { ntohl(address.sin_addr.s_addr), ntohs(address.sin_port) };
}

} // namespace

THPosixUdpSocket::THPosixUdpSocket()
    : m_alive(std::make_shared<bool>(true))
{
}

THPosixUdpSocket::~THPosixUdpSocket()
{
    *m_alive = false;
    close();
}

bool THPosixUdpSocket::ensureSocket(std::string& error)
{
    if (m_fd >= 0) {
        return true;
    }
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = fmt::format("socket: {}", errnoText(errno));
        return false;
    }
    return true;
}

bool THPosixUdpSocket::bind(const THIPv4Endpoint& local, std::string& error)
{
    if (m_bound) {
        error
            = fmt::format("bind {}: socket is already bound to {}", thEndpointString(local), thEndpointString(m_local));
        return false;
    }
    if (!ensureSocket(error)) {
        return false;
    }
    sockaddr_in address = toSockaddr(local);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = fmt::format("bind {}: {}", thEndpointString(local), errnoText(errno));
        return false;
    }
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        error = fmt::format("getsockname: {}", errnoText(errno));
        return false;
    }
    m_local = fromSockaddr(bound);
    m_bound = true;
    if (!m_buffers) {
        m_buffers.reset(new std::uint8_t[ReceiveBatch * MaxDatagramSize]);
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { readPending(); });
    // A handler that runs a nested event loop (a modal dialog) would keep
    // what timers send meanwhile in the queue until it returns: whenever the
    // loop is about to wait, nothing may be left queued.
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) {
        m_flushBeforeWaiting = QObject::connect(
            dispatcher, &QAbstractEventDispatcher::aboutToBlock, m_notifier, [this] { flushQueuedSends(); });
    }
    return true;
}

void THPosixUdpSocket::setReceiveHandler(ReceiveHandler handler)
{
    m_handler = handler ? std::make_shared<ReceiveHandler>(std::move(handler)) : nullptr;
}

int THPosixUdpSocket::setReceiveBufferSize(int bytes)
{
    std::string ignored;
    if (bytes < 0 || !ensureSocket(ignored)) {
        return 0;
    }
    // The kernel caps the request at net.core.rmem_max (and doubles it for
    // its bookkeeping), so the caller learns the real size from getsockopt.
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    int granted = 0;
    socklen_t length = sizeof granted;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
        return 0;
    }
    return granted;
}

bool THPosixUdpSocket::sendTo(THByteView datagram, const THIPv4Endpoint& to)
{
    if (m_fd < 0) {
        return false;
    }
    sockaddr_in address = toSockaddr(to);
    if (m_readDepth > 0 && datagram.size() <= MaxQueuedDatagramSize) {
        std::size_t offset = m_queuedBytes.size();
        m_queuedBytes.insert(m_queuedBytes.end(), datagram.begin(), datagram.end());
        m_queuedSends.push_back(QueuedSend { offset, datagram.size(), address });
        if (m_queuedSends.size() >= SendBatch) {
            flushQueuedSends();
        }
        return true;
    }
    flushQueuedSends();
    return sendNow(datagram, address);
}

bool THPosixUdpSocket::sendNow(THByteView datagram, const sockaddr_in& to)
{
    for (;;) {
        ssize_t sent = ::sendto(
            m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent >= 0) {
            return static_cast<std::size_t>(sent) == datagram.size();
        }
        if (errno != EINTR) {
            // EAGAIN included: the datagram was not queued, so say so.
            return false;
        }
    }
}

void THPosixUdpSocket::flushQueuedSends()
{
    const std::size_t count = m_queuedSends.size();
    if (count == 0) {
        return;
    }
    if (m_fd >= 0) {
        mmsghdr messages[SendBatch];
        iovec vectors[SendBatch];
        std::size_t done = 0;
        while (done < count) {
            unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(count - done, SendBatch));
            for (unsigned i = 0; i < chunk; ++i) {
                QueuedSend& queued = m_queuedSends[done + i];
                vectors[i] = { m_queuedBytes.data() + queued.offset, queued.length };
                messages[i] = {};
                messages[i].msg_hdr.msg_name = &queued.to;
                messages[i].msg_hdr.msg_namelen = sizeof queued.to;
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            int sent = ::sendmmsg(m_fd, messages, chunk, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            // The first datagram the kernel refused (a full send buffer, an
            // unreachable address) is dropped, and the rest go on.
            done += sent > 0 ? static_cast<std::size_t>(sent) : 1;
        }
    }
    m_queuedSends.clear();
    m_queuedBytes.clear();
}

void THPosixUdpSocket::close()
{
    flushQueuedSends();
    QObject::disconnect(m_flushBeforeWaiting);
    if (m_notifier) {
        m_notifier->setEnabled(false);
        QObject::disconnect(m_notifier, nullptr, nullptr, nullptr);
        if (m_readDepth > 0) {
            // Closed from a receive handler: the notifier is emitting.
            m_notifier->deleteLater();
        } else {
            delete m_notifier;
        }
        m_notifier = nullptr;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_bound = false;
    m_local = {};
}

void THPosixUdpSocket::readPending()
{
    std::unique_ptr<std::uint8_t[]> nested;
    std::uint8_t* buffers = m_buffers.get();
    if (m_readDepth > 0) {
        nested.reset(new std::uint8_t[ReceiveBatch * MaxDatagramSize]);
        buffers = nested.get();
    }
    ++m_readDepth;
    if (!readBatches(buffers)) {
        // A handler destroyed this socket (which sent what it had queued as
        // it closed).
        return;
    }
    if (--m_readDepth == 0) {
        flushQueuedSends();
    }
}

bool THPosixUdpSocket::readBatches(std::uint8_t* buffers)
{
    std::shared_ptr<bool> alive = m_alive;
    mmsghdr messages[ReceiveBatch];
    iovec vectors[ReceiveBatch];
    sockaddr_in senders[ReceiveBatch];
    int count = 0;
    while (count < MaxDatagramsPerNotification && m_fd >= 0) {
        for (unsigned i = 0; i < ReceiveBatch; ++i) {
            vectors[i] = { buffers + std::size_t(i) * MaxDatagramSize, MaxDatagramSize };
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int got = ::recvmmsg(m_fd, messages, ReceiveBatch, 0, nullptr);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN: drained. Anything else (a pending ICMP error) has been
            // consumed by this call; the next notification reads on.
            break;
        }
        for (int i = 0; i < got && m_fd >= 0; ++i) {
            ++count;
            if (!m_handler) {
                continue;
            }
            // Held here so that a handler replacing itself keeps running intact.
            std::shared_ptr<ReceiveHandler> handler = m_handler;
            THMutableByteView datagram(static_cast<std::uint8_t*>(vectors[i].iov_base), messages[i].msg_len);
            (*handler)(datagram, fromSockaddr(senders[i]));
            if (!*alive) {
                return false;
            }
        }
        // What the batch's handlers sent leaves now, before the next batch
        // is read: an answer waits for at most one batch.
        flushQueuedSends();
        if (got < static_cast<int>(ReceiveBatch)) {
            // Fewer than asked for: nothing was left. What arrives later
            // raises the level-triggered notifier again.
            break;
        }
    }
    return true;
}
