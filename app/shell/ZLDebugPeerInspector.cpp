/*
 * Takes a snapshot of a switch's open lines as a tree of plain values for display. inspect() walks
 * the lines and peerEntity() builds one peer from each: the active path comes first and carries
 * the peer's channels, and the other available paths follow. Texts and numbers are copied out, so
 * the result keeps no pointer into the switch. The report flag is handed down through the calls
 * and decides whether the walk also posts events about what it finds.
 */
#include "ZLDebugPeerInspector.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "THLine.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"
#include "relay/THRelay.h"
#include "transport/THPath.h"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace {

// The demangler returns a buffer from malloc, hence std::free as the deleter. When it fails, the
// raw type name is used instead.
std::string demangled(const std::type_info& type)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    std::string text = status == 0 && name ? name.get() : type.name();
    // Classes in an anonymous namespace or a namespace show their own name.
    auto colon = text.rfind("::");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

// A path JSON value as text: "ip" is a string, "port" a number.
std::string jsonText(const nlohmann::json& information, const char* key)
{
    if (!information.is_object()) {
        return {};
    }
    auto value = information.find(key);
    if (value == information.end()) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    // An integer port such as 42424 becomes "42424"; a fraction, a boolean or null falls through
    // to the empty string, just like a missing key.
    if (value->is_number_unsigned() || value->is_number_integer()) {
        return value->dump();
    }
    return {};
}

// Sets only what the path itself knows. The active flag, image, activity time and channels stay as
// the caller left them, so this can run on an entity that is already partly filled.
void fillFromPath(ZLDebugPeerPathEntity& entity, const THPath& path)
{
    auto information = path.information();
    entity.type = jsonText(information, "type");
    entity.ipAddress = jsonText(information, "ip");
    entity.port = jsonText(information, "port");
    entity.priority = path.priority();
    entity.available = path.available();
    // Paths carry no bridge flag of their own; bridged traffic shows as a
    // relay instead.
    entity.bridge = false;
}

} // namespace

ZLDebugPeerInspector::ZLDebugPeerInspector(ZLNotificationCenter& center)
    : m_events(center, "ZLDebugPeerInspector", this)
{
}

std::string ZLDebugPeerInspector::classNameOf(const THChannel& channel)
{
    // typeid on a reference to a polymorphic object gives its dynamic class, so the name is that
    // of the concrete channel and not THChannel.
    return demangled(typeid(channel));
}

std::string ZLDebugPeerInspector::classNameOf(const THPath& path)
{
    return demangled(typeid(path));
}

std::vector<ZLDebugPeerEntity> ZLDebugPeerInspector::inspect(THSwitch& thSwitch, const Names& names, bool report) const
{
    if (report) {
        m_events.methodCall("refreshPeerList");
    }
    std::vector<ZLDebugPeerEntity> peers;
    for (const auto& [lineId, line] : thSwitch.openLines()) {
        // A line that has no identity yet has no hashname to show, so it is left out of the list.
        if (!line || !line->toIdentity()) {
            continue;
        }
        peers.push_back(peerEntity(*line->toIdentity(), line->lastActivity(), names, report));
    }
    if (report) {
        m_events.info("refreshPeerList", "Peerlist reloaded");
    }
    return peers;
}

ZLDebugPeerEntity ZLDebugPeerInspector::peerEntity(
    THIdentity& identity, std::int64_t lineActivity, const Names& names, bool report) const
{
    const std::string& hashname = identity.hashname();
    // Stays in place when no friendName lookup was supplied, or when the lookup knows no name for
    // this hashname.
    std::string name = "Unknown Peer";
    if (names.friendName) {
        if (auto friendName = names.friendName(hashname)) {
            name = *friendName;
        }
    }
    // A seed that is also a friend's device shows as the seed.
    if (names.seeds.count(hashname) != 0) {
        name = "Telehash Seed";
    }

    ZLDebugPeerEntity peer;
    peer.hashname = name + ": " + hashname;
    peer.image = "status-grey-24";
    // Without an active path the peer's address stays empty, even when it is reached through a
    // relay.
    if (identity.activePath()) {
        peer.ipAddress = jsonText(identity.activePath()->information(), "ip");
    }
    peer.lastActivity = lineActivity;

    // Made even when the peer has no active path, so that its channels always have a row to hang
    // under.
    auto active = activePathEntity(identity);
    for (auto& [channelId, channel] : identity.channels()) {
        if (!channel) {
            continue;
        }
        auto entity = channelEntity(identity, *channel, report);
        // The path's time rises to that of its most recently active channel: starting from 0,
        // channels at 90, 120 and 100 leave it at 120.
        if (entity.lastInActivity > active.lastInActivity) {
            active.lastInActivity = entity.lastInActivity;
        }
        active.channels.push_back(std::move(entity));
    }
    peer.paths.push_back(std::move(active));

    for (const auto& path : identity.availablePaths()) {
        // Addresses heard of but never confirmed (a peer behind a NAT that
        // maps per destination) are not paths to it.
        if (!path || !path->available() || (identity.activePath() && path->isSamePath(*identity.activePath()))) {
            // The active path is already the first row, so an entry equal to it is skipped to
            // avoid listing it twice.
            continue;
        }
        peer.paths.push_back(otherPathEntity(*path, peer.hashname, report));
    }
    return peer;
}

