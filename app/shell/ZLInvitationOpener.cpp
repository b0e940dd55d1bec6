/*
 * Takes an invitation link from text to a friendship request. read() and preview() write nothing
 * to the database, the seed files or the identities; confirm() does, by storing the seeds,
 * registering the inviter's device and starting a lookup whose answer arrives in a callback.
 * Preview and storage both take the group's name from groupNameFor(), so the user sees the name
 * that will be written. The callback holds a weak reference to m_alive and does nothing once this
 * object is gone.
 */
#include "ZLInvitationOpener.h"

#include "THBase64.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "ZLController.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THPublicKeyReader.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLSeedGroupEditor.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>

namespace {

// Limits the part of a group name taken from the inviter's name. With the dash and eight
// characters of the profile, a group name has at most 32 + 1 + 8 = 41 characters.
constexpr std::size_t kMaxGroupStem = 32;

} // namespace

ZLInvitationOpener::ZLInvitationOpener(ZLAppContext& app, ZLController& controller, bool allowLoopback)
    : m_app(app)
    , m_controller(controller)
    , m_allowLoopback(allowLoopback)
    , m_events(app.notificationCenter(), "ZLInvitationOpener", this)
    , m_alive(std::make_shared<bool>(true))
{
}

// Parses first, then turns away the user's own invitations. Both ownership checks need the
// database and are skipped while there is none, so a link can be read before the device runs.
std::optional<ZLInvitation> ZLInvitationOpener::read(std::string_view link, std::string& reason) const
{
    const ZLInvitation::ParseOptions options { .now = m_app.node().clock().wallMillis() / 1000,
        .allowLoopback = m_allowLoopback };
    auto invitation = ZLInvitation::parse(link, options, reason);
    if (!invitation) {
        m_events.info("openInvitation:", "invitation link refused: {}", reason);
        return std::nullopt;
    }
    ZLDatabaseController* database = m_controller.databaseController();
    if (database && invitation->profile == database->profileHashname()) {
        reason = "the invitation is your own";
        return std::nullopt;
    }
    // Reached when the profile differs but the device is this one, for example with a link made
    // here under another profile.
    if (database && invitation->device.hashname == database->deviceHashname()) {
        reason = "the invitation is this device's own";
        return std::nullopt;
    }
    return invitation;
}

ZLInvitationOpener::Preview ZLInvitationOpener::preview(const ZLInvitation& invitation) const
{
    Preview preview;
    preview.name = invitation.name;
    preview.profile = invitation.profile;
    preview.fingerprint = invitation.fingerprint();
    preview.device = invitation.device.hashname;
    for (const auto& seed : invitation.seeds) {
        preview.seeds.push_back(seed.hashname);
    }
    // Without seeds keepSeeds() writes no group, so the preview names none.
    if (!invitation.seeds.empty()) {
        preview.group = groupNameFor(invitation);
    }
    return preview;
}

// Deterministic, so opening the same invitation again finds the same group. "Ann B. Lee" with a
// profile starting 0123abcd gives "ann-b-lee-0123abcd": the dot adds a dash and the space after it
// adds none.
std::string ZLInvitationOpener::groupNameFor(const ZLInvitation& invitation)
{
    std::string stem;
    for (char c : invitation.name) {
        // Lowercases ASCII by hand, independent of the locale. Bytes of non-ASCII characters match
        // neither range below and collapse into a single dash.
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
            stem += lower;
        } else if (!stem.empty() && stem.back() != '-') {
            stem += '-';
        }
        if (stem.size() >= kMaxGroupStem) {
            break;
        }
    }
    // A name ending in punctuation, or cut right after a dash, would otherwise give two dashes
    // before the profile part.
    while (!stem.empty() && stem.back() == '-') {
        stem.pop_back();
    }
    // An empty name, or one with no ASCII letter or digit, leaves nothing to build on.
    if (stem.empty()) {
        stem = "invitation";
    }
    return stem + "-" + invitation.profile.substr(0, 8);
}

