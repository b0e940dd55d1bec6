/*
 * Passes bind, send and close on to the shared THSimNetwork, which as a friend can hand arriving
 * datagrams to deliver(). m_bound is read here but not set here. Closing is final: m_closed is
 * never cleared, so later binds and sends fail.
 */
#include "THSimUdpSocket.h"

THSimUdpSocket::THSimUdpSocket(THSimNetwork& network, THSimHostId host)
    : m_network(network)
    , m_host(host)
{
}

THSimUdpSocket::~THSimUdpSocket()
{
    close();
}

bool THSimUdpSocket::bind(const THIPv4Endpoint& local, std::string& error)
{
    if (m_closed) {
        error = "socket is closed";
        return false;
    }
    if (m_bound) {
        error = "socket is already bound";
        return false;
    }
    return m_network.bindSocket(*this, local, m_local, error);
}

void THSimUdpSocket::setReceiveHandler(ReceiveHandler handler)
{
    m_handler = handler ? std::make_shared<ReceiveHandler>(std::move(handler)) : nullptr;
}

int THSimUdpSocket::setReceiveBufferSize(int bytes)
{
    // The simulated network never overruns a receive buffer.
    return bytes > 0 ? bytes : 0;
}

bool THSimUdpSocket::sendTo(THByteView datagram, const THIPv4Endpoint& to)
{
    if (m_closed) {
        return false;
    }
    if (!m_bound) {
        std::string error;
        // The all-zero endpoint asks for all host addresses and an ephemeral port. The error text
        // is dropped; the caller sees only false.
        if (!m_network.bindSocket(*this, THIPv4Endpoint {}, m_local, error)) {
            return false;
        }
    }
    return m_network.send(*this, datagram, to);
}

void THSimUdpSocket::close()
{
    if (m_bound) {
        m_network.unbindSocket(*this);
    }
    m_closed = true;
    m_handler.reset();
}

void THSimUdpSocket::deliver(THBytes datagram, const THIPv4Endpoint& from)
{
    // Without a handler the datagram is dropped. No member is touched after the call, as the
    // handler may have destroyed the socket.
    if (auto handler = m_handler) {
        (*handler)(datagram, from);
    }
}
