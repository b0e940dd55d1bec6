/*
 * Records what the code under test does to its network and lets a test play the outside world.
 * THFakeNode puts a THFakeNetwork and a memory log into a THRuntime. The network remembers the
 * latest socket it made, and through that socket a test sets results, reads sent datagrams and
 * injects incoming ones. The recording delegate keeps the packets and availability changes a
 * transport reports.
 */
#pragma once

// In-memory stand-ins for the network facilities the IPv4 transport uses,
// so its logic can be checked without sockets.

#include "THNodeContext.h"
#include "THPacket.h"
#include "log/THMemoryLogSink.h"
#include "runtime/THNetwork.h"
#include "transport/THTransport.h"
#include "transport/THTransportDelegate.h"

#include <memory>
#include <string>
#include <vector>

class THFakeUdpSocket : public THUdpSocket
{
public:
    struct Sent
    {
        THBytes datagram;
        THIPv4Endpoint to;
    };

    // Counts failed attempts too. A non-empty `bindError` is handed back as the error and leaves
    // `bound` as it was. Port 0 asks for any free port, so binding to it makes localEndpoint()
    // report `chosenPort`, 42424 by default.
    bool bind(const THIPv4Endpoint& local, std::string& error) override
    {
        ++bindCalls;
        if (!bindError.empty()) {
            error = bindError;
            return false;
        }
        bound = local;
        if (bound.port == 0) {
            bound.port = chosenPort;
        }
        return true;
    }
    THIPv4Endpoint localEndpoint() const override { return bound; }
    void setReceiveHandler(ReceiveHandler handler) override { receive = std::move(handler); }
    // The answer is `grantedBuffer` whatever was asked, so a test can play a system that grants
    // less than requested.
    int setReceiveBufferSize(int bytes) override
    {
        askedBuffer = bytes;
        return grantedBuffer;
    }
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override
    {
        // Copied because the view does not own its bytes, and the caller may reuse them after the
        // call.
        sent.push_back({ THBytes(datagram.begin(), datagram.end()), to });
        return true;
    }
    void close() override { closed = true; }

    // Hands `datagram` to the receive handler as a socket does: lent bytes
    // the handler may rewrite.
    void deliver(THBytes datagram, const THIPv4Endpoint& from)
    {
        if (receive) {
            receive(datagram, from);
        }
    }

    std::string bindError;
    std::uint16_t chosenPort = 42424;
    int grantedBuffer = 0;
    int askedBuffer = 0;
    int bindCalls = 0;
    bool closed = false;
    THIPv4Endpoint bound;
    ReceiveHandler receive;
    std::vector<Sent> sent;
};

class THFakeNetwork : public THNetwork
{
public:
    std::unique_ptr<THUdpSocket> createUdpSocket() override
    {
        auto socket = std::make_unique<THFakeUdpSocket>();
        // Ownership goes to the caller, so this pointer dangles once the caller destroys the
        // socket. A second call replaces it.
        lastSocket = socket.get();
        return socket;
    }
    std::vector<THNetworkInterface> interfaces() override { return interfaceList; }

    THFakeUdpSocket* lastSocket = nullptr;
    std::vector<THNetworkInterface> interfaceList;
};

// A context whose network and log the test can reach.
struct THFakeNode
{
    THFakeNode()
    {
        THRuntime runtime;
        auto fakeNetwork = std::make_unique<THFakeNetwork>();
        auto memorySink = std::make_unique<THMemoryLogSink>();
        network = fakeNetwork.get();
        log = memorySink.get();
        runtime.network = std::move(fakeNetwork);
        runtime.logSink = std::move(memorySink);
        context = std::make_unique<THNodeContext>(std::move(runtime));
    }

    THFakeNetwork* network = nullptr;
    THMemoryLogSink* log = nullptr;
    std::unique_ptr<THNodeContext> context;
};

class THRecordingTransportDelegate : public THTransportDelegate
{
public:
    void transportHandlePacket(THTransport& transport, THPacket packet) override
    {
        (void)transport;
        packets.push_back(std::move(packet));
    }
    // Samples available() during the callback, so a transport that comes up and then goes down
    // leaves { true, false }.
    void transportDidChangeActive(THTransport& transport) override { activeChanges.push_back(transport.available()); }

    std::vector<THPacket> packets;
    std::vector<bool> activeChanges;
};

inline THNetworkInterface thFakeInterface(
    std::string name, const char* ip, bool up = true, bool running = true, bool loopback = false)
{
    THNetworkInterface interface;
    interface.name = std::move(name);
    thParseIPv4(ip, interface.address);
    // Fixes the upper 24 bits, so fake interfaces share a subnet when the first three parts of
    // their addresses match.
    interface.netmask = 0xffffff00u;
    interface.up = up;
    interface.running = running;
    interface.loopback = loopback;
    return interface;
}
