#pragma once

#include "THPath.h"
#include "runtime/THNetwork.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// An IPv4 address and UDP port reached through the IPv4 transport.
class THIPV4Path : public THPath
{
public:
    // A path to `endpoint` as given (no validation: return paths name
    // whoever sent a datagram). A port of 0 stands for this node's own
    // listening port; interface paths are made that way.
    THIPV4Path(THTransport* transport, THIPv4Endpoint endpoint);

    // The endpoint for dotted-quad text and a port, or nothing when the text
    // is not four decimal octets, the port is not 1..65535 or the address is
    // not one to send to (see isSendableAddress).
    static std::optional<THIPv4Endpoint> addressTo(const std::string& ip, std::uint32_t port);
    // A path built as addressTo does; nullptr when addressTo refuses.
    static std::shared_ptr<THIPV4Path> make(THTransport* transport, const std::string& ip, std::uint32_t port);

    // False for addresses no datagram of ours should go to: 0.0.0.0/8
    // (unspecified), 224.0.0.0/4 (multicast), 240.0.0.0/4 (reserved) and
    // 255.255.255.255 (broadcast). Peers announce addresses, and a peer must
    // not be able to make the node spray multicast or broadcast traffic.
    static bool isSendableAddress(std::uint32_t address);

    const THIPv4Endpoint& endpoint() const { return m_endpoint; }
    std::string ip() const;
    // The path's port; for a path with port 0, the transport's listening
    // port (0 when the transport is not an IPv4 one, is gone or not bound).
    std::uint16_t port() const;

    std::string typeName() const override { return "ipv4"; }
    nlohmann::json information() const override;
    bool isLocal() const override;
    bool pathIsLocalTo(const THPath& other) const override;
    void sendPacket(const THPacket& packet) override;
    void sendDatagram(THByteView datagram) override;

private:
    THIPv4Endpoint m_endpoint;
};
