/*
 * Sends and receives UDP datagrams for one IPv4 multicast group through a single non-blocking
 * socket. setInterfaces and sendToGroup do nothing until open has succeeded; after that
 * setInterfaces maintains m_joined, the interface addresses sendToGroup walks. Incoming data goes
 * from the notifier to readPending and on to the handler, which may replace itself, close the
 * socket or destroy it during the call.
 */
#include "ZLMulticastSocket.h"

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

// A flood must not keep the loop from its timers; the notifier is level
// triggered, so what is left raises it again.
constexpr int kMaxDatagramsPerNotification = 256;

std::string errnoText(int error)
{
    return std::system_category().message(error);
}

// Both addresses are in host byte order, as elsewhere in this class, and the kernel wants network
// order. The interface is named by its own IPv4 address.
ip_mreq membership(std::uint32_t group, std::uint32_t interface)
{
    ip_mreq request {};
    request.imr_multiaddr.s_addr = htonl(group);
    request.imr_interface.s_addr = htonl(interface);
    return request;
}

} // namespace

ZLMulticastSocket::ZLMulticastSocket()
    : m_alive(std::make_shared<bool>(true))
{
}

ZLMulticastSocket::~ZLMulticastSocket()
{
    *m_alive = false;
    close();
}

bool ZLMulticastSocket::open(std::uint32_t group, std::uint16_t port, std::string& error)
{
    // Opening over a live descriptor would leak it, so the caller has to close first; the existing
    // socket is left untouched.
    if (m_fd >= 0) {
        error = "already open";
        return false;
    }
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        error = fmt::format("socket: {}", errnoText(errno));
        return false;
    }
    // The reuse options have to be set before bind, which is where the port conflict would show.
    const int on = 1;
    // Every device on this host listens on the same port.
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const int ttl = 1;
    const unsigned char loop = 1;
    if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0
        || ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        // The text is built before close, which could overwrite errno.
        error = fmt::format("multicast options: {}", errnoText(errno));
        close();
        return false;
    }
    // Only the group's datagrams, whatever other traffic reaches the port;
    // and from every group we did not join, nothing (Linux otherwise
    // delivers any joined group to every socket on the port).
    const int onlyJoined = 0;
    ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_ALL, &onlyJoined, sizeof onlyJoined);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(group);
    address.sin_port = htons(port);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = fmt::format("bind {}: {}", thEndpointString({ group, port }), errnoText(errno));
        close();
        return false;
    }
    m_group = group;
    m_port = port;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    // The notifier is also the context object, so the connection ends with it. The lambda holds a
    // bare this, which is why close disconnects it first.
    QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { readPending(); });
    return true;
}

void ZLMulticastSocket::setReceiveHandler(ReceiveHandler handler)
{
    // Shared, so that readPending can keep the running handler alive. An empty function becomes
    // null, the one case readPending has to test.
    m_handler = handler ? std::make_shared<ReceiveHandler>(std::move(handler)) : nullptr;
}

void ZLMulticastSocket::setInterfaces(const std::vector<std::uint32_t>& addresses)
{
    if (m_fd < 0) {
        return;
    }
    // Only the difference is applied: with A and B joined and B and C asked for, A is dropped, B
    // is left alone and C is added.
    std::vector<std::uint32_t> joined;
    for (std::uint32_t address : m_joined) {
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            // The interface may be gone already, taking the membership with it.
            ip_mreq request = membership(m_group, address);
            ::setsockopt(m_fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
        } else {
            joined.push_back(address);
        }
    }
    for (std::uint32_t address : addresses) {
        // Also skips an address listed twice.
        if (std::find(joined.begin(), joined.end(), address) != joined.end()) {
            continue;
        }
        ip_mreq request = membership(m_group, address);
        // EADDRINUSE means the socket is already a member on this interface, so it counts as
        // joined. After any other error the address stays out of the list, and the next call tries
        // it again.
        if (::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 || errno == EADDRINUSE) {
            joined.push_back(address);
        }
    }
    m_joined = std::move(joined);
}

bool ZLMulticastSocket::sendToGroup(THByteView datagram)
{
    if (m_fd < 0) {
        return false;
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(m_group);
    to.sin_port = htons(m_port);
    bool any = false;
    // IP_MULTICAST_IF is a setting of the whole socket, so it is changed before each send. An
    // interface that fails is passed over and the others still get the datagram.
    for (std::uint32_t address : m_joined) {
        in_addr interface {
        };
        interface.s_addr = htonl(address);
        if (::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0) {
            continue;
        }
        ssize_t sent;
        do {
            sent = ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        any = any || (sent >= 0 && static_cast<std::size_t>(sent) == datagram.size());
    }
    // True when at least one interface took the whole datagram; false when none is joined.
    return any;
}

void ZLMulticastSocket::close()
{
    if (m_notifier) {
        // Silenced before the descriptor is closed, since the system may hand the same number to
        // another file.
        m_notifier->setEnabled(false);
        QObject::disconnect(m_notifier, nullptr, nullptr, nullptr);
        // During readPending the notifier is still emitting the signal that led here; deleting it
        // now would pull it from under its own call.
        if (m_reading) {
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
    // The kernel drops the memberships with the descriptor, so after a new open setInterfaces has
    // to be called again.
    m_joined.clear();
}

void ZLMulticastSocket::readPending()
{
    // A local reference, because the member goes away with the object.
    std::shared_ptr<bool> alive = m_alive;
    m_reading = true;
    std::uint8_t buffer[kMaxDatagram];
    // m_fd is checked on each round because the handler may have closed the socket.
    for (int count = 0; count < kMaxDatagramsPerNotification && m_fd >= 0; ++count) {
        sockaddr_in sender {};
        socklen_t length = sizeof sender;
        ssize_t got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Usually EAGAIN: the queue is empty.
            break;
        }
        // Datagrams are read and dropped even without a handler; left in the queue, they would
        // raise the notifier again and again.
        if (!m_handler) {
            continue;
        }
        // Keeps the function alive while it runs, even if it calls setReceiveHandler.
        std::shared_ptr<ReceiveHandler> handler = m_handler;
        (*handler)(
            THBytes(buffer, buffer + got), THIPv4Endpoint { ntohl(sender.sin_addr.s_addr), ntohs(sender.sin_port) });
        if (!*alive) {
            return;
        }
    }
    m_reading = false;
}
