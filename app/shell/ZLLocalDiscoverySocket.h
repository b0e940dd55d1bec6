#pragma once

#include "runtime/THBytes.h"
#include "runtime/THNetwork.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The one piece of I/O local discovery needs: a datagram socket that is a
// member of one multicast group on chosen interfaces. The platform gives a
// real one; tests give a simulated network segment. Datagrams are delivered
// on the node's loop thread.
class ZLLocalDiscoverySocket
{
public:
    using ReceiveHandler = std::function<void(THBytes datagram, THIPv4Endpoint from)>;

    virtual ~ZLLocalDiscoverySocket() = default;

    // Listens on `port` for datagrams to `group` (both host order); what it
    // sends reaches the local link only. False with `error` when it cannot.
    virtual bool open(std::uint32_t group, std::uint16_t port, std::string& error) = 0;
    virtual void setReceiveHandler(ReceiveHandler handler) = 0;
    // Membership on exactly these interface addresses (host order): joins
    // the new ones and leaves the ones no longer listed.
    virtual void setInterfaces(const std::vector<std::uint32_t>& addresses) = 0;
    // Sends to the group once on every interface of the membership; false
    // when no interface took it.
    virtual bool sendToGroup(THByteView datagram) = 0;
    virtual void close() = 0;
};
