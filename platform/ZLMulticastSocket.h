#pragma once

#include "shell/ZLLocalDiscoverySocket.h"

#include <memory>
#include <vector>

class QSocketNotifier;

// The local discovery socket on Linux: an IPv4 UDP socket bound to the
// group's port (shared with other processes on the host, so two devices on
// one machine both listen), a member of the group on each given interface,
// sending with TTL 1 so that no router forwards what it says. Datagrams are
// delivered on the Qt event loop of the thread that opens it.
class ZLMulticastSocket : public ZLLocalDiscoverySocket
{
public:
    // Announcements are small; anything longer is cut and then refused.
    static constexpr std::size_t kMaxDatagram = 4096;

    ZLMulticastSocket();
    ~ZLMulticastSocket() override;

    ZLMulticastSocket(const ZLMulticastSocket&) = delete;
    ZLMulticastSocket& operator=(const ZLMulticastSocket&) = delete;

    bool open(std::uint32_t group, std::uint16_t port, std::string& error) override;
    void setReceiveHandler(ReceiveHandler handler) override;
    void setInterfaces(const std::vector<std::uint32_t>& addresses) override;
    bool sendToGroup(THByteView datagram) override;
    void close() override;

private:
    void readPending();

    int m_fd = -1;
    std::uint32_t m_group = 0;
    std::uint16_t m_port = 0;
    std::vector<std::uint32_t> m_joined;
    std::shared_ptr<ReceiveHandler> m_handler;
    QSocketNotifier* m_notifier = nullptr;
    // Cleared on destruction, so a read loop whose handler destroyed the
    // socket stops without touching it again.
    std::shared_ptr<bool> m_alive;
    bool m_reading = false;
};
