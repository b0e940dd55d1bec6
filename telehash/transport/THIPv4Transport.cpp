#include "THIPv4Transport.h"

#include "THNodeContext.h"
#include "THPacket.h"
#include "THTransportDelegate.h"
#include "log/CLCLogger.h"

namespace {

constexpr std::uint32_t loopbackNet = 127u << 24;

bool isLoopbackAddress(std::uint32_t address)
{
    return (address & 0xff000000u) == loopbackNet;
}

// Peer JSON goes into a log line; keep a hostile one from flooding it.
std::string shortDump(const nlohmann::json& json)
{
    std::string text = json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    constexpr std::size_t limit = 200;
    if (text.size() > limit) {
        text.resize(limit);
        text += "...";
    }
    return text;
}

} // namespace

THIPv4Transport::THIPv4Transport(THNodeContext& context)
    : m_context(context)
    , m_contextHandle(context.handle())
    , m_logger(&context.defaultLogger())
    , m_socket(context.network().createUdpSocket())
{
    m_socket->setReceiveHandler(
        [this](THMutableByteView datagram, THIPv4Endpoint from) { handleDatagram(datagram, from); });
}

THIPv4Transport::~THIPv4Transport()
{
    // Closing first guarantees no datagram reaches a half-destroyed transport.
    m_socket->close();
    if (m_contextHandle) {
        CLCLog(*m_logger, CLCLevel::Info, "Listener is gone!");
    }
}

bool THIPv4Transport::start()
{
    return startOnPort(0);
}

bool THIPv4Transport::startOnPort(std::uint16_t port, std::uint32_t bindAddress)
{
    if (m_listening) {
        CLCLog(*m_logger, CLCLevel::Warning, "Already listening on {}", thEndpointString(m_local));
        return false;
    }
    std::string error;
    THIPv4Endpoint wanted { bindAddress, port };
    if (!m_socket->bind(wanted, error)) {
        if (error.empty()) {
            error = "could not bind to " + thEndpointString(wanted);
        }
        CLCLog(*m_logger, CLCLevel::Error, "{}", error);
        return false;
    }
    int granted = m_socket->setReceiveBufferSize(receiveBufferBytes);
    if (granted > 0 && granted < receiveBufferBytes) {
        // The kernel caps the buffer (net.core.rmem_max); the node still
        // works, it only drops datagrams sooner under bursts.
        CLCLog(*m_logger, CLCLevel::Info, "Receive buffer is {} bytes, asked for {}", granted, receiveBufferBytes);
    }
    m_local = m_socket->localEndpoint();
    m_listening = true;
    // Without a network monitor nothing would ever raise the flag again, so a
    // bound transport starts out usable; refreshAvailability corrects it when
    // a monitor reports a change.
    setAvailable(true);
    CLCLog(*m_logger, CLCLevel::Info, "Now listening on {}", m_local.port);
    return true;
}

std::uint16_t THIPv4Transport::port() const
{
    return m_listening ? m_local.port : 0;
}

THIPv4Endpoint THIPv4Transport::localEndpoint() const
{
    return m_listening ? m_local : THIPv4Endpoint {};
}

bool THIPv4Transport::send(THByteView datagram, const THPath& to)
{
    auto* path = dynamic_cast<const THIPV4Path*>(&to);
    if (!path) {
        CLCLog(
            *m_logger, CLCLevel::Error, "Cannot send on a {} path through the {} transport", to.typeName(), typeName());
        return false;
    }
    return send(datagram, THIPv4Endpoint { path->endpoint().address, path->port() });
}

bool THIPv4Transport::send(THByteView datagram, THIPv4Endpoint to)
{
    if (!m_listening) {
        CLCLog(*m_logger, CLCLevel::Debug, "Not listening; dropped a datagram to {}", thEndpointString(to));
        return false;
    }
    if (to.port == 0 || !THIPV4Path::isSendableAddress(to.address)) {
        CLCLog(*m_logger, CLCLevel::Warning, "Refusing to send to {}", thEndpointString(to));
        return false;
    }
    if (!m_socket->sendTo(datagram, to)) {
        CLCLog(*m_logger, CLCLevel::Debug, "Could not send {} bytes to {}", datagram.size(), thEndpointString(to));
        return false;
    }
    return true;
}

std::shared_ptr<THPath> THIPv4Transport::returnPathTo(const THIPv4Endpoint& from)
{
    return std::make_shared<THIPV4Path>(this, from);
}

