#pragma once

#include "runtime/THNetwork.h"

#include <cstdint>
#include <memory>

class QSocketNotifier;

// A non-blocking IPv4 UDP socket whose datagrams are delivered on the Qt
// event loop of the thread that binds it. The socket is created by bind(),
// or by setReceiveBufferSize() when that comes first. Every member is for
// that thread: the descriptor and notifier are unguarded, and a send on
// another thread could race close() and reach a reused descriptor.
class THPosixUdpSocket : public THUdpSocket
{
public:
    // The largest datagram read; IPv4 cannot carry more.
    static constexpr std::size_t MaxDatagramSize = 65536;
    // Datagrams taken from the kernel per system call (recvmmsg) while
    // draining what is pending at a wake-up.
    static constexpr unsigned ReceiveBatch = 16;

    THPosixUdpSocket();
    ~THPosixUdpSocket() override;

    THPosixUdpSocket(const THPosixUdpSocket&) = delete;
    THPosixUdpSocket& operator=(const THPosixUdpSocket&) = delete;

    bool bind(const THIPv4Endpoint& local, std::string& error) override;
    THIPv4Endpoint localEndpoint() const override { return m_local; }
    void setReceiveHandler(ReceiveHandler handler) override;
    int setReceiveBufferSize(int bytes) override;
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override;
    void close() override;

private:
    bool ensureSocket(std::string& error);
    void readPending();

    int m_fd = -1;
    bool m_bound = false;
    THIPv4Endpoint m_local;
    std::shared_ptr<ReceiveHandler> m_handler;
    QSocketNotifier* m_notifier = nullptr;
    // ReceiveBatch buffers of MaxDatagramSize, left uninitialised: the pages
    // a small datagram does not reach are never touched, so they cost
    // address space rather than memory.
    std::unique_ptr<std::uint8_t[]> m_buffers;
    // Cleared on destruction, so a read loop whose handler destroyed the
    // socket stops without touching it again.
    std::shared_ptr<bool> m_alive;
    bool m_reading = false;
};
