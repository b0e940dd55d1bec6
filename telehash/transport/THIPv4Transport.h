#pragma once

#include "THContextHandle.h"
#include "THIPV4Path.h"
#include "THTransport.h"
#include "runtime/THNetwork.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CLCLogger;
class THNodeContext;

// The node's UDP/IPv4 transport: one socket, every datagram that arrives
// parsed as a packet stamped with the path it came from, encoded packets sent
// to IPv4 endpoints.
//
// Threads: like the rest of the node, every member is for the loop thread
// (the one whose event loop delivers the socket's datagrams). Nothing here is
// guarded: a sender on another thread would race the socket being closed.
class THIPv4Transport : public THTransport
{
public:
    // Asked of the socket so that a burst of datagrams (a line's reliable
    // channel catching up, many opens at once) is not dropped by the small
    // default buffer before the loop reads it.
    static constexpr int receiveBufferBytes = 4 * 1024 * 1024;

    // Creates the socket, unbound.
    explicit THIPv4Transport(THNodeContext& context);
    ~THIPv4Transport() override;

    std::string typeName() const override { return "ipv4"; }

    // startOnPort(0): a port the system chooses, on every interface.
    bool start() override;
    // Binds and begins receiving. Returns false, logging the cause at error
    // level, when the bind fails; the transport then stays unavailable and
    // never delivers or sends anything.
    bool startOnPort(std::uint16_t port, std::uint32_t bindAddress = 0);

    bool isListening() const { return m_listening; }
    // The bound local port; 0 before a successful start.
    std::uint16_t port() const;
    THIPv4Endpoint localEndpoint() const;

    using THTransport::send;
    // Sends to a path of this transport (its resolved ip and port).
    bool send(THByteView datagram, const THPath& to) override;
    // Sends one datagram. Refuses (logs, returns false) before a successful
    // start and for addresses isSendableAddress refuses or port 0.
    bool send(THByteView datagram, THIPv4Endpoint to);

    std::shared_ptr<THPath> returnPathTo(const THIPv4Endpoint& from) override;
    // From a peer's path JSON: "ip" must be a dotted-quad string naming a
    // sendable address and "port" an integer 1..65535; a "type", when
    // present, must be "ipv4". Anything else yields nullptr.
    std::shared_ptr<THPath> pathTo(const nlohmann::json& information) override;

    // The node's own IPv4 interface addresses as paths on this transport
    // (their port is the listening port). Interfaces that are down, not
    // running or carry no address are skipped; of the rest, those `approval`
    // accepts are returned, in the order the system lists them.
    using Paths = std::vector<std::shared_ptr<THIPV4Path>>;
    std::optional<Paths> gatherAvailableInterfacesApprovedBy(
        const std::function<bool(const std::string& name)>& approval);
    std::optional<Paths> gatherAvailableInterfacesApprovedBy(
        const std::function<bool(const THNetworkInterface& interface)>& approval);
    // Up, has an IPv4 address and is not loopback. Interface names on Linux
    // (eth0, enp3s0, wlp2s0, wlan0...) say nothing reliable about the kind of
    // link, so the approval looks at the interface's state instead.
    static bool defaultInterfaceApproval(const THNetworkInterface& interface);

    // Recomputes `available` from the interface list and tells the delegate.
    // A network monitor (or the switch) calls this when links change.
    void refreshAvailability();

    CLCLogger* logger() const override { return m_logger; }

private:
    void handleDatagram(THMutableByteView datagram, THIPv4Endpoint from);
    bool computeAvailability();

    THNodeContext& m_context;
    THContextHandle m_contextHandle;
    CLCLogger* m_logger;
    std::unique_ptr<THUdpSocket> m_socket;
    // Set once a bind succeeded; m_local is valid from then on.
    bool m_listening = false;
    THIPv4Endpoint m_local;
};
