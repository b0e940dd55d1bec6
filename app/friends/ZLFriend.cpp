/*
 * Keeps one person's record: profile, friendship state, groups, alias and devices, loaded from and
 * saved to the friends and devices tables. Devices report here when they come online, go offline,
 * finish the handshake or receive a packet; those reports move the state, fetch the profile over
 * THTP and start or stop the retry timer. Changes are announced to the directory, which also
 * supplies settings, database, scheduler and our own status. A record must be owned by a
 * shared_ptr, since timers and delegates hold it weakly. Nothing is written until it counts as
 * stored, so touch() precedes save().
 */
#include "ZLFriend.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZLFriendDevice.h"
#include "ZLFriendsController.h"
#include "ZLProfileSignature.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPRequest.h"
#include "storage/ZLDatabase.h"
#include "storage/ZLThumbnail.h"

#include <algorithm>
#include <cctype>

using json = nlohmann::json;

namespace {

// Accepts exactly 64 lowercase hex digits. Upper case is refused, so a hashname has a single
// spelling and plain string comparison is enough wherever hashnames are matched.
bool isHashname(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Peer text kept to a sane length, cut back to a UTF-8 boundary.
std::string peerText(const std::string& text, std::size_t limit = 256)
{
    if (text.size() <= limit) {
        return text;
    }
    // text[end] is the first byte to be dropped; while it is a continuation byte the cut would
    // split a character, so it moves back. With a limit of 256 and a two-byte character at 255 and
    // 256, byte 256 is a continuation, so 255 bytes are kept and the whole character goes.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Upper-cases the first letter after white space and lower-cases the rest: "mary ANN" becomes
// "Mary Ann", and "o'NEIL" becomes "O'neil", as only white space starts a word.
std::string capitalised(const std::string& text)
{
    std::string out = text;
    bool wordStart = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (std::isspace(u)) {
            wordStart = true;
            continue;
        }
        // Bytes of multi-byte UTF-8 characters are left alone, since changing them one at a time
        // would corrupt the text. They still end the word start, so an accented first letter keeps
        // its case and the letters after it become lower case.
        if (u < 0x80) {
            c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
        }
        wordStart = false;
    }
    return out;
}

// Reads a text member without throwing: a value that is no object, a missing key and a member of
// another type all give an empty string. Callers therefore cannot tell a missing name from an
// empty one.
std::string textMember(const json& object, const char* key)
{
    if (!object.is_object()) {
        return {};
    }
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

std::shared_ptr<ZLFriend> ZLFriend::make(ZLFriendsController& directory)
{
    return std::shared_ptr<ZLFriend>(new ZLFriend(directory));
}

// The directory is kept by reference and used again in the destructor, so it must outlive the
// record.
ZLFriend::ZLFriend(ZLFriendsController& directory)
    : m_directory(directory)
    , m_events(directory.app().notificationCenter(), "ZLFriend", this)
{
}

ZLFriend::~ZLFriend()
{
    // The timer's callback holds the record weakly and would do nothing after this, but the
    // scheduler would still carry the timer until it fired.
    cancelRetry();
}

// Returns a record in every case. With an invalid hashname it has no profile hashname, and with no
// row in the database it has the hashname alone; neither is marked stored.
std::shared_ptr<ZLFriend> ZLFriend::load(ZLFriendsController& directory, const std::string& profileHashname)
{
    auto made = make(directory);
    if (!made->setProfileHashname(profileHashname)) {
        return made;
    }
    // Runs after make(), not in the constructor, because the devices get weak_from_this() as their
    // delegate and that is empty until a shared_ptr owns the record.
    made->loadRow();
    return made;
}

void ZLFriend::loadRow()
{
    static constexpr std::string_view method = "initWithHashname:";
    ZLDatabase* db = m_directory.appDatabase();
    if (!db) {
        return;
    }
    auto row = db->prepare("SELECT * FROM friends WHERE hashname = ?").bind(1, m_profileHashname);
    if (!row.step()) {
        return;
    }
    m_events.info(method, "loaded friend record for hashname {}", m_profileHashname);
    // From here on save() and adoptDevice() write to the database and touch() no longer calls the
    // directory.
    m_stored = true;
    m_profilePublicKey = row.blob("publicKey").value_or(THBytes {});
    // A number outside 0 to 7 is pulled to the nearer end, so a stored 9 is read as 7; a missing
    // one is read as 0.
    m_state = static_cast<State>(std::clamp<std::int64_t>(row.integer("state").value_or(0), 0, 7));
    // With exceptions switched off, broken or empty JSON gives a discarded value, which is not an
    // object, so the metadata stays as it was. The groups and the profile below are read in the
    // same way.
    json meta = json::parse(row.text("metaDataJSON").value_or(""), nullptr, false);
    if (meta.is_object()) {
        m_metaData = meta;
    }
    json groups = json::parse(row.text("groupsJSON").value_or(""), nullptr, false);
    if (groups.is_array()) {
        m_groups.clear();
        for (const auto& group : groups) {
            if (group.is_string()) {
                m_groups.push_back(group.get<std::string>());
            }
        }
    }
    json profile = json::parse(row.text("profileJSON").value_or(""), nullptr, false);
    m_profileData = profile.is_object() ? profile : json();
    m_thumbnail = row.blob("thumbnailData").value_or(THBytes {});
    m_lastModified = row.integer("lastModified").value_or(0);
    m_events.debug(method, "friend with hashname {} state: {}, last modified: {}", m_profileHashname, stateValue(),
        m_lastModified);

    auto devices = db->prepare("SELECT * FROM devices WHERE profileHashname = ?").bind(1, m_profileHashname);
    while (devices.step()) {
        auto hashname = devices.text("hashname").value_or("");
        auto identity = m_directory.app().node().identities().identityFromHashname(hashname);
        // A device is skipped when no identity is known for its hashname or when the record
        // already has it.
        if (!identity || hasDeviceIdentity(hashname)) {
            continue;
        }
        m_events.info(method, "Loaded device record with hashname {} for hashname {}", hashname, m_profileHashname);
        auto device = ZLFriendDevice::deviceWithIdentity(m_directory, identity);
        // Added directly, not through adoptDevice(), which would write back the row that was just
        // read.
        device->setDelegate(weak_from_this());
        m_devices.push_back(device);
    }
    m_events.info(method, "friend with hashname {} has {} known devices attached", m_profileHashname, m_devices.size());
}

bool ZLFriend::setProfileHashname(const std::string& hashname)
{
    if (!isHashname(hashname)) {
        return false;
    }
    m_profileHashname = hashname;
    return true;
}

// Splits the hashname into groups of four separated by spaces: "abcd1234ef" gives "abcd 1234 ef",
// and a full hashname of 64 digits gives 16 groups.
std::string ZLFriend::fingerprintOf(const std::string& hashname)
{
    std::string out;
    for (std::size_t i = 0; i < hashname.size(); i += 4) {
        if (!out.empty()) {
            out += ' ';
        }
        out += hashname.substr(i, 4);
    }
    return out;
}

std::string ZLFriend::fingerprint() const
{
    return fingerprintOf(m_profileHashname);
}

std::string ZLFriend::profileText(const char* key) const
{
    return textMember(m_profileData, key);
}

bool ZLFriend::hasGroup(const std::string& group) const
{
    return std::find(m_groups.begin(), m_groups.end(), group) != m_groups.end();
}

// Trims each name, cuts it to length and drops blank and repeated ones, keeping the order of first
// appearance: " Work", "", "Work " leaves "Work". Returns false, with the record unchanged, when
// no name is left, so the groups cannot be emptied here.
bool ZLFriend::setGroups(const std::vector<std::string>& groups)
{
    m_events.methodCall("setGroups:");
    std::vector<std::string> kept;
    for (const auto& group : groups) {
        const auto first = group.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
            continue;
        }
        const auto last = group.find_last_not_of(" \t\r\n");
        std::string name = peerText(group.substr(first, last - first + 1));
        if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
            kept.push_back(std::move(name));
        }
    }
    if (kept.empty()) {
        return false;
    }
    // The same names in the same order need no write and no announcement; another order counts as
    // a change.
    if (kept == m_groups) {
        return true;
    }
    m_groups = std::move(kept);
    // touch() comes before save(), which does nothing for a record that is not stored yet.
    // Announcing comes last, so listeners see the record after the write.
    touch();
    save();
    changed("groups");
    return true;
}

std::optional<std::string> ZLFriend::alias() const
{
    auto text = textMember(m_metaData, "alias");
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

void ZLFriend::setAlias(const std::string& alias)
{
    m_events.methodCall("setAlias:");
    if (alias.empty()) {
        // The key is removed rather than set to an empty text. save() merges missing metadata keys
        // back from the stored row but leaves the alias out of that, so a removed alias stays
        // removed.
        m_metaData.erase("alias");
    } else {
        m_metaData["alias"] = peerText(alias, 1024);
    }
    touch();
    save();
    changed("alias");
}

// The alias wins, then the names in the order the setting asks for, then the nickname as written,
// then "Unresolved". For "ada" and "king", "firstLast" gives "Ada King" and "lastFirst" gives
// "King, Ada". The name the setting puts first must be present: with only a last name, "firstLast"
// falls through to the nickname.
std::string ZLFriend::displayNameFor(
    const json& profile, const std::optional<std::string>& alias, const std::string& namesSetting)
{
    if (alias && !alias->empty()) {
        return *alias;
    }
    const std::string first = textMember(profile, "firstname");
    const std::string last = textMember(profile, "lastname");
    std::string name;
    if (namesSetting == "firstLast" && !first.empty()) {
        name = capitalised(last.empty() ? first : first + " " + last);
    } else if (namesSetting == "lastFirst" && !last.empty()) {
        name = capitalised(first.empty() ? last : last + ", " + first);
    } else if (namesSetting == "first" && !first.empty()) {
        name = capitalised(first);
    }
    if (!name.empty()) {
        return name;
    }
    const std::string nickname = textMember(profile, "nickname");
    return nickname.empty() ? std::string("Unresolved") : nickname;
}

std::string ZLFriend::displayName() const
{
    return displayNameFor(m_profileData, alias(), m_directory.setting("names", "firstLast"));
}

// Uses the same three keys that profileFromAnswer() reads on the receiving side. A record without
// a profile gives an empty object, not null, because the receiver refuses an answer whose profile
// is no object.
json ZLFriend::sharedProfile() const
{
    return { { "profile", m_profileData.is_object() ? m_profileData : json::object() }, { "modified", m_lastModified },
        { "devices", deviceHashnames() } };
}

// Tells the directory that a record not stored so far is being acted on, so that it can be kept.
// For a stored record it does nothing.
void ZLFriend::touch()
{
    if (!m_stored) {
        m_directory.friendTouched(*this);
    }
}

// Merges the stored row into this record where the record has gaps, then writes the whole row and
// one row for each device. Returns false when the record may not be stored (not marked stored, no
// valid hashname, or our own profile) or when a write failed. Without a database it returns true
// and writes nothing. The merge changes the members too, not just the row.
bool ZLFriend::save()
{
    static constexpr std::string_view method = "save";
    m_events.methodCall(method);
    if (!m_stored || !isHashname(m_profileHashname) || m_profileHashname == m_directory.myProfileHashname()) {
        return false;
    }
    ZLDatabase* db = m_directory.appDatabase();
    if (!db) {
        return true;
    }
    // What the stored row knows and this record does not is kept: a record
    // that was never fetched must not wipe a fetched one.
    auto row = db->prepare("SELECT * FROM friends WHERE hashname = ?").bind(1, m_profileHashname);
    if (row.step()) {
        if (m_profilePublicKey.empty()) {
            m_profilePublicKey = row.blob("publicKey").value_or(THBytes {});
        }
        json meta = json::parse(row.text("metaDataJSON").value_or(""), nullptr, false);
        if (meta.is_object()) {
            for (const auto& [key, value] : meta.items()) {
                // An alias found only in the row was removed by the user, so it must not come
                // back.
                if (!m_metaData.contains(key) && key != "alias") {
                    m_metaData[key] = value;
                }
            }
        }
        // An empty list means the groups are unknown, not that there are none, since setGroups()
        // never leaves the list empty.
        if (m_groups.empty()) {
            json groups = json::parse(row.text("groupsJSON").value_or(""), nullptr, false);
            if (groups.is_array()) {
                for (const auto& group : groups) {
                    if (group.is_string()) {
                        m_groups.push_back(group.get<std::string>());
                    }
                }
            }
        }
        const std::int64_t storedModified = row.integer("lastModified").value_or(0);
        if (!hasProfileData()) {
            json profile = json::parse(row.text("profileJSON").value_or(""), nullptr, false);
            if (profile.is_object() && !profile.empty()) {
                m_profileData = profile;
                // The later of the two times is kept, so taking over the stored profile never
                // moves the modification time back.
                m_lastModified = std::max(m_lastModified, storedModified);
            }
        }
        if (m_thumbnail.empty() && m_lastModified <= storedModified) {
            m_thumbnail = row.blob("thumbnailData").value_or(THBytes {});
        }
    }
    // Peer texts arrive as parsed (valid) JSON, but a stored row must never
    // fail to be written over one bad byte: replace rather than throw.
    auto text = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    // REPLACE rewrites the entire row, so every column has to be bound, with null where there is
    // no key or no profile.
    auto statement
        = db->prepare("INSERT OR REPLACE INTO friends (hashname, publicKey, state, metaDataJSON, "
                      "groupsJSON, lastModified, profileJSON, thumbnailData) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    statement.bind(1, m_profileHashname);
    if (m_profilePublicKey.empty()) {
        statement.bindNull(2);
    } else {
        statement.bindBlob(2, m_profilePublicKey);
    }
    statement.bind(3, std::int64_t { stateValue() });
    statement.bind(4, text(m_metaData));
    statement.bind(5, text(json(m_groups)));
    statement.bind(6, m_lastModified);
    if (m_profileData.is_object()) {
        statement.bind(7, text(m_profileData));
    } else {
        statement.bindNull(7);
    }
    statement.bindBlob(8, m_thumbnail);
    bool saved = statement.run();
    for (const auto& device : m_devices) {
        // run() stands before "&& saved" so that it is evaluated for each device; the other way
        // round, one failed write would skip all the devices after it.
        saved = db->prepare("INSERT OR REPLACE INTO devices (hashname, profileHashname) VALUES (?, ?)")
                    .bind(1, device->hashname())
                    .bind(2, m_profileHashname)
                    .run()
            && saved;
    }
    if (!saved) {
        m_events.error(method, "cannot store friend {}: {}", m_profileHashname, db->lastErrorMessage());
    }
    return saved;
}

// Devices ----------------------------------------------------------------------

bool ZLFriend::hasDeviceIdentity(const std::string& hashname) const
{
    return deviceForIdentity(hashname) != nullptr;
}

std::shared_ptr<ZLFriendDevice> ZLFriend::deviceForIdentity(const std::string& hashname) const
{
    for (const auto& device : m_devices) {
        if (device->hashname() == hashname) {
            return device;
        }
    }
    return nullptr;
}

bool ZLFriend::addDeviceIdentity(const std::shared_ptr<THIdentity>& identity)
{
    // Checked before the device object is created, so a null, nameless or already known identity
    // costs nothing and returns false.
    if (!identity || identity->hashname().empty() || hasDeviceIdentity(identity->hashname())) {
        return false;
    }
    auto device = ZLFriendDevice::deviceWithIdentity(m_directory, identity);
    adoptDevice(device);
    return true;
}

// Takes over a ready device, for instance one released by another record, and makes this record
// its delegate. The database row is written only for a stored record with a valid hashname; for
// others the devices are written by a later save().
void ZLFriend::adoptDevice(std::shared_ptr<ZLFriendDevice> device)
{
    if (!device || hasDeviceIdentity(device->hashname())) {
        return;
    }
    device->setDelegate(weak_from_this());
    m_devices.push_back(device);
    if (m_stored && isHashname(m_profileHashname)) {
        m_events.info("addDeviceIdentity:", "updating device with hashname {} to profile with hashname {}",
            device->hashname(), m_profileHashname);
        if (ZLDatabase* db = m_directory.appDatabase()) {
            db->prepare("INSERT OR REPLACE INTO devices (hashname, profileHashname) VALUES (?, ?)")
                .bind(1, device->hashname())
                .bind(2, m_profileHashname)
                .run();
        }
    }
}

// Takes the device out of the list and nothing more: its delegate, its channels and its database
// row stay as they are, for the caller to settle. Null when the record has no such device.
std::shared_ptr<ZLFriendDevice> ZLFriend::releaseDevice(const std::string& hashname)
{
    auto found = std::find_if(
        m_devices.begin(), m_devices.end(), [&](const auto& device) { return device->hashname() == hashname; });
    if (found == m_devices.end()) {
        return nullptr;
    }
    auto device = *found;
    m_devices.erase(found);
    return device;
}

void ZLFriend::removeDeviceIdentity(const std::string& hashname)
{
    if (ZLDatabase* db = m_directory.appDatabase(); db && m_stored) {
        // Matching on the profile as well leaves the row alone when it already names another
        // profile as the device's owner.
        db->prepare("DELETE FROM devices WHERE hashname = ? AND profileHashname = ?")
            .bind(1, hashname)
            .bind(2, m_profileHashname)
            .run();
    }
    if (auto device = releaseDevice(hashname)) {
        // The delegate goes first, so nothing the closing channels report can come back to this
        // record and start a retry for a device it no longer has.
        device->setDelegate({});
        device->closeChannels();
    }
}

std::vector<std::string> ZLFriend::deviceHashnames() const
{
    std::vector<std::string> names;
    for (const auto& device : m_devices) {
        names.push_back(device->hashname());
    }
    return names;
}

bool ZLFriend::anyDeviceOnline() const
{
    return std::any_of(m_devices.begin(), m_devices.end(), [](const auto& device) { return device->online(); });
}

void ZLFriend::establishConnections()
{
    static constexpr std::string_view method = "establishConnections";
    m_events.methodCall(method);
    if (m_state != State::Unknown && m_state != State::Requested && m_state != State::RequestedByFriend
        && m_state != State::Friends) {
        m_events.debug(method, "not opening lines due to current state");
        return;
    }
    m_events.debug(method, "opening lines for {} known devices", m_devices.size());
    // Works on a copy: connecting may report back and change m_devices, which would invalidate the
    // loop. The copied pointers also keep each device alive during its call.
    auto devices = m_devices;
    for (const auto& device : devices) {
        m_events.info(method, "friend {} opening line to device {}", m_profileHashname, device->hashname());
        device->connect();
    }
}

// Sends to the devices that are online now and keeps nothing for the others. Whatever an offline
// device has to learn must reach it later by other means, such as the reply of openedReply() or a
// profile fetch.
void ZLFriend::broadcastPacket(const ZLPacket& packet)
{
    for (const auto& device : m_devices) {
        if (!device->online() || !device->send(packet)) {
            m_events.debug("broadcastPacket:", "device {} is offline", device->hashname());
        }
    }
}

// Silences the record: no retry, no open request and no delegate on any device remain. The devices
// stay in the list, but their reports no longer arrive here.
void ZLFriend::closeAllChannels()
{
    cancelRetry();
    m_thtpRequests.clear();
    auto devices = m_devices;
    for (const auto& device : devices) {
        device->setDelegate({});
        device->closeChannels();
    }
}

// Friendship ---------------------------------------------------------------------

void ZLFriend::setState(State state)
{
    if (m_state == state) {
        return;
    }
    m_state = state;
    changed("state");
}

void ZLFriend::requestFriendship()
{
    m_events.methodCall("requestFriendship");
    if (m_state == State::RequestedByFriend) {
        // Both asked: that is an acceptance.
        acceptFriendshipRequest();
        return;
    }
    ZLPacket packet;
    packet.json() = { { "action", "friend-request" } };
    broadcastPacket(packet);
    // A rejected or declined person is asked again only by the user.
    // Kept first, so the state change of a person met just now is
    // announced like any friend's.
    touch();
    // A record that is already Requested or Friends keeps its state, so asking again only repeats
    // the packet.
    if (m_state < State::Requested || m_state == State::Rejected || m_state == State::Declined) {
        setState(State::Requested);
    }
    save();
    sendMyStatus();
    resetRetry();
    // The broadcast reached online devices only. The others are connected here and learn of the
    // request from the friendshipRequested member that openedReply() adds in the Requested state.
    // While our own status is offline no connection is opened.
    if (m_directory.myStatus() != ZLPresence::Offline) {
        for (const auto& device : std::vector(m_devices)) {
            if (!device->online()) {
                device->connect();
            }
        }
    }
}

// The peer takes this packet as an acceptance only while its own state is Requested. Accepting
// again as a friend repeats the packet and the status without announcing a state change, which
// helps a peer that missed the first answer.
void ZLFriend::acceptFriendshipRequest()
{
    m_events.methodCall("acceptFriendshipRequest");
    ZLPacket packet;
    packet.json() = { { "action", "friend-request-accepted" } };
    broadcastPacket(packet);
    touch();
    setState(State::Friends);
    save();
    sendMyStatus();
}

void ZLFriend::declineFriendshipRequest()
{
    m_events.methodCall("declineFriendshipRequest");
    ZLPacket packet;
    packet.json() = { { "action", "friend-request-rejected" } };
    broadcastPacket(packet);
    touch();
    // Declined is our own refusal; the peer that receives the packet goes to Rejected instead. The
    // difference matters later, because a declined person's profile, picture and status are
    // ignored.
    setState(State::Declined);
    save();
}

// Ends in the same state as declining but sends the peer nothing. The row stays in the database as
// Declined, which is how later requests from this person are recognised.
void ZLFriend::remove()
{
    m_events.methodCall("delete");
    touch();
    setState(State::Declined);
    save();
}

void ZLFriend::friendRequestReceived()
{
    static constexpr std::string_view method = "device:receivedPacket:";
    const bool autoAccept = m_directory.setting("autoAcceptFriends", "NO") == "YES";
    // If we asked too, or are friends already, the request is answered at once. The automatic
    // setting does the same for others but never overrides a decline.
    if (m_state == State::Requested || m_state == State::Friends || (autoAccept && m_state != State::Declined)) {
        acceptFriendshipRequest();
        return;
    }
    const std::int64_t now = m_directory.app().node().clock().wallSeconds();
    if (m_state == State::Declined) {
        auto asked = m_metaData.find("requestAskedAt");
        // The time of the last question is kept in the metadata and thus survives a restart. A
        // missing or non-integer value counts as never asked. An ignored request does not renew
        // the time, so repeating it does not lengthen the wait.
        if (asked != m_metaData.end() && asked->is_number_integer()
            && now - asked->get<std::int64_t>() < kRequestAgainSeconds) {
            m_events.info(method, "friendship request from declined {} not asked again today", m_profileHashname);
            return;
        }
    }
    // The question is already open, so the user is not asked a second time.
    if (m_state == State::RequestedByFriend) {
        return;
    }
    m_metaData["requestAskedAt"] = now;
    // Kept first: a request from someone met just now must reach the
    // pending requests window like any other.
    touch();
    setState(State::RequestedByFriend);
    save();
    m_events.info(method, "friendship has been requested by {}", m_profileHashname);
    m_directory.friendRequested(*this);
}

// Handles the friendshipRequested member of a handshake, which a peer repeats at each connection
// while its request is open.
void ZLFriend::friendshipRequestedByHandshake()
{
    const bool autoAccept = m_directory.setting("autoAcceptFriends", "NO") == "YES";
    // Requested on both sides (crossed requests) counts as accepted.
    if (m_state == State::Friends || m_state == State::Requested || (autoAccept && m_state != State::Declined)) {
        acceptFriendshipRequest();
        return;
    }
    // Only states before Requested become a new question, so the repeated member does not reopen
    // one that was already answered.
    if (m_state < State::Requested) {
        friendRequestReceived();
    }
}

void ZLFriend::sendMyStatus()
{
    ZLPacket packet;
    packet.json() = { { "action", "status-update" }, { "status", ZLPresenceText::text(m_directory.myStatus()) } };
    broadcastPacket(packet);
}

void ZLFriend::myStatusChanged(ZLPresence myStatus)
{
    // Others are told nothing about our status.
    if (m_state != State::Requested && m_state != State::Friends) {
        return;
    }
    resetRetry();
    if (myStatus != ZLPresence::Offline) {
        // sendMyStatus() already goes to every online device, so one call is enough; without the
        // flag three online devices would each get three updates.
        bool sent = false;
        for (const auto& device : std::vector(m_devices)) {
            if (device->online()) {
                if (!sent) {
                    sendMyStatus();
                    sent = true;
                }
            } else {
                device->connect();
            }
        }
        return;
    }
    // The status has to go out before the channels close, since afterwards no device is online to
    // receive it.
    sendMyStatus();
    for (const auto& device : std::vector(m_devices)) {
        if (device->online()) {
            device->closeChannels();
        }
    }
    // Comes last so that a timer started while the channels were closing is stopped as well.
    cancelRetry();
}

void ZLFriend::myProfileUpdated()
{
    if (m_state != State::Requested && m_state != State::Friends) {
        return;
    }
    ZLPacket packet;
    // Carries no profile data: the receiver answers it by fetching the profile from the device
    // that sent it.
    packet.json() = { { "action", "profile-update" } };
    broadcastPacket(packet);
}

// Presence lives in memory only; save() does not write it.
void ZLFriend::updateStatus(ZLPresence status)
{
    if (m_status == status) {
        return;
    }
    m_status = status;
    changed("presence");
}

void ZLFriend::changed(std::string_view what)
{
    m_directory.friendChanged(*this, what);
}

// Retries --------------------------------------------------------------------------

void ZLFriend::resetRetry()
{
    m_retryDelay = kRetryFirstMillis;
}

void ZLFriend::cancelRetry()
{
    if (m_retryTimer != THNoTimer) {
        m_directory.app().node().scheduler().cancelTimer(m_retryTimer);
        m_retryTimer = THNoTimer;
    }
}

// Starts at most one timer, and only for a stored friend in one of three states while our own
// status is not offline. Each run without a sign of life doubles the wait: the first delay, then
// two and four times that, up to the maximum.
void ZLFriend::scheduleRetry()
{
    if (!m_stored || m_retryTimer != THNoTimer || m_directory.myStatus() == ZLPresence::Offline
        || (m_state != State::Requested && m_state != State::RequestedByFriend && m_state != State::Friends)) {
        return;
    }
    const std::int64_t delay = m_retryDelay;
    m_retryDelay = std::min(m_retryDelay * 2, kRetryMaxMillis);
    m_events.debug("deviceOffline:", "retrying friend {} in {} ms", m_profileHashname, delay);
    // Held weakly so that a waiting timer does not keep a dropped record alive.
    std::weak_ptr<ZLFriend> weak = weak_from_this();
    m_retryTimer = m_directory.app().node().scheduler().startTimer(delay, [weak] {
        if (auto self = weak.lock()) {
            // Cleared before connecting, because a device that fails and reports offline calls
            // scheduleRetry(), which refuses while a timer is recorded.
            self->m_retryTimer = THNoTimer;
            if (self->anyDeviceOnline()) {
                return;
            }
            for (const auto& device : std::vector(self->m_devices)) {
                device->connect();
            }
        }
    });
}

// Device reports ---------------------------------------------------------------------

void ZLFriend::deviceOnline(ZLFriendDevice& device)
{
    m_events.methodCall("deviceOnline:");
    resetRetry();
    cancelRetry();
    changed("devices");
    m_directory.deviceOnlineFor(*this, device);
}

void ZLFriend::deviceOffline(ZLFriendDevice& device)
{
    static constexpr std::string_view method = "deviceOffline:";
    m_events.methodCall(method);
    (void)device;
    for (const auto& other : m_devices) {
        if (other->online()) {
            m_events.debug(method, "friend still has device {} online", other->hashname());
        }
    }
    // The friend counts as offline only when the last device is gone; until then neither the
    // presence changes nor a retry starts.
    if (anyDeviceOnline()) {
        return;
    }
    if (m_status != ZLPresence::Offline) {
        m_events.info(method, "friend has no online devices, setting status to offline");
        updateStatus(ZLPresence::Offline);
    }
    changed("devices");
    scheduleRetry();
}

void ZLFriend::deviceSignOfLife(ZLFriendDevice&)
{
    m_retryDelay = kRetryFirstMillis;
}

// Settles which profile a device speaks for and then brings both sides up to date: state, our
// status, an open friendship request and a changed profile. Returns false for a missing or
// malformed profile hashname.
bool ZLFriend::deviceOpened(ZLFriendDevice& device, const ZLPacket& opened)
{
    static constexpr std::string_view method = "deviceOpened:";
    const json& packet = opened.json();
    auto claimed = THChannel::headerString(packet, "profileHashname");
    if (!claimed || !isHashname(*claimed)) {
        m_events.peerError(method, device.hashname(), "\"opened\" without a valid profile hashname");
        return false;
    }
    // Settling the claim may move the device to another record and drop the last outside reference
    // to this one; this pointer keeps it alive until the method returns.
    auto self = shared_from_this();
    // A result means the directory has settled the claim itself and nothing more happens here; no
    // result means this record goes on with it.
    if (auto verdict = m_directory.resolveClaim(*this, device, *claimed, opened)) {
        return *verdict;
    }
    if (m_profileHashname == m_directory.myProfileHashname()) {
        // One of our own linked devices: no friendship to run.
        return true;
    }
    if (m_state < State::ProfileReceived || !hasProfileData()) {
        if (m_state == State::Unknown) {
            setState(State::Negotiated);
            save();
        }
    } else if (m_state == State::Requested || m_state == State::Friends) {
        std::weak_ptr<ZLFriend> weak = weak_from_this();
        // The status follows 1500 milliseconds later, and only if the record still exists by then.
        m_directory.app().node().scheduler().startTimer(1500, [weak] {
            if (auto friendRecord = weak.lock()) {
                friendRecord->sendMyStatus();
            }
        });
    }
    if (THChannel::headerIsTrue(packet, "friendshipRequested")) {
        friendshipRequestedByHandshake();
    }
    // Fetches when the peer's time is later than ours or when there is no profile at all. With 100
    // stored, 101 fetches, while 100 and 0 do not. The state is read again here, as the request
    // handled above may have changed it.
    auto modified = THChannel::headerUnsigned(packet, "modified");
    if (m_state != State::Declined
        && ((modified && *modified != 0 && static_cast<std::uint64_t>(m_lastModified) < *modified)
            || !hasProfileData())) {
        m_events.info(method, "remote profile for hashname {} has been modified", m_profileHashname);
        fetchProfile(device.identity());
    }
    return true;
}

// Tells the peer which profile this device belongs to and when it last changed, which is what
// deviceOpened() compares on the other side.
ZLPacket ZLFriend::openedReply(ZLFriendDevice& device)
{
    ZLPacket reply;
    reply.json() = { { "action", "opened" }, { "profileHashname", m_directory.myProfileHashname() },
        { "modified", m_directory.myLastModified() } };
    if (m_state == State::Requested) {
        reply.json()["friendshipRequested"] = true;
    }
    // The signed form names both ends, so the signature cannot be replayed
    // to another device or from another one.
    ZLPacket signedReply = reply;
    signedReply.json()["device"] = m_directory.myDeviceHashname();
    signedReply.json()["to"] = device.hashname();
    // The packet is encoded with both device names in it but before the signature is set, as a
    // signature cannot cover itself. If encoding or signing gives nothing, the plain reply goes
    // out without the device names.
    if (auto inner = signedReply.encodeInnerPacket()) {
        if (auto signature = m_directory.signAsProfile(*inner)) {
            signedReply.setSignature(*signature);
            return signedReply;
        }
    }
    return reply;
}

void ZLFriend::deviceReceivedPacket(ZLFriendDevice& device, const ZLPacket& packet)
{
    static constexpr std::string_view method = "device:receivedPacket:";
    m_events.methodCall(method);
    // The type and the action are the peer's own text, so the log gets only their sizes.
    if (packet.type() != "zolan") {
        m_events.warning(method, "unhandled device packet of type {} bytes", packet.type().size());
        return;
    }
    if (m_profileHashname.empty() || m_profileHashname == m_directory.myProfileHashname() || !device.handshakeDone()) {
        // A device whose claim is not settled speaks for nobody.
        m_events.debug(method, "ignoring a packet from device {} of no settled profile", device.hashname());
        return;
    }
    auto action = THChannel::headerString(packet.json(), "action").value_or("");
    // The handlers below call into the directory, which may let go of this record.
    auto self = shared_from_this();
    if (action == "friend-request") {
        friendRequestReceived();
    } else if (action == "friend-request-accepted") {
        // Counts only as the answer to a request of ours, so a peer cannot become a friend by
        // sending an acceptance nobody asked for.
        if (m_state == State::Requested) {
            setState(State::Friends);
            save();
            m_events.info(method, "friendship request has been accepted by {}", m_profileHashname);
            sendMyStatus();
        } else {
            m_events.info(method, "ignoring an acceptance from {} in state {}", m_profileHashname, stateValue());
        }
    } else if (action == "friend-request-rejected") {
        // Also ends an existing friendship; in other states there is nothing to reject.
        if (m_state == State::Requested || m_state == State::Friends) {
            setState(State::Rejected);
            save();
            m_events.info(method, "friendship request has been rejected by {}", m_profileHashname);
        }
    } else if (action == "status-update") {
        if (m_state == State::Declined) {
            return;
        }
        auto text = THChannel::headerString(packet.json(), "status").value_or("");
        // A missing or unknown status text is taken as offline.
        auto presence = ZLPresenceText::fromText(text).value_or(ZLPresence::Offline);
        updateStatus(presence);
        m_events.info(method, "status update for {} new status {}", m_profileHashname, static_cast<int>(presence));
    } else if (action == "profile-update") {
        if (m_state == State::Declined) {
            return;
        }
        m_events.info(method, "profile update notification from {}", m_profileHashname);
        fetchProfile(device.identity());
    } else {
        m_events.warning(method, "unhandled action of {} bytes", action.size());
    }
}

// Passes the channel to the device it comes from. A channel without a known peer, or from a device
// that is not this friend's, is left alone.
void ZLFriend::incomingZolanChannel(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    auto peer = channel ? channel->toIdentity() : nullptr;
    if (!peer) {
        return;
    }
    if (auto device = deviceForIdentity(peer->hashname())) {
        device->incomingZolanChannel(channel, firstPacket);
    }
}

// Profile fetch ----------------------------------------------------------------------

void ZLFriend::fetchProfile(const std::shared_ptr<THIdentity>& from)
{
    ZLTHTPServer* server = m_directory.thtpServer();
    if (!server || !from || m_state == State::Declined) {
        return;
    }
    // A few fetches in flight at most; a newer one replaces the oldest.
    if (m_thtpRequests.size() >= 4) {
        m_thtpRequests.erase(m_thtpRequests.begin());
    }
    auto request = ZLTHTPRequest::requestToIdentity(*server, from);
    request->setDelegate(weak_from_this());
    // Listed before the path is requested, because an answer is accepted only from a request in
    // the list.
    m_thtpRequests.push_back(request);
    request->requestWithPath("/profile");
}

void ZLFriend::requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet)
{
    auto self = shared_from_this();
    const std::string device = request.identity() ? request.identity()->hashname() : std::string();
    auto held = std::find_if(m_thtpRequests.begin(), m_thtpRequests.end(),
        [&](const auto& candidate) { return candidate.get() == &request; });
    if (held == m_thtpRequests.end()) {
        return;
    }
    // Handling the answer can start another fetch, which may push this request out of the list;
    // this copy keeps it alive until the end.
    auto keep = *held;
    const std::string path = THChannel::headerString(packet.json(), "path").value_or("");
    const auto status = THChannel::headerUnsigned(packet.json(), "status");
    // The device is checked again because the friend may have lost it since the request went out.
    // Failed and foreign answers go to handleTHTPResponse(), which logs and drops them.
    if (!packet.timedOut() && status && *status == 200 && hasDeviceIdentity(device)) {
        if (path == "/profile") {
            profileFromAnswer(device, packet, &request);
        } else if (path == "/profile/thumbnail.png") {
            pictureFromAnswer(packet);
            if (m_profilePublicKey.empty()) {
                request.requestWithPath("/profile/public.der");
            }
        } else if (path == "/profile/public.der") {
            publicKeyFromAnswer(packet);
        }
    } else {
        handleTHTPResponse(device, packet);
    }
    // Checked after the answer was handled, since that may have asked the same request for the
    // next path.
    if (request.pendingCount() == 0) {
        // Not from inside its own callback: the request goes on the next turn.
        std::weak_ptr<ZLFriend> weak = weak_from_this();
        std::weak_ptr<ZLTHTPRequest> done = keep;
        m_directory.app().node().scheduler().post([weak, done] {
            auto self = weak.lock();
            auto request = done.lock();
            if (!self || !request) {
                return;
            }
            auto& list = self->m_thtpRequests;
            list.erase(std::remove(list.begin(), list.end(), request), list.end());
        });
    }
}

// Applies an answer that has no request to continue, so a profile arriving this way is stored but
// no picture is asked for.
void ZLFriend::handleTHTPResponse(const std::string& device, const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    const std::string path = THChannel::headerString(packet.json(), "path").value_or("");
    const auto status = THChannel::headerUnsigned(packet.json(), "status");
    if (packet.timedOut() || !status || *status != 200) {
        m_events.info(method, "no profile document from device {} ({} bytes of path)", device, path.size());
        return;
    }
    if (!hasDeviceIdentity(device)) {
        m_events.peerError(method, device, "a profile answer from a device that is not the friend's; dropped");
        return;
    }
    if (path == "/profile") {
        profileFromAnswer(device, packet, nullptr);
    } else if (path == "/profile/thumbnail.png") {
        pictureFromAnswer(packet);
    } else if (path == "/profile/public.der") {
        publicKeyFromAnswer(packet);
    }
}

void ZLFriend::profileFromAnswer(const std::string& device, const ZLPacket& packet, ZLTHTPRequest* request)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    if (m_profileHashname.empty() || m_state == State::Declined) {
        return;
    }
    const json& answer = packet.json();
    auto profile = answer.find("profile");
    if (profile == answer.end() || !profile->is_object()) {
        m_events.peerError(method, device, "a profile document without a profile object");
        return;
    }
    // Only these three names are taken over, each cut to 256 bytes and empty when missing or not
    // text. Whatever else the peer put into its profile is dropped.
    json names = json::object();
    for (const char* key : { "firstname", "lastname", "nickname" }) {
        names[key] = peerText(textMember(*profile, key));
    }
    // Only moves the state forward; a friend whose profile is fetched again stays a friend.
    if (m_state < State::ProfileReceived) {
        setState(State::ProfileReceived);
    }
    m_profileData = names;
    // Capped before the cast to a signed number: 18446744073709551615 becomes 9223372036854775807
    // instead of -1. A missing time gives 0, so any later time the peer names leads to a new
    // fetch.
    m_lastModified = static_cast<std::int64_t>(
        std::min<std::uint64_t>(THChannel::headerUnsigned(answer, "modified").value_or(0), INT64_MAX));
    // Without a list the devices stay as they are. It is handled before save(), which then writes
    // the new devices together with the profile.
    if (auto listed = answer.find("devices"); listed != answer.end()) {
        adoptListedDevices(device, *listed);
    }
    m_events.info(method, "updated profile information for friend {}", m_profileHashname);
    save();
    changed("profile");
    m_directory.profileReceived(*this);
    if (request) {
        request->requestWithPath("/profile/thumbnail.png");
    }
}

// Makes the device set match the list, except that the answering device always stays. If A
// answers, the friend has A, B and C, and the list names B and D, then C is removed, D is claimed,
// and A stays although it is not listed.
void ZLFriend::adoptListedDevices(const std::string& answering, const json& listed)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    if (!listed.is_array()) {
        return;
    }
    std::vector<std::string> valid;
    for (const auto& entry : listed) {
        // The limit counts accepted entries, so malformed, repeated and foreign ones do not use it
        // up.
        if (valid.size() >= kMaxListedDevices) {
            m_events.peerError(method, answering, "more than {} devices listed; the rest ignored", kMaxListedDevices);
            break;
        }
        if (!entry.is_string()) {
            continue;
        }
        std::string hashname = entry.get<std::string>();
        if (!isHashname(hashname) || std::find(valid.begin(), valid.end(), hashname) != valid.end()) {
            continue;
        }
        // A list cannot take a device away from us or from another known profile.
        if (m_directory.isMyDevice(hashname) || m_directory.otherOwnerOfDevice(hashname, m_profileHashname)) {
            m_events.peerError(method, answering, "listed device {} belongs to another profile; ignored", hashname);
            continue;
        }
        valid.push_back(hashname);
    }
    bool changedSet = false;
    // Loops over a copy of the names, because removing a device changes the list itself.
    for (const auto& hashname : deviceHashnames()) {
        if (hashname != answering && std::find(valid.begin(), valid.end(), hashname) == valid.end()) {
            removeDeviceIdentity(hashname);
            changedSet = true;
        }
    }
    for (const auto& hashname : valid) {
        if (hashname == answering || hasDeviceIdentity(hashname)) {
            continue;
        }
        // The directory decides whether the device may be added; only a success counts as a
        // change.
        if (m_directory.claimListedDevice(*this, hashname)) {
            changedSet = true;
        }
    }
    if (changedSet) {
        changed("devices");
    }
}