ZLDebugPeerPathEntity ZLDebugPeerInspector::activePathEntity(THIdentity& identity) const
{
    ZLDebugPeerPathEntity entity;
    entity.active = true;
    entity.image = "NSNetwork";
    const auto& activePath = identity.activePath();
    if (activePath) {
        fillFromPath(entity, *activePath);
    }
    const auto& relay = identity.relay();
    // The relay is described only when there is no active path; a direct path takes precedence
    // even if a relay exists.
    if (!activePath && relay) {
        auto peerChannel = relay->peerChannel();
        // Remains 0 in the description when the relay has no peer channel.
        std::uint64_t channelId = 0;
        if (peerChannel) {
            channelId = peerChannel->channelId();
            if (auto through = peerChannel->toIdentity()) {
                entity.relayPeer = through->hashname();
            }
            if (peerChannel->lastInActivity() != 0) {
                entity.lastInActivity = peerChannel->lastInActivity();
            }
        }
        // Type, address and priority come from the path being relayed. Without one they keep their
        // defaults, and the text reads "priority:0, active:0".
        if (const auto& relayed = relay->relayedPath()) {
            fillFromPath(entity, *relayed);
            entity.active = true;
        }
        // The number after "active:" is the entity's available flag, printed as 0 or 1 by the :d
        // format.
        entity.description = fmt::format("relay via {} channel:{}, priority:{}, active:{:d}", entity.relayPeer,
            channelId, entity.priority, entity.available);
    } else if (!entity.ipAddress.empty()) {
        // The type is padded to six characters, so "ipv4" is followed by two extra spaces and the
        // addresses line up.
        entity.description = fmt::format("{:<6} {}:{} priority:{}, bridge:{:d}, active:{:d}", entity.type,
            entity.ipAddress, entity.port, entity.priority, entity.bridge, entity.available);
    } else {
        // Chosen by the empty address, so it also covers an active path whose information carries
        // no "ip".
        entity.description = "no active path";
    }
    return entity;
}

ZLDebugPeerChannelEntity ZLDebugPeerInspector::channelEntity(
    THIdentity& identity, THChannel& channel, bool report) const
{
    std::string className = classNameOf(channel);
    if (report) {
        m_events.info("refreshPeerList", "Found {} on channel {}", className, identity.hashname());
    }
    ZLDebugPeerChannelEntity entity;
    // The trailing space makes "inbound " as long as "outbound", which keeps the columns after it
    // aligned.
    std::string direction = channel.direction() == THChannelDirection::Outbound ? "outbound" : "inbound ";
    // The casts pick the text by kind: a reliable channel also shows the next sequence number it
    // expects, an unreliable one has none to show, and anything else is listed by class name
    // alone.
    if (auto* reliable = dynamic_cast<THReliableChannel*>(&channel)) {
        entity.channelID = fmt::format("{:<6} {} [{}]   type:{}, next seq:{}", channel.channelId(), direction,
            className, channel.type(), reliable->nextExpectedSequence());
    } else if (dynamic_cast<THUnreliableChannel*>(&channel)) {
        entity.channelID
            = fmt::format("{:<6} {} [{}] type:{}", channel.channelId(), direction, className, channel.type());
    } else {
        entity.channelID = fmt::format("Unknown {} channel", className);
    }
    entity.lastInActivity = channel.lastInActivity();
    entity.image = channel.state() == THChannelState::Open ? "NSStatusAvailable" : "NSStatusNone";
    return entity;
}

ZLDebugPeerPathEntity ZLDebugPeerInspector::otherPathEntity(
    const THPath& path, const std::string& peerDisplay, bool report) const
{
    std::string className = classNameOf(path);
    if (report) {
        m_events.info("refreshPeerList", "Found {} on peer {}", className, peerDisplay);
    }
    ZLDebugPeerPathEntity entity;
    fillFromPath(entity, path);
    // Marks the row as an alternative to the active one; peerEntity() has already filtered out the
    // active path.
    entity.active = false;
    entity.image = "NSAdvanced";
    if (!entity.ipAddress.empty()) {
        entity.description = fmt::format("{} {}:{} priority:{}, bridge: {:d}, active:{:d}", entity.type,
            entity.ipAddress, entity.port, entity.priority, entity.bridge, entity.available);
    } else {
        // A path whose information has no "ip" has no address to print, so its class name stands
        // in.
        entity.description = className + " (dead)";
    }
    return entity;
}
