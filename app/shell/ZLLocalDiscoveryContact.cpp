/*
 * Sorts announcements into ours, a friend's or a stranger's, and turns a friend's into a
 * connection attempt. The boolean result carries just that sorting: a friend device that is
 * online, recently contacted or without a usable key still counts as known. For one that needs
 * contact the order is keys, then path, then the connect call, so the attempt starts from an
 * identity that has keys and, where it could be added, the address just heard. The time of the
 * last attempt, held per device, spaces the attempts out.
 */
#include "ZLLocalDiscoveryContact.h"

#include "THBase64.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THPublicKeyReader.h"
#include "control/THPathHandler.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "transport/THTransport.h"

#include <nlohmann/json.hpp>

ZLLocalDiscoveryContact::ZLLocalDiscoveryContact(
    ZLAppContext& app, ZLFriendsController& friends, std::shared_ptr<THTransport> transport)
    : m_node(app.node())
    , m_friends(friends)
    , m_transport(std::move(transport))
    , m_events(app.notificationCenter(), "ZLLocalDiscoveryContact", this)
{
}

bool ZLLocalDiscoveryContact::heard(
    const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& from, std::int64_t nowMillis)
{
    static constexpr std::string_view method = "heard:";
    const std::string& device = announcement.hashname;
    // Without a local identity this test is skipped and the later ones decide.
    if (const auto& local = m_node.localIdentity(); local && local->hashname() == device) {
        return true;
    }
    if (m_friends.isMyDevice(device)) {
        return true;
    }
    // Only people the user chose (asked, asking, or friends) are contacted;
    // a stranger's device, or a declined one, is left for the user to see.
    std::shared_ptr<ZLFriendDevice> known;
    for (const auto& record : m_friends.friends()) {
        auto state = record->state();
        // A record that is not stored is passed over whatever its state, so its devices count as a
        // stranger's unless another record lists them.
        if (!record->isStored()
            || (state != ZLFriend::State::Requested && state != ZLFriend::State::RequestedByFriend
                && state != ZLFriend::State::Friends)) {
            continue;
        }
        for (const auto& candidate : record->devices()) {
            if (candidate->hashname() == device) {
                known = candidate;
                break;
            }
        }
        if (known) {
            break;
        }
    }
    if (!known) {
        return false;
    }
    if (known->online() || !needsContact(device, nowMillis)) {
        return true;
    }
    auto identity = known->identity() ? known->identity() : m_node.identities().identityFromHashname(device);
    // Giving up here leaves m_lastContact untouched, so the next announcement is tried again
    // without waiting out kRecontactMillis.
    if (!learnKeys(identity, announcement)) {
        m_events.info(method, "friend device {} announced no key we can use", device);
        return true;
    }
    // The address comes from the datagram but the port from the announcement: the datagram's
    // source port is not the one the transport listens on.
    learnPath(identity, THIPv4Endpoint { from.address, announcement.port });
    m_events.info(method, "friend device {} heard on the local network at {}", device,
        thEndpointString(THIPv4Endpoint { from.address, announcement.port }));
    m_lastContact[device] = nowMillis;
    known->connect();
    return true;
}

bool ZLLocalDiscoveryContact::needsContact(const std::string& device, std::int64_t nowMillis)
{
    auto last = m_lastContact.find(device);
    // A device contacted at 0 ms is left alone at 10000 and is due again at 30000, as that is at
    // least 20000 later; one without an entry is due at once.
    return last == m_lastContact.end() || nowMillis - last->second >= kRecontactMillis;
}

bool ZLLocalDiscoveryContact::learnKeys(
    const std::shared_ptr<THIdentity>& identity, const ZLLocalAnnouncement& announcement)
{
    if (!identity->cipherParts().empty()) {
        return true;
    }
    const auto& local = m_node.localIdentity();
    // The cheaper key to decode first; the hashname already vouches for
    // both (the announcement's keys were hashed against its parts).
    for (const char* csid : { "3a", "2a" }) {
        auto key = announcement.keys.find(csid);
        // A cipher set the local identity has no part for is passed over; without a local identity
        // either one is tried.
        if (key == announcement.keys.end() || (local && !local->cipherPart(csid))) {
            continue;
        }
        auto set = THPublicKeyReader::fromBase64(key->first, key->second);
        // The comparison is by pointer: the registry must hand back this very object, or the loop
        // goes on to the next cipher set.
        if (set && m_node.identities().identityFromParts(announcement.parts, set) == identity) {
            return true;
        }
    }
    return false;
}

void ZLLocalDiscoveryContact::learnPath(const std::shared_ptr<THIdentity>& identity, const THIPv4Endpoint& at)
{
    if (!m_transport) {
        return;
    }
    nlohmann::json information = { { "type", "ipv4" }, { "ip", thIPv4String(at.address) }, { "port", at.port } };
    // Announcements repeat, so an address already known must not be added again and use up the
    // cap.
    if (identity->pathMatching(information)) {
        return;
    }
    // The same cap as for the paths a peer offers.
    if (identity->availablePaths().size() >= THPathHandler::kMaxPeerPaths) {
        return;
    }
    // Getting no path is not reported: the caller connects anyway, with whatever paths the
    // identity already has.
    if (auto path = m_transport->pathTo(information)) {
        identity->addPath(path);
    }
}
