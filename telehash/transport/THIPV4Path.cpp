#include "THIPV4Path.h"

#include "THIPv4Transport.h"
#include "THPacket.h"
#include "log/CLCLogger.h"
#include "log/THDiscardingLogSink.h"

#include <typeinfo>

THIPV4Path::THIPV4Path(THTransport* transport, THIPv4Endpoint endpoint)
    : THPath(transport)
    , m_endpoint(endpoint)
{
}

std::optional<THIPv4Endpoint> THIPV4Path::addressTo(const std::string& ip, std::uint32_t port)
{
    std::uint32_t address = 0;
    if (port == 0 || port > 65535 || !thParseIPv4(ip, address) || !isSendableAddress(address)) {
        return std::nullopt;
    }
    return THIPv4Endpoint { address, static_cast<std::uint16_t>(port) };
}

std::shared_ptr<THIPV4Path> THIPV4Path::make(THTransport* transport, const std::string& ip, std::uint32_t port)
{
    auto endpoint = addressTo(ip, port);
    if (!endpoint) {
        return nullptr;
    }
    return std::make_shared<THIPV4Path>(transport, *endpoint);
}

bool THIPV4Path::isSendableAddress(std::uint32_t address)
{
    std::uint32_t first = address >> 24;
    if (first == 0) {
        return false; // 0.0.0.0/8: "this network", never a destination
    }
    if (first >= 224) {
        return false; // multicast 224/4, reserved 240/4 and the broadcast address
    }
    return true;
}

std::string THIPV4Path::ip() const
{
    return thIPv4String(m_endpoint.address);
}

std::uint16_t THIPV4Path::port() const
{
    if (m_endpoint.port != 0) {
        return m_endpoint.port;
    }
    // Interface paths carry no port of their own: they describe where this
    // node listens, which is known only once the transport is bound.
    auto* transport = dynamic_cast<THIPv4Transport*>(this->transport());
    return transport ? transport->port() : 0;
}

nlohmann::json THIPV4Path::information() const
{
    return nlohmann::json { { "type", typeName() }, { "ip", ip() }, { "port", port() } };
}

bool THIPV4Path::isLocal() const
{
    std::uint32_t a = m_endpoint.address;
    return (a >> 24) == 10 // 10.0.0.0/8
        || (a >> 20) == ((172u << 4) | 1) // 172.16.0.0/12
        || (a >> 16) == ((192u << 8) | 168) // 192.168.0.0/16
        || (a >> 24) == 127; // 127.0.0.0/8
}

bool THIPV4Path::pathIsLocalTo(const THPath& other) const
{
    if (typeid(other) != typeid(*this)) {
        return false;
    }
    return static_cast<const THIPV4Path&>(other).m_endpoint.address == m_endpoint.address;
}

void THIPV4Path::sendPacket(const THPacket& packet)
{
    THTransport* transport = this->transport();
    if (!transport) {
        // Only a path that outlived its transport gets here; there is no
        // network left to send on.
        return;
    }
    // A transport without a logger (a test double) still sends.
    THDiscardingLogSink discard;
    CLCLogger quiet(discard);
    auto datagram = packet.encode(transport->logger() ? *transport->logger() : quiet);
    if (datagram) {
        sendDatagram(*datagram);
    }
}

void THIPV4Path::sendDatagram(THByteView datagram)
{
    THTransport* transport = this->transport();
    if (!transport) {
        return;
    }
    // The size only: the datagram is ciphertext at best and a secret-bearing
    // inner packet at worst, neither belongs in a log. Checked first because
    // the path's JSON would otherwise be built and dumped for every datagram
    // even when debug lines are filtered out.
    if (CLCLogger* logger = transport->logger(); logger && logger->passes(CLCLevel::Debug)) {
        CLCLog(*logger, CLCLevel::Debug, "THIPV4Path Sending to {}: {} bytes", information().dump(), datagram.size());
    }
    transport->send(datagram, *this);
}
