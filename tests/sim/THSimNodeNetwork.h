#pragma once

#include "THSimNetwork.h"
#include "runtime/THNetwork.h"

// A node's network: sockets on its simulated host, and the host's addresses
// as interfaces "sim0", "sim1", ...
class THSimNodeNetwork : public THNetwork
{
public:
    THSimNodeNetwork(THSimNetwork& network, THSimHostId host);

    std::unique_ptr<THUdpSocket> createUdpSocket() override;
    std::vector<THNetworkInterface> interfaces() override;

private:
    THSimNetwork& m_network;
    THSimHostId m_host;
};
