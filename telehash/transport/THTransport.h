#pragma once

#include "runtime/THBytes.h"
#include "runtime/THNetwork.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class CLCLogger;
class THPath;
class THTransportDelegate;

// The node's attachment to one kind of network. The switch owns its
// transports and is their delegate; paths refer back to the transport that
// sends for them without owning it.
class THTransport
{
public:
    THTransport();
    virtual ~THTransport();

    THTransport(const THTransport&) = delete;
    THTransport& operator=(const THTransport&) = delete;

    // The transport kind; the switch files transports under it.
    virtual std::string typeName() const = 0;
    // Starts listening. Returns false when that failed (the cause is logged);
    // a transport that did not start delivers nothing and sends nothing.
    virtual bool start() = 0;
    // Sends one datagram on `to`, which must be a path of this transport's
    // kind. Fire-and-forget: false only says it was not handed to the network.
    virtual bool send(THByteView datagram, const THPath& to) = 0;
    // A new path to the sender of a datagram that arrived on this transport.
    virtual std::shared_ptr<THPath> returnPathTo(const THIPv4Endpoint& from) = 0;
    // A path built from a path JSON object received from a peer, or nullptr
    // when it is malformed or names an address that must not be sent to.
    virtual std::shared_ptr<THPath> pathTo(const nlohmann::json& information) = 0;

    // The logger paths use when they send through this transport (nullptr
    // when the transport has none).
    virtual CLCLogger* logger() const { return nullptr; }

    THTransportDelegate* delegate() const { return m_delegate; }
    void setDelegate(THTransportDelegate* delegate) { m_delegate = delegate; }
    bool available() const { return m_available; }
    void setAvailable(bool available) { m_available = available; }
    std::uint64_t priority() const { return m_priority; }
    void setPriority(std::uint64_t priority) { m_priority = priority; }
    bool isBridge() const { return m_isBridge; }
    void setIsBridge(bool isBridge) { m_isBridge = isBridge; }

    // Paths hold this weakly so they can tell when their transport is gone.
    std::weak_ptr<THTransport*> lifetimeHandle() const { return m_lifetime; }

private:
    std::shared_ptr<THTransport*> m_lifetime;
    THTransportDelegate* m_delegate = nullptr;
    bool m_available = false;
    std::uint64_t m_priority = 0;
    bool m_isBridge = false;
};
