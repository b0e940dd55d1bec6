/*
 * Gives one node its view of the shared network: sockets are created on its host, and each host
 * address becomes an interface that is up and not loopback.
 */
#include "THSimNodeNetwork.h"

#include "THSimUdpSocket.h"

THSimNodeNetwork::THSimNodeNetwork(THSimNetwork& network, THSimHostId host)
    : m_network(network)
    , m_host(host)
{
}

std::unique_ptr<THUdpSocket> THSimNodeNetwork::createUdpSocket()
{
    return std::make_unique<THSimUdpSocket>(m_network, m_host);
}

std::vector<THNetworkInterface> THSimNodeNetwork::interfaces()
{
    std::vector<THNetworkInterface> result;
    for (auto address : m_network.hostAddresses(m_host)) {
        THNetworkInterface interface;
        interface.name = "sim" + std::to_string(result.size());
        interface.address = address;
        // Every simulated interface reports a /24 network, whatever its address.
        interface.netmask = 0xffffff00u;
        interface.up = true;
        interface.running = true;
        interface.loopback = false;
        result.push_back(std::move(interface));
    }
    return result;
}
