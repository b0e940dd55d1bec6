#pragma once

#include "ZLLocalAnnouncement.h"
#include "events/ZLEventSource.h"
#include "runtime/THNetwork.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class THNodeContext;
class THTransport;
class ZLAppContext;
class ZLFriendsController;

// Turns an announcement heard on the local network into a direct contact
// when it comes from a device of a friend: the device learns the heard
// address and its friend connects its devices with the normal open. The
// announcement is only a hint; the line's handshake proves the key.
class ZLLocalDiscoveryContact
{
public:
    // A friend device heard again within this time is not contacted again
    // (announcements come every 30 s; a lost open is retried by the next).
    static constexpr std::int64_t kRecontactMillis = 20 * 1000;

    ZLLocalDiscoveryContact(ZLAppContext& app, ZLFriendsController& friends, std::shared_ptr<THTransport> transport);

    // True when the announcement is ours or a known device's (contacted when
    // it needs to be); false for a stranger, which is left alone.
    bool heard(const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& from, std::int64_t nowMillis);

private:
    bool needsContact(const std::string& device, std::int64_t nowMillis);
    bool learnKeys(const std::shared_ptr<class THIdentity>& identity, const ZLLocalAnnouncement& announcement);
    void learnPath(const std::shared_ptr<class THIdentity>& identity, const THIPv4Endpoint& at);

    THNodeContext& m_node;
    ZLFriendsController& m_friends;
    std::shared_ptr<THTransport> m_transport;
    ZLEventSource m_events;
    // Device hashname -> when it was last contacted; friends' devices only,
    // so it is as small as the friends list.
    std::map<std::string, std::int64_t> m_lastContact;
};
