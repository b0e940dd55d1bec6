#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class THTransport;
class ZLController;
class ZLFriend;
class ZLNotificationCenter;
class ZNEventWriter;

// zolan-node's friend commands on a device (lookup, request, accept,
// decline, remove, alias, accept-device, friends, presence) and the events
// that report friends: "friend" when a stored friend's state, presence,
// profile, picture or devices change, "friend-request" when a request
// arrives, "friend-device" for a device claiming a friend's profile without
// proof.
class ZNFriendCommands
{
public:
    ZNFriendCommands(ZLController& controller, ZLNotificationCenter& center, THTransport* transport,
        std::shared_ptr<ZNEventWriter> writer);
    ~ZNFriendCommands();

    ZNFriendCommands(const ZNFriendCommands&) = delete;
    ZNFriendCommands& operator=(const ZNFriendCommands&) = delete;

    // Whether `name` is one of these commands.
    static bool handles(const std::string& name);
    void dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);

    // FRIEND: {"profile","fingerprint","state","presence","displayName",
    // "firstname","lastname","nickname","alias"?,"devices":[{"device",
    // "online"}],"groups"}.
    static nlohmann::json describe(const ZLFriend& friendRecord);

private:
    void lookup(const nlohmann::json& command, const nlohmann::json& id);
    void friendship(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);
    void alias(const nlohmann::json& command, const nlohmann::json& id);
    void acceptDevice(const nlohmann::json& command, const nlohmann::json& id);
    void friends(const nlohmann::json& id);
    void presence(const nlohmann::json& command, const nlohmann::json& id);
    // The friend (stored or not) named by the command's "friend", or nothing (the
    // command was answered ok:false).
    std::shared_ptr<ZLFriend> knownFriend(const nlohmann::json& command, const nlohmann::json& id);

    ZLController& m_controller;
    ZLNotificationCenter& m_center;
    THTransport* m_transport;
    std::shared_ptr<ZNEventWriter> m_writer;
    std::vector<std::uint64_t> m_tokens;
    // Lookups answered after this object is gone are not reported.
    std::shared_ptr<bool> m_alive;
};
