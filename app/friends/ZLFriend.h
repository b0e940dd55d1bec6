#pragma once

#include "ZLFriendDeviceDelegate.h"
#include "ZLPresence.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "runtime/THBytes.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class THChannel;
class THIdentity;
class THPacket;
class ZLFriendDevice;
class ZLFriendsController;
class ZLTHTPRequest;

// One contact: a person known by a profile hashname, with a profile (names
// and picture), a friendship state, a presence, roster groups and the
// person's devices. Runs the friendship handshake, sends the user's presence
// and profile-change notices to the devices, and fetches the profile
// ("/profile", then the picture, then the public key when none is known).
//
// A record is "stored" once a friendship action touched it (or it was
// loaded): only stored records are written to app.db. The others are
// strangers the directory keeps in memory only, least recently used first
// to go.
//
// Ownership: the directory holds its friends; a friend holds its devices
// and its THTP requests; devices and requests refer back weakly. All calls
// come on the loop thread.
class ZLFriend : public ZLFriendDeviceDelegate,
                 public ZLTHTPRequestDelegate,
                 public std::enable_shared_from_this<ZLFriend>
{
public:
    enum class State : int
    {
        Unknown = 0,
        Negotiated = 1,
        ProfileReceived = 2,
        Requested = 3,
        RequestedByFriend = 4,
        Friends = 5,
        Rejected = 6,
        Declined = 7,
    };

    static constexpr std::int64_t kRetryFirstMillis = 5000;
    static constexpr std::int64_t kRetryMaxMillis = 300000;
    // A declined person's new request asks the user again at most this often.
    static constexpr std::int64_t kRequestAgainSeconds = 24 * 60 * 60;
    // More devices than this in a "/profile" answer are not taken.
    static constexpr std::size_t kMaxListedDevices = 16;
    // A picture larger than this is not decoded at all.
    static constexpr std::size_t kMaxPictureBytes = 1024 * 1024;
    static constexpr std::string_view kDefaultGroup = "Friends";

    static std::shared_ptr<ZLFriend> make(ZLFriendsController& directory);
    // The stored record of `profileHashname` with its devices, or a new
    // in-memory one with that hashname when none is stored.
    static std::shared_ptr<ZLFriend> load(ZLFriendsController& directory, const std::string& profileHashname);
    ~ZLFriend() override;

    ZLFriend(const ZLFriend&) = delete;
    ZLFriend& operator=(const ZLFriend&) = delete;

    // Record --------------------------------------------------------------
    const std::string& profileHashname() const { return m_profileHashname; }
    // Only a 64-hex hashname is taken.
    bool setProfileHashname(const std::string& hashname);
    // The profile hashname in groups of four hex digits separated by spaces,
    // for comparing out of band.
    std::string fingerprint() const;
    static std::string fingerprintOf(const std::string& hashname);

    State state() const { return m_state; }
    int stateValue() const { return static_cast<int>(m_state); }
    ZLPresence status() const { return m_status; }
    const nlohmann::json& profileData() const { return m_profileData; }
    bool hasProfileData() const { return m_profileData.is_object() && !m_profileData.empty(); }
    std::string profileText(const char* key) const;
    const THBytes& thumbnail() const { return m_thumbnail; }
    const THBytes& profilePublicKey() const { return m_profilePublicKey; }
    std::int64_t lastModified() const { return m_lastModified; }
    const std::vector<std::string>& groups() const { return m_groups; }
    bool hasGroup(const std::string& group) const;
    // The user edits the friend's roster groups: names are trimmed, empty
    // ones dropped, each kept once in the given order. False (and nothing
    // changed) when no name is left: a friend is always in some group.
    bool setGroups(const std::vector<std::string>& groups);
    std::optional<std::string> alias() const;
    void setAlias(const std::string& alias);
    // The alias, else the names as the "names" setting asks, else the
    // nickname, else "Unresolved".
    std::string displayName() const;
    static std::string displayNameFor(
        const nlohmann::json& profile, const std::optional<std::string>& alias, const std::string& namesSetting);

    // Written to app.db; strangers are not.
    bool isStored() const { return m_stored; }
    // Writes the record, keeping what the stored row knows and this one
    // does not. Nothing without a valid profile hashname.
    bool save();
    // The "/profile" document the friend's devices would serve.
    nlohmann::json sharedProfile() const;

    // Devices ---------------------------------------------------------------
    const std::vector<std::shared_ptr<ZLFriendDevice>>& devices() const { return m_devices; }
    bool hasDeviceIdentity(const std::string& hashname) const;
    std::shared_ptr<ZLFriendDevice> deviceForIdentity(const std::string& hashname) const;
    // Adds (and for a stored friend records) the device; false when it is
    // already there.
    bool addDeviceIdentity(const std::shared_ptr<THIdentity>& identity);
    // Adopts a device object as it is (a device moving between records).
    void adoptDevice(std::shared_ptr<ZLFriendDevice> device);
    // Takes the device off this record without closing its channels.
    std::shared_ptr<ZLFriendDevice> releaseDevice(const std::string& hashname);
    void removeDeviceIdentity(const std::string& hashname);
    std::vector<std::string> deviceHashnames() const;
    bool anyDeviceOnline() const;
    // Connects every device (states 0, 3, 4 and 5).
    void establishConnections();
    void broadcastPacket(const ZLPacket& packet);
    // Closes every device's channels (the record goes away).
    void closeAllChannels();

    // Friendship --------------------------------------------------------------
    void requestFriendship();
    void acceptFriendshipRequest();
    void declineFriendshipRequest();
    // The user removes the friend: declined (7), kept so it stays out.
    void remove();
    void sendMyStatus();
    void myStatusChanged(ZLPresence myStatus);
    void myProfileUpdated();
    void updateStatus(ZLPresence status);
    // Restarts the offline retry at its first delay (a sign of life, our
    // presence changed, the switch came online).
    void resetRetry();
    std::int64_t nextRetryDelayMillis() const { return m_retryDelay; }

    // Profile fetch ----------------------------------------------------------
    void fetchProfile(const std::shared_ptr<THIdentity>& from);
    // Test and fuzz entry: a THTP answer as if from `device`.
    void handleTHTPResponse(const std::string& device, const ZLPacket& packet);

    // Channels ----------------------------------------------------------------
    void incomingZolanChannel(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);

    // ZLFriendDeviceDelegate
    void deviceReceivedPacket(ZLFriendDevice& device, const ZLPacket& packet) override;
    void deviceOnline(ZLFriendDevice& device) override;
    void deviceOffline(ZLFriendDevice& device) override;
    void deviceSignOfLife(ZLFriendDevice& device) override;
    bool deviceOpened(ZLFriendDevice& device, const ZLPacket& opened) override;
    ZLPacket openedReply(ZLFriendDevice& device) override;

    // ZLTHTPRequestDelegate
    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override;

private:
    friend class ZLFriendsController;
    explicit ZLFriend(ZLFriendsController& directory);

    void setState(State state);
    void touch();
    void friendRequestReceived();
    void friendshipRequestedByHandshake();
    void profileFromAnswer(const std::string& device, const ZLPacket& packet, ZLTHTPRequest* request);
    void pictureFromAnswer(const ZLPacket& packet);
    void publicKeyFromAnswer(const ZLPacket& packet);
    void adoptListedDevices(const std::string& answering, const nlohmann::json& listed);
    void scheduleRetry();
    void cancelRetry();
    void changed(std::string_view what);
    void loadRow();

    ZLFriendsController& m_directory;
    ZLEventSource m_events;
    std::string m_profileHashname;
    THBytes m_profilePublicKey;
    std::vector<std::shared_ptr<ZLFriendDevice>> m_devices;
    std::vector<std::shared_ptr<ZLTHTPRequest>> m_thtpRequests;
    nlohmann::json m_profileData;
    nlohmann::json m_metaData = nlohmann::json::object();
    THBytes m_thumbnail;
    std::int64_t m_lastModified = 0;
    std::vector<std::string> m_groups { std::string(kDefaultGroup) };
    State m_state = State::Unknown;
    ZLPresence m_status = ZLPresence::Offline;
    bool m_stored = false;
    std::int64_t m_retryDelay = kRetryFirstMillis;
    THTimerId m_retryTimer = THNoTimer;
};
