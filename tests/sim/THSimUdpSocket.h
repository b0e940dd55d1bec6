#pragma once

#include "THSimNetwork.h"
#include "runtime/THNetwork.h"

#include <memory>
#include <string>
#include <vector>

// A UDP socket on the simulated network. Like a kernel socket it binds to one
// address or to all of its host's (address 0), binds itself to an ephemeral
// port on the first send, and is unbound when closed or destroyed.
class THSimUdpSocket : public THUdpSocket
{
public:
    THSimUdpSocket(THSimNetwork& network, THSimHostId host);
    ~THSimUdpSocket() override;

    bool bind(const THIPv4Endpoint& local, std::string& error) override;
    THIPv4Endpoint localEndpoint() const override { return m_local; }
    void setReceiveHandler(ReceiveHandler handler) override;
    int setReceiveBufferSize(int bytes) override;
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override;
    void close() override;

    THSimHostId host() const { return m_host; }
    bool isBound() const { return m_bound; }
    bool isClosed() const { return m_closed; }

private:
    friend class THSimNetwork;

    void deliver(THBytes datagram, const THIPv4Endpoint& from);

    THSimNetwork& m_network;
    THSimHostId m_host;
    THIPv4Endpoint m_local;
    bool m_bound = false;
    bool m_closed = false;
    // Shared so a handler that closes or destroys its socket keeps running.
    std::shared_ptr<ReceiveHandler> m_handler;
    // Keys this socket is registered under (one per address when bound to all).
    std::vector<std::uint64_t> m_registrations;
};
