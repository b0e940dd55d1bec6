#pragma once

#include "THSwitchDelegate.h"
#include "ZLPresence.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLThumbnailLookup.h"
#include "runtime/THBytes.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class THChannel;
class THIdentity;
class THPacket;
class THSwitch;
class ZLAppContext;
class ZLDatabase;
class ZLDatabaseController;
class ZLFriend;
class ZLFriendDevice;
class ZLKeychainController;
class ZLPacket;
class ZLReassemblyBudget;
class ZLTHTPServer;

// The friends directory and the switch's delegate on the application side.
//
// It loads every stored friend, finds the friend that owns any device the
// node talks to (strangers, records no friendship action touched, live in
// memory only, at most kMaxStrangers, least recently used evicted), routes
// inbound channels ("zolan" to the device's friend, "thtp" and "chat" to
// their registered handlers, others to the caller), decides who a device
// belongs to, and answers the roster lists in display order.
//
// Who a device belongs to. A device names a profile in its "opened". It
// joins a stored friend only when that is proven: a device already attached
// to the friend lists it in its "/profile", or the "opened" carries a valid
// profile signature. An unproven claim is reported (kFriendDeviceNotification)
// and joins only through acceptDevice(). A claim of our own profile is
// refused unless signed: then it is a linked device of ours and is added to
// the keychain's device list.
//
// Notifications (object: this directory unless said otherwise):
//   kFriendChangedNotification   object the ZLFriend; a stored friend's
//       state, presence, profile, picture or devices changed; user info
//       "profileHashname" (std::string), "change" (std::string: "state",
//       "presence", "profile", "picture", "devices", "alias", "groups").
//   kFriendRequestNotification   object the ZLFriend; a friend request
//       arrived and waits for the user; "profileHashname".
//   kFriendDeviceNotification    an unproven device claim: "profileHashname",
//       "device" (std::string), "proven" (bool, false).
//   kSwitchStatusNotification    every switch status change; "status" (int).
//   kOpenedLineNotification      "hashname" (std::string).
//   kChannelReadyNotification    "type" (std::string).
// Observed: kStatusChangedNotification ("statusChanged", the user's own
// presence, "status" int) from the application controller.
//
// Everything runs on the loop thread.
class ZLFriendsController : public THSwitchDelegate,
                            public ZLThumbnailLookup,
                            public std::enable_shared_from_this<ZLFriendsController>
{
public:
    static constexpr std::string_view kSwitchStatusNotification = "switchStatus";
    static constexpr std::string_view kStatusKey = "status";
    static constexpr std::string_view kOpenedLineNotification = "openedLine";
    static constexpr std::string_view kChannelReadyNotification = "channelReady";
    static constexpr std::string_view kStatusChangedNotification = "statusChanged";
    static constexpr std::string_view kFriendChangedNotification = "friendChanged";
    static constexpr std::string_view kFriendRequestNotification = "friendRequest";
    static constexpr std::string_view kFriendDeviceNotification = "friendDevice";
    // The names the roster windows listen to.
    static constexpr std::string_view kFriendshipUpdateNotification = "friendshipUpdate";
    static constexpr std::string_view kRosterUpdatedNotification = "rosterUpdated";
    static constexpr std::string_view kProfileDataNotification = "friendProfileDatareceived";
    static constexpr std::string_view kProfileThumbnailNotification = "friendProfileThumbnailreceived";

    static constexpr std::size_t kMaxStrangers = 1024;
    static constexpr std::int64_t kLookupTimeoutMillis = 5000;

    struct Services
    {
        // Null: nothing is stored, settings are the defaults (fuzzing).
        ZLDatabaseController* database = nullptr;
        // Null: no profile signature is made or checked for our profile.
        ZLKeychainController* keychain = nullptr;
        // Null: no profile is fetched.
        ZLTHTPServer* thtpServer = nullptr;
        // Used without a database.
        std::string profileHashname;
        std::string deviceHashname;
    };

    using ChannelHandler
        = std::function<void(const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& first)>;
    using LookupCompletion = std::function<void(const std::shared_ptr<ZLFriend>& found)>;

    ZLFriendsController(ZLAppContext& app, Services services);
    ~ZLFriendsController() override;

    ZLFriendsController(const ZLFriendsController&) = delete;
    ZLFriendsController& operator=(const ZLFriendsController&) = delete;

    // Loads every stored friend (not our own record). Called once, after
    // the databases are ready.
    void loadFriends();

    // Channels ------------------------------------------------------------------
    void registerChannelHandler(const std::string& type, ChannelHandler handler);
    void clearChannelHandlers();
    // True when the channel is taken care of ("zolan", "thtp", "chat", a
    // registered type, or one that already had a delegate). False leaves it
    // to the caller.
    bool takeChannel(const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket);
    static void refuseChannel(
        const std::shared_ptr<THChannel>& channel, std::string_view error = "Unknown channel type.");

    // Friends -------------------------------------------------------------------
    // The friend owning the device; a new stranger for an unknown device;
    // nothing for a seed or for one of our own devices.
    std::shared_ptr<ZLFriend> friendWithDeviceIdentity(const std::shared_ptr<THIdentity>& identity);
    std::shared_ptr<ZLFriend> friendWithProfileHashname(const std::string& profileHashname) const;
    // Reaches the device (through the seeds or on its known paths),
    // completes the handshake and fetches its profile; completes with the
    // friend, or with nothing after kLookupTimeoutMillis.
    void lookupDevice(const std::shared_ptr<THIdentity>& identity, LookupCompletion completion);
    // The user takes a device claiming a stored friend's profile into that
    // friend. False when there is no such claim or friend.
    bool acceptDevice(const std::string& profileHashname, const std::string& deviceHashname);
    // Claims waiting for acceptDevice: device hashname -> profile hashname.
    const std::map<std::string, std::string>& unprovenClaims() const { return m_unprovenClaims; }
    // Our own devices found linked (signed "opened"), besides this one.
    std::vector<std::string> linkedDevices() const;

    // Stored friends and strangers, in order of loading or creation.
    std::vector<std::shared_ptr<ZLFriend>> friends() const;
    std::size_t strangerCount() const { return m_strangers.size(); }

    // Lists in display order: equal presence by display name (case
    // insensitive), offline last, otherwise the smaller presence first.
    std::vector<std::shared_ptr<ZLFriend>> allFriends() const;
    std::vector<std::shared_ptr<ZLFriend>> onlineFriends() const;
    // State 4, in list order.
    std::vector<std::shared_ptr<ZLFriend>> pendingFriends() const;
    std::vector<std::string> rosterGroups() const;
    std::vector<std::shared_ptr<ZLFriend>> friendsInRosterGroup(const std::string& group) const;
    static bool displayOrder(const ZLFriend& a, const ZLFriend& b);

    // Presence ------------------------------------------------------------------
    ZLPresence myStatus() const { return m_myStatus; }
    // What the application controller posts as "statusChanged" reaches here.
    void myStatusChanged(ZLPresence status);
    void myProfileUpdated();

    // What friends and devices use ------------------------------------------------
    ZLAppContext& app() { return m_app; }
    THSwitch* thSwitch();
    ZLTHTPServer* thtpServer() { return m_services.thtpServer; }
    ZLReassemblyBudget* reassemblyBudget();
    ZLDatabase* appDatabase();
    ZLKeychainController* keychain() { return m_services.keychain; }
    const std::string& myProfileHashname() const;
    const std::string& myDeviceHashname() const;
    std::int64_t myLastModified() const;
    std::string setting(const std::string& key, const std::string& fallback) const;
    // Our devices: this one and the keychain's list.
    bool isMyDevice(const std::string& hashname) const;
    // The stored profile (other than `except`) that owns the device.
    std::optional<std::string> otherOwnerOfDevice(const std::string& device, const std::string& except) const;
    // The profile signature of an inner packet; nothing without the key.
    std::optional<std::string> signAsProfile(THByteView innerPacket) const;
    // Whether a signed "opened" proves `profileHashname` for `device`.
    bool signatureProves(const ZLPacket& opened, const std::string& profileHashname, const std::string& device,
        const THBytes& profilePublicKey) const;

    // Called by friends.
    void friendTouched(ZLFriend& friendRecord);
    void friendChanged(ZLFriend& friendRecord, std::string_view change);
    void friendRequested(ZLFriend& friendRecord);
    void profileReceived(ZLFriend& friendRecord);
    void deviceOnlineFor(ZLFriend& friendRecord, ZLFriendDevice& device);
    // The handshake named `profileHashname` for a device of `claimant`.
    // Nothing: carry on with `claimant` (now holding that hashname). Else
    // the final answer: false when refused or reported as unproven; the
    // answer of the friend the device was moved to.
    std::optional<bool> resolveClaim(
        ZLFriend& claimant, ZLFriendDevice& device, const std::string& profileHashname, const ZLPacket& opened);
    // A device listed by a friend's "/profile": moves it there from a
    // stranger or a claim. False when it belongs elsewhere.
    bool claimListedDevice(ZLFriend& owner, const std::string& deviceHashname);

    // ZLThumbnailLookup: the picture stored for the device's owner.
    std::optional<THBytes> storedThumbnail(const std::string& deviceHashname) override;

    // THSwitchDelegate
    void thSwitchStatus(THSwitch& thSwitch, THSwitchStatus status) override;
    void openedLine(const std::shared_ptr<THLine>& line) override;
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind type, const THPacket& firstPacket) override;

    // Shutdown: closes every device channel and forgets the handlers.
    void shutDown();