std::shared_ptr<THPath> THIPv4Transport::pathTo(const nlohmann::json& information)
{
    std::shared_ptr<THIPV4Path> path;
    if (information.is_object()) {
        auto type = information.find("type");
        auto ip = information.find("ip");
        auto port = information.find("port");
        bool typeOk = type == information.end() || (type->is_string() && type->get<std::string>() == typeName());
        // is_number_integer covers the unsigned form too; floats and
        // negative numbers are refused, never truncated or wrapped.
        bool portOk = port != information.end() && port->is_number_integer()
            && (port->is_number_unsigned() || port->get<std::int64_t>() >= 0) && port->get<std::uint64_t>() <= 65535;
        if (typeOk && portOk && ip != information.end() && ip->is_string()) {
            path = THIPV4Path::make(
                this, ip->get<std::string>(), static_cast<std::uint32_t>(port->get<std::uint64_t>()));
        }
    }
    if (!path) {
        CLCLogLimited(
            m_context.peerLog(), *m_logger, CLCLevel::Info, "Refusing unusable ipv4 path {}", shortDump(information));
    }
    return path;
}

std::optional<THIPv4Transport::Paths> THIPv4Transport::gatherAvailableInterfacesApprovedBy(
    const std::function<bool(const std::string& name)>& approval)
{
    return gatherAvailableInterfacesApprovedBy(std::function<bool(const THNetworkInterface&)>(
        [&approval](const THNetworkInterface& interface) { return approval && approval(interface.name); }));
}

std::optional<THIPv4Transport::Paths> THIPv4Transport::gatherAvailableInterfacesApprovedBy(
    const std::function<bool(const THNetworkInterface& interface)>& approval)
{
    Paths paths;
    for (const THNetworkInterface& interface : m_context.network().interfaces()) {
        // A link that is down or has no carrier cannot be reached; skipping it
        // keeps peers from being told about a dead address.
        if (!interface.up || !interface.running || interface.address == 0) {
            continue;
        }
        if (approval && approval(interface)) {
            // Port 0: the path reports this transport's listening port.
            paths.push_back(std::make_shared<THIPV4Path>(this, THIPv4Endpoint { interface.address, 0 }));
        }
    }
    return paths;
}

bool THIPv4Transport::defaultInterfaceApproval(const THNetworkInterface& interface)
{
    return interface.up && interface.address != 0 && !interface.loopback;
}

bool THIPv4Transport::computeAvailability()
{
    if (!m_listening) {
        return false;
    }
    // Bound to loopback on purpose (tests, local tools): that link is always
    // there and is all the transport needs.
    if (isLoopbackAddress(m_local.address)) {
        return true;
    }
    for (const THNetworkInterface& interface : m_context.network().interfaces()) {
        if (!interface.up || !interface.running || interface.loopback || interface.address == 0) {
            continue;
        }
        // Bound to one address: only that interface counts.
        if (m_local.address == 0 || m_local.address == interface.address) {
            return true;
        }
    }
    return false;
}

void THIPv4Transport::refreshAvailability()
{
    setAvailable(computeAvailability());
    if (delegate()) {
        delegate()->transportDidChangeActive(*this);
    }
    CLCLog(*m_logger, CLCLevel::Info, "Interface {} changed available = {}", typeName(), available() ? 1 : 0);
}

void THIPv4Transport::handleDatagram(THMutableByteView datagram, THIPv4Endpoint from)
{
    // A line packet (header length 0, something after it) goes on as the
    // bytes it arrived in; a bare length of 0 is a poke, refused below.
    if (datagram.size() > 2 && datagram[0] == 0 && datagram[1] == 0) {
        if (delegate()) {
            delegate()->transportHandleLinePacket(*this, datagram.subspan(2), returnPathTo(from));
        }
        return;
    }
    auto packet = THPacket::packetData(*m_logger, THByteView(datagram));
    if (!packet) {
        // The size, not the bytes: a datagram can carry key material.
        CLCLogLimited(m_context.peerLog(), *m_logger, CLCLevel::Info,
            "Unexpected or unparseable packet from {}:{}: {} bytes", thIPv4String(from.address), from.port,
            datagram.size());
        return;
    }
    packet->setReturnPath(returnPathTo(from));
    if (delegate()) {
        delegate()->transportHandlePacket(*this, std::move(*packet));
    }
}
