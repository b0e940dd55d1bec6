#pragma once

#include "THContextHandle.h"
#include "runtime/THBytes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class THChannel;
class THCipherSet;
class THLine;
class THNodeContext;
class THPacket;
class THPath;
class THRelay;

using THParts = std::map<std::string, std::string>;

// One telehash endpoint: the local device or a remote peer. Identities are
// unique per hashname within a node (see THIdentityRegistry), so a line, its
// channels and the application's friend records all meet on one object.
class THIdentity : public std::enable_shared_from_this<THIdentity>
{
public:
    // Identities other than the local one come from THIdentityRegistry.
    explicit THIdentity(THNodeContext& context, std::string hashname = {});
    ~THIdentity();

    THIdentity(const THIdentity&) = delete;
    THIdentity& operator=(const THIdentity&) = delete;

    // The SHA-256 chain over the parts, ids in ascending order; empty parts
    // give an empty hashname.
    static std::string hashnameForParts(const THParts& parts);

    THNodeContext& context() const { return m_context; }

    // The stored hashname, or the one computed from the parts on first use.
    const std::string& hashname();

    bool isSeed() const { return m_isSeed; }
    void setIsSeed(bool seed) { m_isSeed = seed; }
    bool isLocal() const { return m_isLocal; }
    void setIsLocal(bool local) { m_isLocal = local; }

    const THParts& parts() const { return m_parts; }
    const std::map<std::string, std::shared_ptr<THCipherSet>>& cipherParts() const { return m_cipherParts; }
    std::shared_ptr<THCipherSet> cipherPart(const std::string& csid) const;
    // Adds a cipher set under its identifier and rebuilds the parts. Refused
    // (false) when a set of that identifier is already present.
    bool addCipherSet(std::shared_ptr<THCipherSet> cipherSet);
    // Replaces keys and parts at once (used by the registry).
    void setKeys(std::map<std::string, std::shared_ptr<THCipherSet>> cipherParts, THParts parts);

    // Paths, in the order they were learned.
    const std::vector<std::shared_ptr<THPath>>& availablePaths() const { return m_availablePaths; }
    // Adds a path unless an equal one is known; marks the identity local when
    // one of the local identity's paths shares its address.
    void addPath(std::shared_ptr<THPath> path);
    std::shared_ptr<THPath> pathMatching(const nlohmann::json& information) const;
    // Takes the path equal to `path` off the list (and off the active path).
    void removePath(const THPath& path);
    // Path JSON of the paths that may be offered to `other`: local ones only
    // when `other` is local and `allowLocal` is set.
    std::vector<nlohmann::json> pathInformationTo(const THIdentity& other, bool allowLocal) const;
    // Re-ranks a path after a path answer and makes it active when it now
    // outranks the active one.
    void checkPriorityPath(const std::shared_ptr<THPath>& path);
    const std::shared_ptr<THPath>& activePath() const { return m_activePath; }
    // Forgets every path and the active one (a fresh introduction).
    void forgetPaths();
    void setActivePath(std::shared_ptr<THPath> path) { m_activePath = std::move(path); }

    const std::shared_ptr<THLine>& currentLine() const { return m_currentLine; }
    void setCurrentLine(std::shared_ptr<THLine> line) { m_currentLine = std::move(line); }

    std::map<std::uint64_t, std::shared_ptr<THChannel>>& channels() { return m_channels; }
    std::shared_ptr<THChannel> channelForType(const std::string& type) const;
    // Ends every channel without sending anything and forgets them.
    void closeChannels();

    // Sends an inner packet on the current line, opening one first when
    // there is none (the packet waits for it and is dropped if it fails).
    void sendPacket(const THPacket& packet, std::shared_ptr<THPath> path = nullptr);

    const std::optional<std::string>& suggestedCipherSet() const { return m_suggestedCipherSet; }
    void setSuggestedCipherSet(std::optional<std::string> csid) { m_suggestedCipherSet = std::move(csid); }

    const std::shared_ptr<THRelay>& relay() const { return m_relay; }
    void setRelay(std::shared_ptr<THRelay> relay) { m_relay = std::move(relay); }

    // Bytes this peer's channels hold for later delivery (received out of
    // order, or waiting for a delegate). Bounded per peer, so no peer makes
    // us buffer without end by spreading packets over many channels.
    static constexpr std::size_t kMaxInboundBufferedBytes = 8 * 1024 * 1024;
    std::size_t inboundBufferedBytes() const { return m_inboundBufferedBytes; }
    // Takes `bytes` from the budget, or answers false when they do not fit.
    bool chargeInboundBytes(std::size_t bytes);
    void refundInboundBytes(std::size_t bytes);

    const nlohmann::json& availableBridges() const { return m_availableBridges; }
    void setAvailableBridges(nlohmann::json bridges) { m_availableBridges = std::move(bridges); }

    // Back to unreachable: channels, line and relay go; keys and paths go too
    // unless this is a seed. The hashname stays, and so does the registry
    // entry while anyone holds the identity.
    void reset();

    // Drops every reference this identity holds to lines, channels and relays
    // so that nothing outlives its node. Used when a node shuts down.
    void tearDown();

private:
    THNodeContext& m_context;
    // Identities that application code holds past the node's end do nothing.
    THContextHandle m_contextHandle;
    std::string m_hashname;
    bool m_isSeed = false;
    bool m_isLocal = false;
    std::map<std::uint64_t, std::shared_ptr<THChannel>> m_channels;
    std::shared_ptr<THLine> m_currentLine;
    std::map<std::string, std::shared_ptr<THCipherSet>> m_cipherParts;
    THParts m_parts;
    std::vector<std::shared_ptr<THPath>> m_availablePaths;
    std::shared_ptr<THPath> m_activePath;
    std::optional<std::string> m_suggestedCipherSet;
    std::shared_ptr<THRelay> m_relay;
    nlohmann::json m_availableBridges;
    std::size_t m_inboundBufferedBytes = 0;
};
