#pragma once

#include "runtime/THBytes.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class THPacket;
class THTransport;

// One network address of a peer (or of this node) and the transport that
// reaches it. Paths are small values shared as std::shared_ptr<THPath>; two
// paths are the same path when their JSON (`information`) is equal, which is
// how paths announced by peers are matched against known ones.
class THPath
{
public:
    explicit THPath(THTransport* transport);
    virtual ~THPath();

    THPath(const THPath&) = delete;
    THPath& operator=(const THPath&) = delete;

    // The path kind ("ipv4"), also the "type" of its JSON.
    virtual std::string typeName() const = 0;
    // The path object of the wire format, e.g. {"type":"ipv4","ip":..,"port":..}.
    virtual nlohmann::json information() const = 0;
    // Whether the address lies on a private or loopback network.
    virtual bool isLocal() const { return false; }
    // Whether `other` names the same host as this path (ports aside).
    virtual bool pathIsLocalTo(const THPath& other) const
    {
        (void)other;
        return false;
    }
    virtual void sendPacket(const THPacket& packet) = 0;
    // Sends bytes that are already a whole packet (a sealed line packet built
    // in place). The default reads them back into a packet for sendPacket.
    virtual void sendDatagram(THByteView datagram);

    // The transport that sends for this path, or nullptr once that transport
    // is gone. The path does not own it: identities keep paths for as long as
    // they live, which can be longer than the switch and its transports, and
    // a stale path must then fail quietly instead of reaching freed memory.
    THTransport* transport() const;

    bool isBridge() const { return m_isBridge; }
    void setIsBridge(bool isBridge) { m_isBridge = isBridge; }
    std::uint64_t priority() const { return m_priority; }
    void setPriority(std::uint64_t priority) { m_priority = priority; }
    bool available() const { return m_available; }
    void setAvailable(bool available) { m_available = available; }

    bool isSamePath(const THPath& other) const { return information() == other.information(); }
    friend bool operator==(const THPath& a, const THPath& b) { return a.isSamePath(b); }

private:
    std::weak_ptr<THTransport*> m_transport;
    bool m_isBridge = false;
    std::uint64_t m_priority = 0;
    bool m_available = false;
};
