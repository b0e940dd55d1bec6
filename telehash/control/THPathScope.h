#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class THIdentity;
class THPath;
class THTransport;

// Which addresses that a peer named we may send to. A peer can name any
// address in a path offer; answering on loopback or on private networks we
// are not part of would let it aim our datagrams at services on our own host
// or LAN. Addresses the peer's datagrams came from are not judged here: they
// have shown themselves.
class THPathScope
{
public:
    enum class Block
    {
        Public,
        Loopback, // 127.0.0.0/8
        Private10, // 10.0.0.0/8
        Private172, // 172.16.0.0/12
        Private192, // 192.168.0.0/16
    };

    static Block blockOf(std::uint32_t address);

    // `loopbackAllowed`: the offer came from a loopback address or our
    // transport is bound to one. `ownAddresses`: our interface addresses.
    THPathScope(bool loopbackAllowed, std::vector<std::uint32_t> ownAddresses);

    // The scope for answering an offer: loopback when the offer came from
    // loopback (`from` is null when it came through a relay) or `transport`
    // (our IPv4 transport, may be null) is bound to loopback; private blocks
    // of the local identity's paths.
    static THPathScope forOffer(
        const std::shared_ptr<THPath>& from, const THIdentity* local, const THTransport* transport);

    // Public addresses always; loopback when allowed; a private block when
    // one of our own addresses is in that same block.
    bool allows(std::uint32_t address) const;
    // allows() for IPv4 paths; other kinds of path are not ours to judge.
    bool allows(const THPath& path) const;

private:
    bool m_loopbackAllowed;
    std::vector<std::uint32_t> m_ownAddresses;
};
