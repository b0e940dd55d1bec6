#pragma once

#include "THSimulator.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A node with one bound UDP socket that records every datagram it receives:
// the simplest peer for tests of the network itself, and a stand-in server
// (rendezvous, echo) in protocol tests.
class THSimUdpProbe
{
public:
    struct Received
    {
        THBytes bytes;
        THIPv4Endpoint from;
        std::int64_t atMillis;
    };

    // Binds `address:port` (0: an ephemeral port); a failed bind fails the test.
    THSimUdpProbe(THSimulator& simulator, const std::string& name, std::uint32_t address, std::uint16_t port = 0,
        THSimNat* nat = nullptr);

    THNodeContext& node() { return *m_node; }
    THUdpSocket& socket() { return *m_socket; }
    THIPv4Endpoint endpoint() const;

    bool send(const THIPv4Endpoint& to, std::string_view text);
    const std::vector<Received>& received() const { return m_received; }
    // The text of each datagram received, in arrival order.
    std::vector<std::string> receivedTexts() const;
    void clear() { m_received.clear(); }

private:
    THSimulator& m_simulator;
    std::unique_ptr<THNodeContext> m_node;
    std::unique_ptr<THUdpSocket> m_socket;
    std::vector<Received> m_received;
};
