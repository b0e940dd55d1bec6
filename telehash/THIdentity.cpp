/*
 * Keeps what the node knows of one endpoint and decides how packets reach it. Cipher sets yield
 * the parts, the parts yield the hashname, and the hashname is stored once computed. Paths collect
 * in a list, from which checkPriorityPath can pick the active one. Outgoing packets go to the
 * current line, or to the switch when a line must be opened first. Since an identity may outlive
 * its node, addPath, sendPacket and reset check the context handle before touching the context.
 */
#include "THIdentity.h"

#include "THChannel.h"
#include "THHex.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THPacket.h"
#include "THSwitch.h"
#include "cipher/THCipherSet.h"
#include "crypto/SHA256.h"
#include "relay/THRelay.h"
#include "transport/THIPV4Path.h"
#include "transport/THPath.h"

#include <algorithm>
#include <utility>

THIdentity::THIdentity(THNodeContext& context, std::string hashname)
    : m_context(context)
    , m_contextHandle(context.handle())
    , m_hashname(std::move(hashname))
{
}

THIdentity::~THIdentity() = default;

std::string THIdentity::hashnameForParts(const THParts& parts)
{
    if (parts.empty()) {
        return {};
    }
    // std::map orders ids by plain byte comparison, as the hashname needs.
    THBytes rollup;
    // Each part takes two rounds, id then fingerprint, each fed with the digest of the round
    // before. Two parts thus take four rounds. The characters are hashed as they stand, not the
    // bytes their hex digits spell.
    for (const auto& [csid, fingerprint] : parts) {
        rollup = SHA256::hash(rollup, THByteView(reinterpret_cast<const std::uint8_t*>(csid.data()), csid.size()));
        rollup = SHA256::hash(
            rollup, THByteView(reinterpret_cast<const std::uint8_t*>(fingerprint.data()), fingerprint.size()));
    }
    return hexString(rollup);
}

const std::string& THIdentity::hashname()
{
    // Once stored, the name no longer follows the parts: a cipher set added later leaves it
    // unchanged. An empty result is computed again on the next call.
    if (m_hashname.empty()) {
        m_hashname = hashnameForParts(m_parts);
    }
    return m_hashname;
}

std::shared_ptr<THCipherSet> THIdentity::cipherPart(const std::string& csid) const
{
    auto it = m_cipherParts.find(csid);
    return it == m_cipherParts.end() ? nullptr : it->second;
}

bool THIdentity::addCipherSet(std::shared_ptr<THCipherSet> cipherSet)
{
    if (!cipherSet) {
        return false;
    }
    std::string csid = cipherSet->identifier();
    if (m_cipherParts.count(csid)) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Info, "Tried to add an already existing cipher set.");
        return false;
    }
    m_cipherParts[csid] = std::move(cipherSet);
    // Rebuilt from the held cipher sets alone, so a part that setKeys stored without a matching
    // set is lost here.
    m_parts.clear();
    for (const auto& [id, set] : m_cipherParts) {
        m_parts[id] = hexString(set->fingerprint());
    }
    return true;
}

void THIdentity::setKeys(std::map<std::string, std::shared_ptr<THCipherSet>> cipherParts, THParts parts)
{
    m_cipherParts = std::move(cipherParts);
    m_parts = std::move(parts);
}

void THIdentity::addPath(std::shared_ptr<THPath> path)
{
    if (!path || !m_contextHandle) {
        return;
    }
    nlohmann::json information = path->information();
    if (pathMatching(information)) {
        return;
    }
    // The local flag is only raised here; removing the path later does not lower it.
    if (const auto& local = m_context.localIdentity(); local && local.get() != this) {
        for (const auto& own : local->availablePaths()) {
            if (own->pathIsLocalTo(*path)) {
                m_isLocal = true;
                break;
            }
        }
    }
    CLCLog(m_context.defaultLogger(), CLCLevel::Info, "adding path {} to {}", information.dump(), hashname());
    m_availablePaths.push_back(std::move(path));
}

std::shared_ptr<THPath> THIdentity::pathMatching(const nlohmann::json& information) const
{
    for (const auto& path : m_availablePaths) {
        if (path->information() == information) {
            return path;
        }
    }
    return nullptr;
}

void THIdentity::removePath(const THPath& path)
{
    std::erase_if(m_availablePaths, [&path](const std::shared_ptr<THPath>& own) { return own->isSamePath(path); });
    // Checked apart from the list, because setActivePath and checkPriorityPath accept a path that
    // was never added to it.
    if (m_activePath && m_activePath->isSamePath(path)) {
        m_activePath.reset();
    }
}

