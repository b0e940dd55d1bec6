/*
 * Collects an invitation from the running device: identity and paths from the switch, profile and
 * name from the database, the time from the node's clock. The name is shortened or emptied before
 * any seed is added, because the seeds share the link's byte limit with it. Seeds come last, in
 * the controller's order, until the count or the link's length is reached.
 */
#include "ZLInvitationMaker.h"

#include "THNodeContext.h"
#include "THSwitch.h"
#include "ZLController.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "storage/ZLDatabaseController.h"

std::optional<ZLInvitation> ZLInvitationMaker::make(ZLController& controller, std::string& error)
{
    THSwitch* thSwitch = controller.thSwitch();
    ZLDatabaseController* database = controller.databaseController();
    ZLFriendsController* friends = controller.friendsController();
    if (!thSwitch || !database || !friends || !thSwitch->identity()) {
        error = "the device is not running";
        return std::nullopt;
    }
    ZLInvitation invitation;
    invitation.device = ZLInvitation::Peer::fromIdentity(*thSwitch->identity());
    invitation.profile = database->profileHashname();
    const auto& me = database->me();
    nlohmann::json profile { { "firstname", me.firstname }, { "lastname", me.lastname }, { "nickname", me.nickname } };
    invitation.name
        = ZLFriend::displayNameFor(profile, std::nullopt, database->getConfigValueForKey("names").value_or(""));
    // The placeholder for a nameless profile would otherwise travel as the inviter's name.
    if (invitation.name == "Unresolved") {
        invitation.name.clear();
    }
    // The reader refuses longer names; the link is still worth making.
    if (invitation.name.size() > ZLInvitation::kMaxNameBytes) {
        std::size_t cut = ZLInvitation::kMaxNameBytes;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a first
        // byte. If it falls on the second byte of a two-byte character, one step back drops that
        // character whole.
        while (cut > 0 && (static_cast<unsigned char>(invitation.name[cut]) & 0xc0) == 0x80) {
            --cut;
        }
        invitation.name.resize(cut);
    }
    if (!ZLInvitation::isAcceptableName(invitation.name)) {
        // Bytes no reader takes: the fingerprint alone identifies the
        // inviter then.
        invitation.name.clear();
    }
    // Whole seconds, the unit ZLInvitationOpener::read() passes as the current time.
    invitation.created = friends->app().node().clock().wallMillis() / 1000;
    for (const auto& seed : controller.seedsInUse()) {
        if (invitation.seeds.size() >= ZLInvitation::kMaxSeeds) {
            break;
        }
        auto peer = ZLInvitation::Peer::fromIdentity(*seed);
        if (peer.paths.empty() || peer.keys.empty()) {
            continue;
        }
        invitation.seeds.push_back(std::move(peer));
        // The link's length is measured with the seed in place, and the seed is taken out again if
        // it is too long. Smaller seeds further on are not tried.
        if (invitation.link().size() > ZLInvitation::kMaxLinkBytes) {
            invitation.seeds.pop_back();
            break;
        }
    }
    return invitation;
}
