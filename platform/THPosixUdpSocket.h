#pragma once

#include "runtime/THNetwork.h"

#include <QMetaObject>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <vector>

class QSocketNotifier;

// A non-blocking IPv4 UDP socket whose datagrams are delivered on the Qt
// event loop of the thread that binds it. The socket is created by bind(),
// or by setReceiveBufferSize() when that comes first. Every member is for
// that thread: the descriptor and notifier are unguarded, and a send on
// another thread could race close() and reach a reused descriptor.
class THPosixUdpSocket : public THUdpSocket
{
public:
    // The largest message read: a datagram (IPv4 cannot carry more), or a
    // run of one sender's datagrams of one size that the kernel coalesced.
    static constexpr std::size_t MaxDatagramSize = 65536;
    // Messages taken from the kernel per system call (recvmmsg) while
    // draining what is pending at a wake-up.
    static constexpr unsigned ReceiveBatch = 16;
    // What the handlers send while a batch of received datagrams is handled
    // is queued and leaves in one system call (sendmmsg) when the batch is
    // done, or sooner once this many are queued. Larger datagrams go at once
    // (after what is queued, so the order holds).
    static constexpr unsigned SendBatch = 32;
    static constexpr std::size_t MaxQueuedDatagramSize = 2048;
    // Queued datagrams of one size for one destination leave as one message
    // that the kernel cuts into datagrams (UDP segmentation offload); the
    // kernel takes at most this many a message. Only sizes that fit an Ethernet frame are cut
    // this way: the kernel refuses a segment larger than the path's MTU.
    static constexpr unsigned MaxSegmentsPerSend = 64;
    static constexpr std::size_t MaxSegmentSize = 1472;

    THPosixUdpSocket();
    ~THPosixUdpSocket() override;

    THPosixUdpSocket(const THPosixUdpSocket&) = delete;
    THPosixUdpSocket& operator=(const THPosixUdpSocket&) = delete;

    bool bind(const THIPv4Endpoint& local, std::string& error) override;
    THIPv4Endpoint localEndpoint() const override { return m_local; }
    void setReceiveHandler(ReceiveHandler handler) override;
    int setReceiveBufferSize(int bytes) override;
    // While received datagrams are being handled a send is queued and
    // reported as sent; a failure found when the queue leaves is dropped
    // like a datagram lost on the way, which is all UDP promises anyway.
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override;
    void close() override;

private:
    struct QueuedSend
    {
        std::size_t offset;
        std::size_t length;
        sockaddr_in to;
    };

    bool ensureSocket(std::string& error);
    void readPending();
    // Reads and hands out what is pending, lending `buffers`; false when a
    // handler destroyed the socket.
    bool readBatches(std::uint8_t* buffers);
    bool sendNow(THByteView datagram, const sockaddr_in& to);
    void flushQueuedSends();
    // How many queued datagrams from `first` on can leave as one message.
    std::size_t segmentRunLength(std::size_t first) const;

    int m_fd = -1;
    bool m_bound = false;
    // Whether sends may use segmentation offload: set when the socket is
    // made if the kernel knows it, cleared for good when the kernel refuses
    // a segmented send (no checksum offload on the way out, IPsec, a path
    // MTU below a segment). The datagrams then leave one by one.
    bool m_segmentSends = false;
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
    // Reads in progress. A handler that runs a nested event loop (a modal
    // dialog) can read again before it returns; that read takes buffers of
    // its own, since the outer one still lends out m_buffers.
    int m_readDepth = 0;
    // The queue of sends made while handling a batch: their bytes back to
    // back in one buffer kept between batches for its capacity.
    std::vector<std::uint8_t> m_queuedBytes;
    std::vector<QueuedSend> m_queuedSends;
    // Sends what is queued whenever the event loop is about to wait.
    QMetaObject::Connection m_flushBeforeWaiting;
};
