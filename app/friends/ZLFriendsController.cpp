/*
 * Keeps the roster of profiles and decides which record a peer device belongs to. Stored friends
 * live in m_friends, unsaved ones in the bounded m_strangers with the latest in front, and our own
 * linked devices under m_self; promote moves a record from strangers to friends. Incoming channels
 * pass through takeChannel to a record or a registered handler, while a profile claim in an
 * "opened" packet goes to resolveClaim, which may move the device to another record. Lookups wait
 * for that handshake and the profile, and are completed by id. Deferred callbacks check the
 * m_alive token before they touch the controller.
 */
#include "ZLFriendsController.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THPacket.h"
#include "THSwitch.h"
#include "ZLFriend.h"
#include "ZLFriendDevice.h"
#include "ZLProfileSignature.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPServer.h"
#include "storage/ZLDatabase.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace {

// Exactly 64 lowercase hex digits; uppercase is refused, so one hashname has one spelling.
// loadFriends and promote use this to keep malformed names out of the stored friends.
bool isHashname(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

std::string lowered(const std::string& text)
{
    std::string out = text;
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold for bytes beyond ASCII. The change is made byte by byte, so a letter of
    // several UTF-8 bytes is not folded as one letter.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

ZLFriendsController::ZLFriendsController(ZLAppContext& app, Services services)
    : m_app(app)
    , m_services(std::move(services))
    , m_events(app.notificationCenter(), "ZLFriendsController", this)
    , m_alive(std::make_shared<bool>(true))
{
    // The callback captures this, so it also carries a weak token that tells it whether the
    // controller still exists.
    std::weak_ptr<bool> alive = m_alive;
    m_statusObserver = m_app.notificationCenter().addObserver(
        std::string(kStatusChangedNotification), nullptr, [this, alive](const ZLNotification& notification) {
            if (alive.expired()) {
                return;
            }
            // A notification without an int under the key, or with a number that is no known
            // presence, changes nothing.
            if (const int* status = notification.value<int>(kStatusKey)) {
                if (auto presence = ZLPresenceText::fromValue(*status)) {
                    myStatusChanged(*presence);
                }
            }
        });
}

ZLFriendsController::~ZLFriendsController()
{
    // Runs while the token is still valid; after the reset, callbacks already waiting in the
    // scheduler find it expired and return.
    shutDown();
    m_alive.reset();
}

// May be called more than once, as the destructor calls it again: the observer id is set to zero
// and the lists are emptied. Lookups still waiting are dropped without calling their completions.
void ZLFriendsController::shutDown()
{
    if (m_statusObserver != 0) {
        m_app.notificationCenter().removeObserver(m_statusObserver);
        m_statusObserver = 0;
    }
    for (auto& lookup : m_lookups) {
        if (lookup.timer != THNoTimer) {
            m_app.node().scheduler().cancelTimer(lookup.timer);
        }
    }
    m_lookups.clear();
    // friends() returns a copy, so closing channels may change the lists without disturbing this
    // loop. It leaves out m_self, which is closed separately below.
    for (const auto& record : friends()) {
        record->closeAllChannels();
    }
    if (m_self) {
        m_self->closeAllChannels();
    }
    m_handlers.clear();
}

void ZLFriendsController::loadFriends()
{
    static constexpr std::string_view method = "init";
    m_events.methodCall(method);
    ZLDatabase* db = appDatabase();
    if (!db) {
        return;
    }
    std::vector<std::string> hashnames;
    // Our own profile is left out, since its devices belong to m_self and not to a friend.
    auto rows = db->prepare("SELECT hashname FROM friends WHERE hashname != ?").bind(1, myProfileHashname());
    while (rows.step()) {
        auto hashname = rows.text("hashname").value_or("");
        // Skips malformed names and profiles that already have a record, so a second load adds no
        // duplicates. Names are gathered first and records built afterwards, which keeps
        // ZLFriend::load out of the stepping loop.
        if (isHashname(hashname) && !friendWithProfileHashname(hashname)) {
            hashnames.push_back(hashname);
        }
    }
    for (const auto& hashname : hashnames) {
        auto record = ZLFriend::load(*this, hashname);
        if (record->isStored()) {
            m_friends.push_back(record);
        }
    }
    m_events.info(method, "{} stored friends loaded", m_friends.size());
}

// Services -------------------------------------------------------------------------

THSwitch* ZLFriendsController::thSwitch()
{
    THSwitch& thSwitch = m_app.node().defaultSwitch();
    // Null until the switch has an identity, so callers such as ZLFriendDevice::connect must check
    // before they dial.
    return thSwitch.identity() ? &thSwitch : nullptr;
}

ZLReassemblyBudget* ZLFriendsController::reassemblyBudget()
{
    return m_services.thtpServer ? &m_services.thtpServer->reassemblyBudget() : nullptr;
}

ZLDatabase* ZLFriendsController::appDatabase()
{
    return m_services.database ? m_services.database->appDatabase() : nullptr;
}

// With a database its value is used as it stands, even if empty; the value from the services
// serves only when there is no database. myDeviceHashname differs in falling back on an empty
// value too.
const std::string& ZLFriendsController::myProfileHashname() const
{
    return m_services.database ? m_services.database->profileHashname() : m_services.profileHashname;
}

const std::string& ZLFriendsController::myDeviceHashname() const
{
    if (m_services.database && !m_services.database->deviceHashname().empty()) {
        return m_services.database->deviceHashname();
    }
    return m_services.deviceHashname;
}

std::int64_t ZLFriendsController::myLastModified() const
{
    return m_services.database ? m_services.database->me().lastModified : 0;
}

// The fallback serves both for a missing database and for a key that has no stored value.
std::string ZLFriendsController::setting(const std::string& key, const std::string& fallback) const
{
    if (!m_services.database) {
        return fallback;
    }
    return m_services.database->getConfigValueForKey(key).value_or(fallback);
}

bool ZLFriendsController::isMyDevice(const std::string& hashname) const
{
    // The device we run on is recognised even without a keychain; the keychain's list adds the
    // linked ones.
    if (hashname == myDeviceHashname()) {
        return true;
    }
    if (m_services.keychain) {
        const auto& devices = m_services.keychain->devices();
        return std::find(devices.begin(), devices.end(), hashname) != devices.end();
    }
    return false;
}

// Looks for a stored owner other than the excepted profile, first in memory and then in the
// devices table, which can also name an owner whose record is not loaded. Strangers are not
// searched, so a device that only a stranger holds counts as free.
std::optional<std::string> ZLFriendsController::otherOwnerOfDevice(
    const std::string& device, const std::string& except) const
{
    for (const auto& record : m_friends) {
        if (record->profileHashname() != except && record->hasDeviceIdentity(device)) {
            return record->profileHashname();
        }
    }
    if (ZLDatabase* db = const_cast<ZLFriendsController*>(this)->appDatabase()) {
        auto row = db->prepare("SELECT profileHashname FROM devices WHERE hashname = ?").bind(1, device);
        while (row.step()) {
            auto owner = row.text("profileHashname").value_or("");
            if (!owner.empty() && owner != except) {
                return owner;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> ZLFriendsController::signAsProfile(THByteView innerPacket) const
{
    // Without a private key there is no signature, and the caller has to go on without one.
    if (!m_services.keychain || m_services.keychain->privateKey().empty()) {
        return std::nullopt;
    }
    return ZLProfileSignature::sign(m_app.node().random(), innerPacket, m_services.keychain->privateKey());
}

// Ties the claim together link by link: the packet names this device and us, the key hashes to the
// claimed profile, and the signature fits the key. The signature check comes last, after the
// cheaper comparisons have passed.
bool ZLFriendsController::signatureProves(const ZLPacket& opened, const std::string& profileHashname,
    const std::string& device, const THBytes& profilePublicKey) const
{
    if (!opened.signature() || profilePublicKey.empty()) {
        return false;
    }
    const auto& json = opened.json();
    // Without these two fields, a packet signed for one device or one recipient would also pass
    // for another.
    if (THChannel::headerString(json, "device") != device
        || THChannel::headerString(json, "to") != myDeviceHashname()) {
        return false;
    }
    // A valid signature alone proves only that the signer holds some key; this check makes it the
    // key of the claimed profile.
    auto keyHashname = ZLProfileSignature::profileHashnameForPublicKey(profilePublicKey);
    if (!keyHashname || *keyHashname != profileHashname) {
        return false;
    }
    return ZLProfileSignature::verify(opened.innerPacket(), *opened.signature(), profilePublicKey);
}

// Records ----------------------------------------------------------------------------

std::vector<std::shared_ptr<ZLFriend>> ZLFriendsController::friends() const
{
    // Stored friends come first, then strangers from oldest to latest. If A and then B were added,
    // m_strangers holds B, A and the result ends with A, B. The result is a copy and does not
    // include m_self.
    std::vector<std::shared_ptr<ZLFriend>> all = m_friends;
    all.insert(all.end(), m_strangers.rbegin(), m_strangers.rend());
    return all;
}

std::shared_ptr<ZLFriend> ZLFriendsController::friendWithProfileHashname(const std::string& profileHashname) const
{
    // A stranger that has claimed no profile yet has an empty hashname, so an empty search would
    // match an arbitrary one. m_self is not searched here.
    if (profileHashname.empty()) {
        return nullptr;
    }
    for (const auto& record : m_friends) {
        if (record->profileHashname() == profileHashname) {
            return record;
        }
    }
    for (const auto& record : m_strangers) {
        if (record->profileHashname() == profileHashname) {
            return record;
        }
    }
    return nullptr;
}

// Looks in our own record first, then among friends, then among strangers, so a stranger never
// hides a stored owner of the same device.
std::shared_ptr<ZLFriend> ZLFriendsController::ownerOfDevice(const std::string& hashname) const
{
    if (m_self && m_self->hasDeviceIdentity(hashname)) {
        return m_self;
    }
    for (const auto& record : m_friends) {
        if (record->hasDeviceIdentity(hashname)) {
            return record;
        }
    }
    for (const auto& record : m_strangers) {
        if (record->hasDeviceIdentity(hashname)) {
            return record;
        }
    }
    return nullptr;
}

// Built at first use from the keychain's devices, without the one we run on. The record stays
// outside m_friends and m_strangers, so loops over those lists have to treat it separately.
std::shared_ptr<ZLFriend> ZLFriendsController::selfRecord()
{
    if (!m_self) {
        m_self = ZLFriend::make(*this);
        m_self->setProfileHashname(myProfileHashname());
        if (m_services.keychain) {
            for (const auto& hashname : m_services.keychain->devices()) {
                if (hashname != myDeviceHashname()) {
                    m_self->addDeviceIdentity(m_app.node().identities().identityFromHashname(hashname));
                }
            }
        }
    }
    return m_self;
}

// Read directly from the keychain, so asking for the linked devices does not create the self
// record.
std::vector<std::string> ZLFriendsController::linkedDevices() const
{
    std::vector<std::string> devices;
    if (m_services.keychain) {
        for (const auto& hashname : m_services.keychain->devices()) {
            if (hashname != myDeviceHashname()) {
                devices.push_back(hashname);
            }
        }
    }
    return devices;
}

// Finds the record of a device and creates a stranger if there is none. A null, nameless or seed
// identity and our own device give null, so none of these becomes a stranger.
std::shared_ptr<ZLFriend> ZLFriendsController::friendWithDeviceIdentity(const std::shared_ptr<THIdentity>& identity)
{
    static constexpr std::string_view method = "friendWithDeviceIdentity:";
    if (!identity || identity->hashname().empty() || identity->isSeed()) {
        return nullptr;
    }
    const std::string hashname = identity->hashname();
    if (hashname == myDeviceHashname()) {
        return nullptr;
    }
    if (auto owner = ownerOfDevice(hashname)) {
        if (!owner->isStored() && owner != m_self) {
            auto found = std::find(m_strangers.begin(), m_strangers.end(), owner);
            // A stranger that shows up again moves to the front, so addStranger drops those not
            // seen for longest. Splice relinks the list node without copying the record.
            m_strangers.splice(m_strangers.begin(), m_strangers, found);
        }
        return owner;
    }
    // Checked before a stranger is made, so that a linked device not yet in the self record joins
    // it instead.
    if (isMyDevice(hashname)) {
        auto self = selfRecord();
        self->addDeviceIdentity(identity);
        return self;
    }
    m_events.debug(method, "new stranger for device {}", hashname);
    auto stranger = ZLFriend::make(*this);
    stranger->addDeviceIdentity(identity);
    addStranger(stranger);
    return stranger;
}

// New strangers go in at the front and the oldest leave at the back once the limit is exceeded,
// which bounds what unknown peers can make us keep.
void ZLFriendsController::addStranger(const std::shared_ptr<ZLFriend>& stranger)
{
    m_strangers.push_front(stranger);
    while (m_strangers.size() > kMaxStrangers) {
        // Held in a local pointer, since pop_back may release the last other reference and the
        // record is still needed to clear its claims and close its channels.
        auto oldest = m_strangers.back();
        m_strangers.pop_back();
        for (const auto& device : oldest->deviceHashnames()) {
            m_unprovenClaims.erase(device);
        }
        oldest->closeAllChannels();
    }
}

// Only takes the record off the list and closes nothing, unlike the eviction in addStranger;
// moveDevice calls it once the record has no devices left.
void ZLFriendsController::dropRecord(const std::shared_ptr<ZLFriend>& record)
{
    m_strangers.remove(record);
}

void ZLFriendsController::friendTouched(ZLFriend& friendRecord)
{
    promote(friendRecord);
}

// Turns a stranger into a stored friend. Records already stored, our own record and those without
// a well-formed profile hashname stay as they are, so a stranger that has not named its profile
// cannot be saved.
void ZLFriendsController::promote(ZLFriend& friendRecord)
{
    if (friendRecord.isStored() || &friendRecord == m_self.get() || !isHashname(friendRecord.profileHashname())) {
        return;
    }
    auto found = std::find_if(
        m_strangers.begin(), m_strangers.end(), [&](const auto& record) { return record.get() == &friendRecord; });
    if (found == m_strangers.end()) {
        return;
    }
    // Copied before the erase, which invalidates the iterator and may release the only other
    // reference.
    auto record = *found;
    m_strangers.erase(found);
    // Marked and listed before save, so that code reached from there already sees a friend;
    // friendChanged, for one, ignores records that are not stored.
    record->m_stored = true;
    m_friends.push_back(record);
    record->save();
}

// Takes the device object over from another holder if there is one, which keeps its channel and
// state. If nobody holds it, or the owner already does, it is added through its identity instead.
// Null means that no identity could be had for the hashname.
std::shared_ptr<ZLFriendDevice> ZLFriendsController::moveDevice(const std::string& device, ZLFriend& owner)
{
    std::shared_ptr<ZLFriendDevice> moved;
    if (auto holder = ownerOfDevice(device); holder && holder.get() != &owner) {
        moved = holder->releaseDevice(device);
        // A stranger that has lost its last device is of no more use and is taken off the list;
        // friends and our own record stay even when empty.
        if (!holder->isStored() && holder != m_self && holder->devices().empty()) {
            dropRecord(holder);
        }
    }
    if (!moved) {
        auto identity = m_app.node().identities().identityFromHashname(device);
        if (!identity) {
            return nullptr;
        }
        owner.addDeviceIdentity(identity);
        return owner.deviceForIdentity(device);
    }
    owner.adoptDevice(moved);
    m_unprovenClaims.erase(device);
    return moved;
}

// An empty result means that the claimant is the right record and nothing has moved. True or false
// settles the claim, and the device may then belong to another record.
std::optional<bool> ZLFriendsController::resolveClaim(
    ZLFriend& claimant, ZLFriendDevice& device, const std::string& profileHashname, const ZLPacket& opened)
{
    static constexpr std::string_view method = "resolveClaim";
    const std::string hashname = device.hashname();
    // Moving the device takes it away from its holder, so it is kept alive here, and its hashname
    // is copied for use after the move.
    auto keepDevice = device.shared_from_this();
    if (profileHashname == myProfileHashname()) {
        if (&claimant == m_self.get()) {
            return std::nullopt;
        }
        // Without a keychain the key is empty and signatureProves answers false, so a claim to our
        // own profile is then refused.
        const THBytes ownKey = m_services.keychain ? m_services.keychain->publicKey() : THBytes {};
        if (!signatureProves(opened, profileHashname, hashname, ownKey)) {
            m_events.peerError(method, hashname, "device claims our own profile without proof; refused");
            device.setOffline();
            return false;
        }
        m_events.info(method, "device {} is a linked device of our profile", hashname);
        if (m_services.keychain) {
            m_services.keychain->addDevice(hashname);
        }
        moveDevice(hashname, *selfRecord());
        // Our "/profile" now lists one more device: friends fetch it again.
        if (m_services.database) {
            const auto me = m_services.database->me();
            m_services.database->setMyProfile(me.firstname, me.lastname, me.nickname);
        }
        myProfileUpdated();
        return true;
    }
    if (claimant.profileHashname() == profileHashname) {
        return std::nullopt;
    }
    if (!claimant.profileHashname().empty()) {
        // A device of one profile now speaking for another.
        m_events.peerError(
            method, hashname, "device of {} claims profile {}; refused", claimant.profileHashname(), profileHashname);
        device.setOffline();
        return false;
    }
    auto target = friendWithProfileHashname(profileHashname);
    if (!target) {
        // Nobody has this profile yet, so the claimant takes the name. No signature is needed
        // here, as no existing record is being joined.
        claimant.setProfileHashname(profileHashname);
        return std::nullopt;
    }
    // moveDevice may drop the claimant from m_strangers when its last device leaves, while the
    // caller is still working with that record.
    auto keepClaimant = claimant.shared_from_this();
    // Joining an unsaved record takes no proof, but joining a stored friend does. If one stranger
    // has claimed P and a second device claims P too, the device moves in with the first; had P
    // been a stored friend, it would need a signature.
    if (!target->isStored() || signatureProves(opened, profileHashname, hashname, target->profilePublicKey())) {
        if (target->isStored()) {
            m_events.info(method, "device {} proved profile {} by signature", hashname, profileHashname);
        }
        moveDevice(hashname, *target);
        target->changed("devices");
        // The same packet is given to the new owner, whose answer becomes the result for the
        // device.
        return target->deviceOpened(device, opened);
    }
    auto known = m_unprovenClaims.find(hashname);
    // Reported once per device and profile, so a device that repeats its claim at each handshake
    // raises no further notification. A claim to a different profile replaces the entry and is
    // reported again.
    if (known == m_unprovenClaims.end() || known->second != profileHashname) {
        m_unprovenClaims[hashname] = profileHashname;
        m_events.warning(method, "device {} claims profile {} without proof", hashname, profileHashname);
        m_app.notificationCenter().post(std::string(kFriendDeviceNotification), this, m_events.className(),
            { { "profileHashname", profileHashname }, { "device", hashname }, { "proven", false } });
    }
    // The device stays with the claimant; the remembered claim lets acceptDevice move it later.
    return false;
}

bool ZLFriendsController::acceptDevice(const std::string& profileHashname, const std::string& deviceHashname)
{
    m_events.methodCall("acceptDevice");
    auto target = friendWithProfileHashname(profileHashname);
    auto claim = m_unprovenClaims.find(deviceHashname);
    // Only a claim that the device itself made for exactly this profile can be accepted, and only
    // into a stored friend.
    if (!target || !target->isStored() || claim == m_unprovenClaims.end() || claim->second != profileHashname) {
        return false;
    }
    auto device = moveDevice(deviceHashname, *target);
    // moveDevice clears the claim only when it takes the device from another record, so it is
    // cleared here for the other path too.
    m_unprovenClaims.erase(deviceHashname);
    if (!device) {
        return false;
    }
    target->save();
    target->changed("devices");
    // The handshake runs again under the friend it now belongs to.
    device->setOffline();
    // connect returns early while an open is pending or a channel has been heard from, so
    // setOffline has to come first.
    device->connect();
    return true;
}

// Gives the owner a device that is free or held by a stranger. Devices that are ours or belong to
// another friend, in memory or in the database, are not taken. True means that the device is newly
// attached; one the owner already has gives false.
bool ZLFriendsController::claimListedDevice(ZLFriend& owner, const std::string& deviceHashname)
{
    if (isMyDevice(deviceHashname) || otherOwnerOfDevice(deviceHashname, owner.profileHashname())) {
        return false;
    }
    if (auto holder = ownerOfDevice(deviceHashname)) {
        if (holder.get() == &owner) {
            return false;
        }
        if (holder->isStored() || holder == m_self) {
            return false;
        }
    }
    auto device = moveDevice(deviceHashname, owner);
    if (!device) {
        return false;
    }
    // The device is attached in any case, but dialled only while we are online and the friendship
    // stands or has been requested by us.
    if (m_myStatus != ZLPresence::Offline
        && (owner.state() == ZLFriend::State::Friends || owner.state() == ZLFriend::State::Requested)) {
        device->connect();
    }
    return true;
}

// Lookups ------------------------------------------------------------------------------

void ZLFriendsController::lookupDevice(const std::shared_ptr<THIdentity>& identity, LookupCompletion completion)
{
    // Answers with the friend once its handshake is done and its profile known, or with null after
    // the timeout. Unusable identities and our own devices get null through the scheduler, so the
    // completion does not run inside this call.
    m_events.methodCall("lookupDevice");
    auto owner = friendWithDeviceIdentity(identity);
    std::weak_ptr<bool> alive = m_alive;
    if (!owner || owner == m_self) {
        m_app.node().scheduler().post([completion = std::move(completion), alive] {
            if (!alive.expired() && completion) {
                completion(nullptr);
            }
        });
        return;
    }
    const std::uint64_t id = m_nextLookup++;
    Lookup lookup;
    lookup.device = identity->hashname();
    lookup.completion = std::move(completion);
    lookup.id = id;
    // The timer keeps the id and not a position, since m_lookups changes while lookups finish.
    lookup.timer = m_app.node().scheduler().startTimer(kLookupTimeoutMillis, [this, alive, id] {
        if (!alive.expired()) {
            finishLookup(id, nullptr);
        }
    });
    // Listed before the fetch or the dial begins, so that an answer arriving during those calls
    // finds the lookup.
    m_lookups.push_back(std::move(lookup));
    auto device = owner->deviceForIdentity(identity->hashname());
    if (device && device->handshakeDone() && owner->hasProfileData()) {
        // Everything is known already, but the answer is still posted so that the caller is not
        // called back from within its own call. If the friend is gone by then, the weak pointer
        // gives null.
        m_app.node().scheduler().post([this, alive, id, weak = std::weak_ptr<ZLFriend>(owner)] {
            if (!alive.expired()) {
                finishLookup(id, weak.lock());
            }
        });
    } else if (device && device->handshakeDone()) {
        // The handshake is done and only the profile is missing; its arrival completes the lookup
        // through profileReceived.
        owner->fetchProfile(identity);
    } else if (device) {
        device->connect();
    }
}

void ZLFriendsController::finishLookup(std::uint64_t id, const std::shared_ptr<ZLFriend>& found)
{
    // A timer and an answer may both try to finish the same lookup. The first removes it, and the
    // second finds no such id and does nothing.
    auto it = std::find_if(m_lookups.begin(), m_lookups.end(), [id](const Lookup& l) { return l.id == id; });
    if (it == m_lookups.end()) {
        return;
    }
    // Moved out and erased before the completion runs, because the completion may start another
    // lookup and change m_lookups.
    Lookup lookup = std::move(*it);
    m_lookups.erase(it);
    if (lookup.timer != THNoTimer) {
        m_app.node().scheduler().cancelTimer(lookup.timer);
    }
    if (lookup.completion) {
        lookup.completion(found);
    }
}

void ZLFriendsController::completeLookups(ZLFriend& friendRecord)
{
    // The ids are gathered first, since finishLookup erases entries and would invalidate the
    // iterators of this loop.
    std::vector<std::uint64_t> done;
    for (const auto& lookup : m_lookups) {
        if (friendRecord.hasDeviceIdentity(lookup.device)) {
            done.push_back(lookup.id);
        }
    }
    auto record = friendRecord.shared_from_this();
    for (auto id : done) {
        finishLookup(id, record);
    }
}

void ZLFriendsController::profileReceived(ZLFriend& friendRecord)
{
    completeLookups(friendRecord);
}

void ZLFriendsController::deviceOnlineFor(ZLFriend& friendRecord, ZLFriendDevice&)
{
    // Without profile data the lookups go on waiting for profileReceived. Our own record is left
    // out because lookupDevice answers null for it at once and lists nothing.
    if (friendRecord.hasProfileData() && &friendRecord != m_self.get()) {
        completeLookups(friendRecord);
    }
}

// Notifications ---------------------------------------------------------------------------

void ZLFriendsController::friendChanged(ZLFriend& friendRecord, std::string_view change)
{
    // Changes to strangers are not announced, so observers hear only of stored friends.
    if (!friendRecord.isStored()) {
        return;
    }
    const void* object = &friendRecord;
    ZLNotificationCenter& center = m_app.notificationCenter();
    // The general notification goes out first, whatever the change, and one for the specific kind
    // may follow. An "alias" change also posts the roster update, "state" posts two more, and
    // "devices" posts nothing further.
    center.post(std::string(kFriendChangedNotification), object, "ZLFriend",
        { { "profileHashname", friendRecord.profileHashname() }, { "change", std::string(change) } });
    if (change == "state") {
        center.post(std::string(kFriendshipUpdateNotification), object, "ZLFriend");
        center.post(std::string(kRosterUpdatedNotification), object, "ZLFriend");
    } else if (change == "presence" || change == "alias" || change == "groups") {
        center.post(std::string(kRosterUpdatedNotification), object, "ZLFriend");
    } else if (change == "profile") {
        center.post(std::string(kProfileDataNotification), object, "ZLFriend");
    } else if (change == "picture") {
        center.post(std::string(kProfileThumbnailNotification), object, "ZLFriend");
    }
}

void ZLFriendsController::friendRequested(ZLFriend& friendRecord)
{
    m_app.notificationCenter().post(std::string(kFriendRequestNotification), &friendRecord, "ZLFriend",
        { { "profileHashname", friendRecord.profileHashname() } });
}

// Presence ----------------------------------------------------------------------------------

void ZLFriendsController::myStatusChanged(ZLPresence status)
{
    m_events.methodCall("myStatusChanged:");
    m_myStatus = status;
    // Works on a copy, so a friend's reaction may change m_friends without breaking the loop.
    for (const auto& record : std::vector(m_friends)) {
        record->myStatusChanged(status);
    }
    // Our own linked devices keep in touch while we are online.
    if (status != ZLPresence::Offline && !linkedDevices().empty()) {
        // Reached only when the keychain lists other devices, so the self record is not built for
        // nothing. Devices already online are not dialled again.
        for (const auto& device : std::vector(selfRecord()->devices())) {
            if (!device->online()) {
                device->connect();
            }
        }
    }
}

void ZLFriendsController::myProfileUpdated()
{
    // A copy for the same reason as in myStatusChanged.
    for (const auto& record : std::vector(m_friends)) {
        record->myProfileUpdated();
    }
}

// Channels -------------------------------------------------------------------------------------

void ZLFriendsController::registerChannelHandler(const std::string& type, ChannelHandler handler)
{
    // A later handler for the same type replaces the earlier one. "zolan" channels go to the
    // records directly and do not look here.
    m_handlers[type] = std::move(handler);
}

void ZLFriendsController::clearChannelHandlers()
{
    m_handlers.clear();
}

// An unreliable channel is refused before a record is looked up, so it creates no stranger. Each
// path returns true, because a "zolan" channel is settled here either way.
bool ZLFriendsController::routeZolan(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    auto peer = channel->toIdentity();
    auto owner = channel->isReliable() ? friendWithDeviceIdentity(peer) : nullptr;
    if (!owner) {
        refuseChannel(channel);
        return true;
    }
    owner->incomingZolanChannel(channel, firstPacket);
    // A channel that has no delegate afterwards was taken by nobody, and would otherwise stay open
    // with no one listening.
    if (!channel->delegate()) {
        refuseChannel(channel);
    }
    return true;
}

// False means only that no handler exists for the type, and leaves the refusal to the caller. True
// means the channel is settled, which includes channels refused here.
bool ZLFriendsController::takeChannel(
    const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket)
{
    static constexpr std::string_view method = "channelReady:type:firstPacket:";
    if (!channel) {
        return true;
    }
    // Someone already listens on this channel, so it is neither routed nor announced again.
    if (channel->delegate()) {
        m_events.debug(method, "channel with channelID {} already has a delegate", channel->channelId());
        return true;
    }
    std::string type = channel->type();
    // A channel that has no type yet takes it from its first packet, and keeps it for later checks
    // that go by type, such as the search in setOffline.
    if (type.empty()) {
        if (auto fromPacket = THChannel::headerString(firstPacket.json(), "type")) {
            type = *fromPacket;
            channel->setType(type);
        }
    }
    m_events.debug(method, "channel ready with channelID: {}", channel->channelId());
    auto peer = channel->toIdentity();
    if (type == "zolan") {
        routeZolan(channel, firstPacket);
    } else if (type == "chat") {
        // ownerOfDevice only searches, so a chat from an unknown device creates no stranger. A
        // declined friend is refused before the handler is considered.
        auto owner = peer ? ownerOfDevice(peer->hashname()) : nullptr;
        auto handler = m_handlers.find(type);
        if (owner && owner->state() == ZLFriend::State::Declined) {
            refuseChannel(channel, "blocked");
        } else if (handler == m_handlers.end()) {
            // No chat registry: the caller's (as the switch delegate, refused).
            return false;
        } else {
            // Copied for the same reason as below: the handler may change m_handlers while it
            // runs.
            ChannelHandler take = handler->second;
            take(channel, kind, firstPacket);
        }
    } else {
        auto handler = m_handlers.find(type);
        if (handler == m_handlers.end()) {
            return false;
        }
        // A copy: the handler may register or clear handlers.
        ChannelHandler take = handler->second;
        take(channel, kind, firstPacket);
    }
    m_app.notificationCenter().post(
        std::string(kChannelReadyNotification), this, m_events.className(), { { "type", type } });
    return true;
}

void ZLFriendsController::channelReadyTypeFirstPacket(
    const std::shared_ptr<THChannel>& channel, THChannelKind type, const THPacket& firstPacket)
{
    if (takeChannel(channel, type, firstPacket)) {
        return;
    }
    // The type is the peer's text: give its size, not its content.
    m_events.info("channelReady:type:firstPacket:", "refusing channel {} of an unhandled type ({} bytes)",
        channel->channelId(), channel->type().size());
    refuseChannel(channel);
}

// Sends the peer an error for the channel id, then marks the channel errored and takes it out of
// the peer's table. A null channel or one without a peer is left as it is.
void ZLFriendsController::refuseChannel(const std::shared_ptr<THChannel>& channel, std::string_view error)
{
    auto peer = channel ? channel->toIdentity() : nullptr;
    if (!peer) {
        return;
    }
    THPacket answer(nlohmann::json { { "err", std::string(error) }, { "c", channel->channelId() } });
    peer->sendPacket(answer);
    channel->setState(THChannelState::Errored);
    auto& table = peer->channels();
    // The entry goes only if it is this very channel, since the id may by now belong to another.
    if (auto it = table.find(channel->channelId()); it != table.end() && it->second == channel) {
        table.erase(it);
    }
}

void ZLFriendsController::thSwitchStatus(THSwitch&, THSwitchStatus status)
{
    static constexpr std::string_view method = "thSwitch:status:";
    m_events.methodCall(method);
    m_events.info(method, "switch status is now {}", static_cast<int>(status));
    // Only the change to online resets the retries, and only for stored friends; the notification
    // below goes out for every status.
    if (status == THSwitchStatus::Online) {
        for (const auto& record : m_friends) {
            record->resetRetry();
        }
    }
    m_app.notificationCenter().post(std::string(kSwitchStatusNotification), this, m_events.className(),
        { { std::string(kStatusKey), static_cast<int>(status) } });
}

void ZLFriendsController::openedLine(const std::shared_ptr<THLine>& line)
{
    static constexpr std::string_view method = "openedLine:";
    m_events.methodCall(method);
    if (!line || !line->toIdentity()) {
        return;
    }
    // A line alone makes no friend: relays, seeds and strangers pass by.
    const std::string hashname = line->toIdentity()->hashname();
    m_events.debug(method, "line opened to hashname {}", hashname);
    m_app.notificationCenter().post(
        std::string(kOpenedLineNotification), this, m_events.className(), { { "hashname", hashname } });
}

std::optional<THBytes> ZLFriendsController::storedThumbnail(const std::string& deviceHashname)
{
    auto owner = ownerOfDevice(deviceHashname);
    // Strangers, unknown devices and friends without a picture all give no value, so a caller gets
    // either real bytes or nothing.
    if (!owner || !owner->isStored() || owner->thumbnail().empty()) {
        return std::nullopt;
    }
    return owner->thumbnail();
}

// Lists --------------------------------------------------------------------------------------

bool ZLFriendsController::displayOrder(const ZLFriend& a, const ZLFriend& b)
{
    // Orders by the number of the status, except that zero goes last, and equal statuses by name
    // without regard to case. Statuses 2, 0, 1 come out as 1, 2, 0, and "anna" comes before "Bob".
    // Equal entries give false both ways, as the sort requires.
    const int sa = static_cast<int>(a.status());
    const int sb = static_cast<int>(b.status());
    if (sa == sb) {
        return lowered(a.displayName()) < lowered(b.displayName());
    }
    if (sa == 0) {
        return false;
    }
    if (sb == 0) {
        return true;
    }
    return sa < sb;
}

std::vector<std::shared_ptr<ZLFriend>> ZLFriendsController::allFriends() const
{
    // Sorts a copy, so m_friends keeps its own order. Strangers are not included.
    auto list = m_friends;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return displayOrder(*a, *b); });
    return list;
}

std::vector<std::shared_ptr<ZLFriend>> ZLFriendsController::onlineFriends() const
{
    std::vector<std::shared_ptr<ZLFriend>> list;
    // Filters the sorted list, so the result is already in display order.
    for (const auto& record : allFriends()) {
        if (record->status() != ZLPresence::Offline && record->status() != ZLPresence::Unavailable) {
            list.push_back(record);
        }
    }
    return list;
}

// In the order of m_friends and not sorted for display, unlike the other lists.
std::vector<std::shared_ptr<ZLFriend>> ZLFriendsController::pendingFriends() const
{
    std::vector<std::shared_ptr<ZLFriend>> list;
    for (const auto& record : m_friends) {
        if (record->state() == ZLFriend::State::RequestedByFriend) {
            list.push_back(record);
        }
    }
    return list;
}

bool ZLFriendsController::isShown(const ZLFriend& f, bool showOffline) const
{
    return showOffline || f.status() != ZLPresence::Offline;
}

std::vector<std::shared_ptr<ZLFriend>> ZLFriendsController::friendsInRosterGroup(const std::string& group) const
{
    // Offline friends are hidden unless the setting is exactly "NO"; a missing setting counts as
    // "YES".
    const bool showOffline = setting("hideOffline", "YES") == "NO";
    std::vector<std::shared_ptr<ZLFriend>> list;
    for (const auto& record : allFriends()) {
        const auto state = record->state();
        // A friend we have asked is listed even while offline, whatever the setting says; an
        // accepted one follows the setting. Other states, such as a request still waiting for our
        // answer, do not appear.
        if ((state == ZLFriend::State::Requested || state == ZLFriend::State::Friends) && record->hasGroup(group)
            && (isShown(*record, showOffline) || state == ZLFriend::State::Requested)) {
            list.push_back(record);
        }
    }
    return list;
}

std::vector<std::string> ZLFriendsController::rosterGroups() const
{
    const bool showOffline = setting("hideOffline", "YES") == "NO";
    // A set, since several friends may share a group and its name should come up once.
    std::set<std::string> names;
    for (const auto& record : m_friends) {
        const auto state = record->state();
        if ((state == ZLFriend::State::Requested || state == ZLFriend::State::Friends)
            && isShown(*record, showOffline)) {
            names.insert(record->groups().begin(), record->groups().end());
        }
    }
    std::vector<std::pair<std::string, std::shared_ptr<ZLFriend>>> groups;
    for (const auto& name : names) {
        auto members = friendsInRosterGroup(name);
        // friendsInRosterGroup returns its members in display order, so the front one ranks
        // highest and stands for the whole group in the sort below.
        groups.emplace_back(name, members.empty() ? nullptr : members.front());
    }
    // Groups with a first member precede those without. Otherwise the statuses of the first
    // members decide, and equal ones fall back to the group's name. With first members of status 1
    // in "Work" and 2 in "family", "Work" leads; with equal statuses "family" does.
    std::stable_sort(groups.begin(), groups.end(), [](const auto& g, const auto& h) {
        if (!g.second || !h.second) {
            return g.second && !h.second;
        }
        if (g.second->status() == h.second->status()) {
            return lowered(g.first) < lowered(h.first);
        }
        return displayOrder(*g.second, *h.second);
    });
    std::vector<std::string> result;
    for (const auto& [name, first] : groups) {
        result.push_back(name);
    }
    return result;
}