void ZLFriend::pictureFromAnswer(const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    if (m_profileHashname.empty() || m_state == State::Declined) {
        return;
    }
    const THBytes& body = packet.body();
    if (body.empty()) {
        if (!m_thumbnail.empty()) {
            m_thumbnail.clear();
            save();
            changed("picture");
        }
        return;
    }
    // The size is checked before decoding, so an oversized picture costs no decoding work.
    if (body.size() > kMaxPictureBytes) {
        m_events.peerError(method, m_profileHashname, "a picture of {} bytes is too large; ignored", body.size());
        return;
    }
    auto png = ZLThumbnail::pngFromImageData(body);
    if (!png) {
        m_events.peerError(method, m_profileHashname, "a picture of {} bytes does not decode; ignored", body.size());
        return;
    }
    // What is stored is the converted PNG, not the received bytes, so the comparison is made after
    // the conversion. An unchanged picture causes no write and no announcement.
    if (*png == m_thumbnail) {
        return;
    }
    m_thumbnail = std::move(*png);
    m_events.info(method, "updated profile thumbnail for friend {}", m_profileHashname);
    save();
    changed("picture");
}

void ZLFriend::publicKeyFromAnswer(const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    if (m_profileHashname.empty()) {
        return;
    }
    // The profile hashname is derived from the public key, so a key that gives this hashname
    // belongs to this profile, whichever device sent it. An empty or unusable body fails the same
    // test and leaves the stored key alone.
    auto hashname = ZLProfileSignature::profileHashnameForPublicKey(packet.body());
    if (!hashname || *hashname != m_profileHashname) {
        m_events.peerError(method, m_profileHashname, "a public key that is not the profile's; ignored");
        return;
    }
    m_events.info(method, "updating public key for friend {}", m_profileHashname);
    m_profilePublicKey = packet.body();
    save();
}
