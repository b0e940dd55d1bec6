#pragma once

#include "runtime/THNetwork.h"

// The host's IPv4 network: POSIX UDP sockets and the interface list from
// getifaddrs.
class THLinuxNetwork : public THNetwork
{
public:
    std::unique_ptr<THUdpSocket> createUdpSocket() override;
    std::vector<THNetworkInterface> interfaces() override;
};