std::vector<nlohmann::json> THIdentity::pathInformationTo(const THIdentity& other, bool allowLocal) const
{
    std::vector<nlohmann::json> result;
    for (const auto& path : m_availablePaths) {
        if (path->isLocal() && !(other.isLocal() && allowLocal)) {
            continue;
        }
        result.push_back(path->information());
    }
    return result;
}

// Bonuses add to the priority the path already has, so repeated calls can raise it further. For a
// local identity, a local IPv4 path at 1 goes to 3 and replaces an active path at 2.
void THIdentity::checkPriorityPath(const std::shared_ptr<THPath>& path)
{
    if (!path) {
        return;
    }
    CLCLogger& logger = m_context.defaultLogger();
    if (m_isLocal && path->isLocal()) {
        CLCLog(logger, CLCLevel::Info, "path for {} to {} is local", hashname(), path->information().dump());
        path->setPriority(path->priority() + 1);
    }
    if (dynamic_cast<THIPV4Path*>(path.get())) {
        path->setPriority(path->priority() + 1);
    }
    // Comes after the bonuses so that it overrides them. The comparison below is strict, so a
    // bridge at 0 is not made active even when no path is.
    if (path->isBridge()) {
        path->setPriority(0);
    }
    std::uint64_t activePriority = m_activePath ? m_activePath->priority() : 0;
    if (activePriority < path->priority()) {
        CLCLog(logger, CLCLevel::Info, "setting active path for {} to {} priority {}", hashname(),
            path->information().dump(), path->priority());
        m_activePath = path;
    }
}

std::shared_ptr<THChannel> THIdentity::channelForType(const std::string& type) const
{
    for (const auto& [id, channel] : m_channels) {
        if (channel->type() == type) {
            return channel;
        }
    }
    return nullptr;
}

void THIdentity::closeChannels()
{
    // Take the map first: ending a channel may call back into this identity.
    auto channels = std::move(m_channels);
    // A moved-from map is only promised to be valid, not empty.
    m_channels.clear();
    for (auto& [id, channel] : channels) {
        if (channel->state() != THChannelState::Ended) {
            channel->setState(THChannelState::Ended);
        }
    }
}

void THIdentity::sendPacket(const THPacket& packet, std::shared_ptr<THPath> path)
{
    if (!m_contextHandle) {
        return;
    }
    if (m_currentLine) {
        m_currentLine->sendPacket(packet, std::move(path));
        return;
    }
    // No line: the packet waits for the switch to open one and is dropped
    // when that fails.
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    m_context.defaultSwitch().openLine(
        self, [packet, path = std::move(path)](const std::shared_ptr<THIdentity>& identity) {
            if (identity && identity->currentLine() && identity->currentLine()->isOpen()) {
                identity->currentLine()->sendPacket(packet, path);
            }
        });
}

bool THIdentity::chargeInboundBytes(std::size_t bytes)
{
    // Subtracting from the limit avoids the overflow that adding `bytes` to the count could cause,
    // and relies on the count staying within the limit. With 8,388,000 bytes held, 608 more fit
    // and 609 do not.
    if (bytes > kMaxInboundBufferedBytes - m_inboundBufferedBytes) {
        return false;
    }
    m_inboundBufferedBytes += bytes;
    return true;
}

void THIdentity::refundInboundBytes(std::size_t bytes)
{
    // Refunding more than is held stops at zero; an unsigned wrap would break the subtraction in
    // chargeInboundBytes.
    m_inboundBufferedBytes -= std::min(bytes, m_inboundBufferedBytes);
}

void THIdentity::forgetPaths()
{
    m_availablePaths.clear();
    m_activePath.reset();
}

void THIdentity::reset()
{
    if (!m_contextHandle) {
        return;
    }
    CLCLog(m_context.defaultLogger(), CLCLevel::Warning, "resetting identity with hashname {}", hashname());
    closeChannels();
    if (!m_isSeed) {
        m_availablePaths.clear();
        m_cipherParts.clear();
        m_parts.clear();
        m_activePath.reset();
    }
    // The relay's channels belong to the introducer's table: end them there.
    if (auto relay = std::exchange(m_relay, nullptr)) {
        relay->closeChannels();
    }
    if (m_currentLine) {
        // Detached before close(), which calls into the switch: code reached from there no longer
        // finds this line as current. The local pointer keeps the line alive until the call
        // returns.
        auto line = std::move(m_currentLine);
        m_currentLine.reset();
        line->close();
    }
}

void THIdentity::tearDown()
{
    // Only references are dropped: unlike reset(), this sets no channel to Ended and does not call
    // close() on the line.
    m_channels.clear();
    m_currentLine.reset();
    m_relay.reset();
}
