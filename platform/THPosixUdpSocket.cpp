#include "THPosixUdpSocket.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

// Under a flood, one notification must not keep the loop from its timers;
// the notifier is level triggered, so what is left raises it again.
constexpr int MaxDatagramsPerNotification = 4096;

// The most an IPv4 UDP datagram can carry, and so the most one segmented
// message may carry in all.
constexpr std::size_t MaxUdpPayload = 65507;

// Room for the one control message each way: the segment size a send asks
// for (a 16-bit value), the segment size a read reports (an int).
constexpr std::size_t SendControlBytes = CMSG_SPACE(sizeof(std::uint16_t));
constexpr std::size_t ReceiveControlBytes = CMSG_SPACE(sizeof(int));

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

bool sameDestination(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Why the kernel refuses a segmented send it would take one datagram at a
// time: no checksum offload on the way out (EIO), IPsec, a segment larger
// than the path MTU (EINVAL), a kernel without the feature.
bool refusesSegmentation(int error)
{
    return error == EIO || error == EINVAL || error == EMSGSIZE || error == EOPNOTSUPP || error == ENOPROTOOPT;
}

// The size of the datagrams the kernel coalesced into a received message
// (all but the last are of that size), or the whole length when it holds
// one datagram.
std::size_t coalescedSegmentSize(msghdr& header, std::size_t length)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&header); control; control = CMSG_NXTHDR(&header, control)) {
        if (control->cmsg_level == SOL_UDP && control->cmsg_type == UDP_GRO
            && control->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(control), sizeof size);
            if (size > 0 && static_cast<std::size_t>(size) < length) {
                return static_cast<std::size_t>(size);
            }
        }
    }
    return length;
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
    // Datagrams of one size from one sender may then arrive many to a read
    // (coalesced by the kernel); readBatches cuts them apart again. A kernel
    // without the option reads them one by one, as it always did.
    int on = 1;
    ::setsockopt(m_fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
    // Whether this kernel cuts a segmented send into datagrams. One that
    // does not know the option would ignore the request and send all the
    // segments as one datagram, so ask it first (0: no segmenting unless a
    // send asks for it).
    int none = 0;
    m_segmentSends = ::setsockopt(m_fd, IPPROTO_UDP, UDP_SEGMENT, &none, sizeof none) == 0;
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

std::size_t THPosixUdpSocket::segmentRunLength(std::size_t first) const
{
    const QueuedSend& head = m_queuedSends[first];
    if (!m_segmentSends || head.length == 0 || head.length > MaxSegmentSize) {
        return 1;
    }
    std::size_t run = 1;
    std::size_t bytes = head.length;
    // The queue never holds more than SendBatch, so no run can pass the
    // kernel's limit on segments.
    static_assert(SendBatch <= MaxSegmentsPerSend);
    while (first + run < m_queuedSends.size()) {
        const QueuedSend& next = m_queuedSends[first + run];
        if (!sameDestination(next.to, head.to) || next.length == 0 || next.length > head.length
            || bytes + next.length > MaxUdpPayload) {
            break;
        }
        ++run;
        bytes += next.length;
        if (next.length < head.length) {
            // Only the last segment may be shorter.
            break;
        }
    }
    return run;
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
        alignas(cmsghdr) std::uint8_t controls[SendBatch][SendControlBytes];
        // Datagrams carried by each message.
        std::size_t runs[SendBatch];
        std::size_t done = 0;
        while (done < count) {
            const std::size_t end = std::min(count, done + SendBatch);
            unsigned built = 0;
            for (std::size_t at = done; at < end; ++built) {
                const std::size_t run = std::min(segmentRunLength(at), end - at);
                QueuedSend& head = m_queuedSends[at];
                for (std::size_t i = 0; i < run; ++i) {
                    const QueuedSend& queued = m_queuedSends[at + i];
                    vectors[at - done + i] = { m_queuedBytes.data() + queued.offset, queued.length };
                }
                mmsghdr& message = messages[built];
                message = {};
                message.msg_hdr.msg_name = &head.to;
                message.msg_hdr.msg_namelen = sizeof head.to;
                message.msg_hdr.msg_iov = &vectors[at - done];
                message.msg_hdr.msg_iovlen = run;
                if (run > 1) {
                    std::memset(controls[built], 0, SendControlBytes);
                    message.msg_hdr.msg_control = controls[built];
                    message.msg_hdr.msg_controllen = SendControlBytes;
                    cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
                    control->cmsg_level = SOL_UDP;
                    control->cmsg_type = UDP_SEGMENT;
                    control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                    auto segment = static_cast<std::uint16_t>(head.length);
                    std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
                }
                runs[built] = run;
                at += run;
            }
            int sent = ::sendmmsg(m_fd, messages, built, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent > 0) {
                for (int i = 0; i < sent; ++i) {
                    done += runs[i];
                }
                continue;
            }
            if (runs[0] > 1 && refusesSegmentation(errno)) {
                // Nothing of the message left; send its datagrams one by
                // one from now on.
                m_segmentSends = false;
                continue;
            }
            // The first message the kernel refused (a full send buffer, an
            // unreachable address) is dropped, and the rest go on.
            done += runs[0];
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
    alignas(cmsghdr) std::uint8_t controls[ReceiveBatch][ReceiveControlBytes];
    int count = 0;
    while (count < MaxDatagramsPerNotification && m_fd >= 0) {
        for (unsigned i = 0; i < ReceiveBatch; ++i) {
            vectors[i] = { buffers + std::size_t(i) * MaxDatagramSize, MaxDatagramSize };
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = ReceiveControlBytes;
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
            auto* bytes = static_cast<std::uint8_t*>(vectors[i].iov_base);
            const std::size_t length = messages[i].msg_len;
            const std::size_t segment = coalescedSegmentSize(messages[i].msg_hdr, length);
            const THIPv4Endpoint from = fromSockaddr(senders[i]);
            std::size_t offset = 0;
            do {
                const std::size_t size = std::min(segment, length - offset);
                ++count;
                if (m_handler) {
                    // Held here so that a handler replacing itself keeps running intact.
                    std::shared_ptr<ReceiveHandler> handler = m_handler;
                    (*handler)(THMutableByteView(bytes + offset, size), from);
                    if (!*alive) {
                        return false;
                    }
                }
                offset += size;
            } while (offset < length && m_fd >= 0);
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