private:
    struct Lookup
    {
        std::string device;
        LookupCompletion completion;
        THTimerId timer = THNoTimer;
        std::uint64_t id = 0;
    };

    std::shared_ptr<ZLFriend> ownerOfDevice(const std::string& hashname) const;
    std::shared_ptr<ZLFriend> selfRecord();
    void addStranger(const std::shared_ptr<ZLFriend>& stranger);
    void promote(ZLFriend& friendRecord);
    void dropRecord(const std::shared_ptr<ZLFriend>& record);
    // Moves a device from whatever record holds it to `owner`.
    std::shared_ptr<ZLFriendDevice> moveDevice(const std::string& device, ZLFriend& owner);
    void completeLookups(ZLFriend& friendRecord);
    void finishLookup(std::uint64_t id, const std::shared_ptr<ZLFriend>& found);
    bool routeZolan(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);
    bool isShown(const ZLFriend& f, bool showOffline) const;

    ZLAppContext& m_app;
    Services m_services;
    ZLEventSource m_events;
    std::map<std::string, ChannelHandler, std::less<>> m_handlers;
    // Stored friends in order of loading or creation.
    std::vector<std::shared_ptr<ZLFriend>> m_friends;
    // Strangers, most recently used first.
    std::list<std::shared_ptr<ZLFriend>> m_strangers;
    // Our own linked devices (never a friend).
    std::shared_ptr<ZLFriend> m_self;
    std::map<std::string, std::string> m_unprovenClaims;
    std::vector<Lookup> m_lookups;
    std::uint64_t m_nextLookup = 1;
    ZLPresence m_myStatus = ZLPresence::Offline;
    std::uint64_t m_statusObserver = 0;
    std::shared_ptr<bool> m_alive;
};