// Dereferences the database controller unchecked, so confirm() has to test for it first. An
// invitation without seeds succeeds and touches no group.
bool ZLInvitationOpener::keepSeeds(const ZLInvitation& invitation, std::string& error)
{
    static constexpr std::string_view method = "openInvitation:";
    if (invitation.seeds.empty()) {
        return true;
    }
    ZLDatabaseController& database = *m_controller.databaseController();
    const std::string group = groupNameFor(invitation);
    if (database.peerGroup() == group) {
        // Never written over the group the user chose.
        error = "the invitation's seed group " + group + " is the chosen group";
        return false;
    }
    ZLSeedGroupEditor editor(m_controller.ownSeedsFolder());
    // The database's list tells groups made from invitations apart from the user's own. A group
    // that exists and is listed comes from an earlier opening and may be added to.
    const auto invited = database.invitationGroups();
    if (editor.hasGroup(group) && std::find(invited.begin(), invited.end(), group) == invited.end()) {
        // A group of the user's that happens to have this name stays theirs.
        error = "a seed group named " + group + " exists already and did not come from an invitation";
        return false;
    }
    std::size_t kept = 0;
    for (const auto& seed : invitation.seeds) {
        std::string why;
        if (editor.addSeed(group, seed.toJson().dump(), why)) {
            ++kept;
        } else {
            // A seed the group has already (an invitation opened again) or
            // one without the 2a key the seed files need.
            m_events.info(method, "seed {} not added to group {}: {}", seed.hashname, group, why);
        }
    }
    // Judged by whether the group exists, not by the count: on a second opening each seed may be
    // refused as a duplicate, leaving kept at 0, and the group is still usable.
    if (!editor.hasGroup(group)) {
        error = "none of the invitation's seeds could be kept";
        return false;
    }
    if (!database.addInvitationGroup(group)) {
        error = "cannot store the invitation's seed group";
        return false;
    }
    m_events.info(method, "{} seeds of {}'s invitation kept in group {}", kept, invitation.name, group);
    // The new group's file is read like the others, and its seeds contacted
    // with the chosen group's from now on.
    database.populatePeers();
    m_controller.establishSeedConnections();
    return true;
}

// When this returns false, the completion has not been called and will not be. When it returns
// true, the lookup has been started and its outcome goes to the completion, unless this object is
// destroyed first.
bool ZLInvitationOpener::confirm(const ZLInvitation& invitation, Completion completion, std::string& error)
{
    static constexpr std::string_view method = "openInvitation:";
    ZLFriendsController* friends = m_controller.friendsController();
    const auto& transport = m_controller.transport();
    if (!m_controller.thSwitch() || !friends || !transport || !m_controller.databaseController()) {
        error = "the device is not running";
        return false;
    }
    // Seeds come before the lookup, so that connections to them are already being set up when the
    // inviter's device is sought.
    if (!keepSeeds(invitation, error)) {
        return false;
    }
    // The inviter's device with every key its description certified and the
    // paths it gave, so the open can go to it directly.
    THNodeContext& node = m_app.node();
    std::shared_ptr<THIdentity> identity;
    for (const auto& [csid, base64] : invitation.device.keys) {
        // A key is of use only if this device has a part for the same cipher set; the others are
        // passed over, as are keys the reader cannot decode.
        if (!node.localIdentity() || !node.localIdentity()->cipherPart(csid)) {
            continue;
        }
        auto key = THPublicKeyReader::fromBase64(csid, base64);
        if (key) {
            identity = node.identities().identityFromParts(invitation.device.parts, key);
        }
    }
    if (!identity) {
        error = "the inviter's device has no key of a cipher set this device speaks";
        return false;
    }
    for (const auto& path : invitation.device.paths) {
        // An address the transport makes no path for is skipped; the remaining paths still count.
        if (auto made = transport->pathTo({ { "type", "ipv4" }, { "ip", path.ip }, { "port", path.port } })) {
            identity->addPath(made);
        }
    }
    m_events.info(method, "looking up {}'s device {}", invitation.name, invitation.device.hashname);
    // The callback checks this before it touches any member, as `this` may dangle by then. The
    // profile is copied for the same reason: the invitation is the caller's and need not outlive
    // this call.
    std::weak_ptr<bool> alive = m_alive;
    const std::string profile = invitation.profile;
    friends->lookupDevice(identity, [this, alive, profile, completion](const std::shared_ptr<ZLFriend>& found) {
        if (alive.expired()) {
            return;
        }
        if (!found) {
            completion(nullptr, "the inviter's device did not answer");
            return;
        }
        if (found->profileHashname() != profile) {
            // The device proved its key but belongs to another profile than
            // the link named: no request goes to someone the user did not see.
            m_events.warning(
                "openInvitation:", "the device answered for profile {}, not {}", found->profileHashname(), profile);
            completion(nullptr, "the inviter's device belongs to another profile than the link says");
            return;
        }
        // An existing friend gets no second request, but the completion still receives the record,
        // so opening a friend's link again ends as a success.
        if (found->state() != ZLFriend::State::Friends) {
            found->requestFriendship();
        }
        completion(found, {});
    });
    return true;
}
