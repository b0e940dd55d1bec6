#pragma once

#include "THBytes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// An IPv4 address and port, both in host byte order.
struct THIPv4Endpoint
{
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator==(const THIPv4Endpoint&, const THIPv4Endpoint&) = default;
    friend auto operator<=>(const THIPv4Endpoint&, const THIPv4Endpoint&) = default;
};

// Dotted quad text of a host-order address, and back. Parsing accepts only
// four decimal octets; anything else is refused rather than read as 0.0.0.0.
std::string thIPv4String(std::uint32_t address);
bool thParseIPv4(const std::string& text, std::uint32_t& address);
std::string thEndpointString(const THIPv4Endpoint& endpoint);

// One datagram socket. Received datagrams are handed to the receive handler
// on the loop's thread, one call per datagram. The bytes are the socket's own
// receive buffer, lent for the call: the handler may rewrite them in place
// (a line packet is decrypted where it arrived) and copies what it keeps.
class THUdpSocket
{
public:
    using ReceiveHandler = std::function<void(THMutableByteView datagram, THIPv4Endpoint from)>;

    virtual ~THUdpSocket() = default;

    // Binds to the endpoint (port 0: the system chooses). On failure returns
    // false and describes the cause in `error`.
    virtual bool bind(const THIPv4Endpoint& local, std::string& error) = 0;
    // The bound address and port (the chosen port after binding to 0).
    virtual THIPv4Endpoint localEndpoint() const = 0;
    virtual void setReceiveHandler(ReceiveHandler handler) = 0;
    // Asks for a receive buffer of this many bytes; returns what was granted
    // (0 when unknown).
    virtual int setReceiveBufferSize(int bytes) = 0;
    // Returns false when the datagram could not be handed to the network.
    virtual bool sendTo(THByteView datagram, const THIPv4Endpoint& to) = 0;
    virtual void close() = 0;
};

struct THNetworkInterface
{
    std::string name;
    std::uint32_t address = 0; // IPv4, host order
    std::uint32_t netmask = 0;
    bool up = false;
    bool running = false;
    bool loopback = false;
};

class THNetwork
{
public:
    virtual ~THNetwork() = default;
    virtual std::unique_ptr<THUdpSocket> createUdpSocket() = 0;
    // Every interface with an IPv4 address, one entry per address.
    virtual std::vector<THNetworkInterface> interfaces() = 0;
};
