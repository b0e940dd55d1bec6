/*
 * Wraps a simulated node and one UDP socket so that a test can send text and read back what
 * arrived. The constructor binds the socket and installs a handler, which appends each datagram to
 * m_received with the simulated time while the simulator runs.
 */
#include "THSimUdpProbe.h"

#include <gtest/gtest.h>

THSimUdpProbe::THSimUdpProbe(
    THSimulator& simulator, const std::string& name, std::uint32_t address, std::uint16_t port, THSimNat* nat)
    : m_simulator(simulator)
    , m_node(std::make_unique<THNodeContext>(simulator.makeRuntime(name, { address }, nat)))
    , m_socket(m_node->network().createUdpSocket())
{
    std::string error;
    if (!m_socket->bind({ address, port }, error)) {
        // Not fatal: the constructor carries on after it.
        ADD_FAILURE() << name << " could not bind: " << error;
    }
    m_socket->setReceiveHandler([this](THMutableByteView bytes, THIPv4Endpoint from) {
        // Copies the bytes out of the view so that the record outlasts the callback.
        m_received.push_back({ THBytes(bytes.begin(), bytes.end()), from, m_simulator.nowMillis() });
    });
}

THIPv4Endpoint THSimUdpProbe::endpoint() const
{
    return m_socket->localEndpoint();
}

bool THSimUdpProbe::send(const THIPv4Endpoint& to, std::string_view text)
{
    const THBytes bytes = thBytes(text);
    return m_socket->sendTo(bytes, to);
}

std::vector<std::string> THSimUdpProbe::receivedTexts() const
{
    std::vector<std::string> texts;
    for (const auto& r : m_received) {
        texts.push_back(thString(r.bytes));
    }
    return texts;
}
