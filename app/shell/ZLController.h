#pragma once

#include "ZLLocalDiscovery.h"
#include "ZLPresenceControl.h"
#include "events/ZLEventSource.h"
#include "friends/ZLPresence.h"
#include "protocol/ZLPreviewImageStore.h"
#include "runtime/THScheduler.h"
#include "storage/ZLDatabaseController.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class THIdentity;
class THIPv4Transport;
class THNodeContext;
class THSwitch;
class THSwitchDelegate;
class ZLAppContext;
class ZLChatController;
class ZLFriendsController;
class ZLKeyPairGenerator;
class ZLKeychainController;
class ZLLocalDiscoveryContact;
class ZLPrompt;
class ZLSeedGroupChooser;
class ZLStoredProfileSource;
class ZLTHTPServer;
class ZLTHTPURLResolver;

// The application without windows: brings the databases, the friends
// directory, the chat registry and the telehash switch up in order, keeps
// lines to the seeds of the chosen group, and takes it all down again.
//
// One per application context (and so per node context); everything runs on
// the loop thread of that context's runtime.
class ZLController : public ZLPresenceControl
{
public:
    // Seeds are contacted at start, this often after, and whenever the
    // switch reports that it is offline.
    static constexpr std::int64_t kSeedIntervalMillis = 300 * 1000;
    // The user counts as online this long after the switch went online.
    static constexpr std::int64_t kOnlineDelayMillis = 1000;

    // Makes the (not yet started) IPv4 transport; the switch starts it.
    using TransportFactory = std::function<std::shared_ptr<THIPv4Transport>(
        THNodeContext& context, std::uint32_t bindAddress, std::uint16_t port)>;

    struct Options
    {
        // The installed seeds folder and the account go here; the data
        // folder's own "seeds" folder is added to the seed folders.
        ZLDatabaseController::Options database;
        // A group chosen from outside (zolan-node --seed-group): it must be
        // installed, and is stored as the "peerGroup" setting.
        std::optional<std::string> seedGroup;
        // Ask the seed group chooser even when a group is stored (zolan
        // --select-seed-group); without an answer the stored group stays.
        bool selectSeedGroup = false;
        // Replaces the "listenPort" setting for this run.
        std::optional<std::uint16_t> listenPort;
        // The address to bind, host order; 0: every interface.
        std::uint32_t bindAddress = 0;
        // When not empty, the node's own paths are exactly these addresses
        // (on the listening port) instead of the approved interfaces'.
        std::vector<std::string> ownAddresses;
        // Default: a ZLBoundIPv4Transport.
        TransportFactory transportFactory;
        // The switch's delegate; default the friends directory. One given
        // here must forward to friendsController().
        std::shared_ptr<THSwitchDelegate> switchDelegate;
    };

    // User presence, as on the wire: 0 offline, 1 online, 2 away,
    // 3 unavailable, 4 idle.
    using Presence = ZLPresence;

    ZLController(ZLAppContext& app, ZLKeychainController& keychain, ZLKeyPairGenerator& deviceKeyGenerator,
        ZLPrompt& prompt, ZLSeedGroupChooser& seedGroupChooser, Options options);
    ~ZLController() override;

    ZLController(const ZLController&) = delete;
    ZLController& operator=(const ZLController&) = delete;

    // Start-up: databases, friends directory, chat registry, seed group,
    // initTelehash. False with failureMessage() when the device cannot run
    // (databases not ready, no seed group chosen among several, the port
    // cannot be bound); nothing of the network is left running then.
    bool start();
    const std::string& failureMessage() const { return m_failureMessage; }

    // Gives the switch the device identity, one IPv4 transport and the own
    // paths, starts it, contacts the seeds and keeps doing so.
    bool initTelehash();
    // Opens lines to the seeds of the group in use and to the added seeds.
    void establishSeedConnections() override;
    // Stops contacting seeds, lets the switch's delegate and the channel
    // handlers go and tears the switch down. The node context is the
    // caller's to destroy afterwards.
    void destroyTelehash();

    // Seeds from outside the installed groups (zolan-node --seeds), contacted
    // from now on with the group's; a line to each is opened at once.
    void addSeeds(const std::vector<std::shared_ptr<THIdentity>>& seeds);
    // The seeds of the group in use and of every group an invitation link
    // brought, registered with their paths (empty before initTelehash or
    // without a group).
    std::vector<std::shared_ptr<THIdentity>> groupSeeds();
    // groupSeeds() and the added seeds: every seed this device contacts.
    std::vector<std::shared_ptr<THIdentity>> seedsInUse();

    // Null until start() made them / initTelehash ran.
    THSwitch* thSwitch() { return m_telehashRunning ? m_switch : nullptr; }
    const std::shared_ptr<THIPv4Transport>& transport() const { return m_transport; }
    ZLDatabaseController* databaseController() { return m_database.get(); }
    ZLFriendsController* friendsController() { return m_friends.get(); }
    ZLChatController* chatController() { return m_chat.get(); }
    ZLStoredProfileSource* profileSource() { return m_profileSource.get(); }
    // Answers THTP requests to this device (inbound "thtp" channels and
    // requests to ourselves); the one every ZLTHTPRequest of the application
    // is made with.
    ZLTHTPServer* thtpServer() { return m_thtpServer.get(); }
    // Loads thtp URLs (the chat view's pictures and attachments).
    ZLTHTPURLResolver* urlResolver() { return m_urlResolver.get(); }
    // Link preview pictures the URL resolver answers for this device.
    ZLPreviewImageStore& previewImages() { return m_previewImages; }
    ZLKeychainController& keychain() { return m_keychain; }

    // The data folder's "seeds" folder: the user's own seed groups.
    std::filesystem::path ownSeedsFolder() const;

    Presence currentStatus() const override { return m_currentStatus; }
    // The user chooses a presence. While the switch is not online the
    // choice is kept (the status stays offline) and applied when it comes
    // online; nothing is restarted. Posts "statusChanged" (user info
    // "status": int) when the status changes; friends send it to their
    // devices, and "offline" closes the device channels.
    void updateStatus(Presence status);
    // The presence applied when the switch comes online.
    Presence chosenStatus() const override { return m_chosenStatus; }
    bool switchOnline() const override;
    // Idle time and sleep change the status without touching the user's
    // choice: offline at once, any other only while the switch is online
    // (otherwise the choice is what comes back with it).
    void setAutomaticStatus(Presence status) override;
    // Sends "offline" to every friend's device and closes the device
    // channels; run it before destroyTelehash() when quitting (and give the
    // loop a moment to put the packets on the wire).
    void goOffline();

    // Finding friends on the local network. The platform's multicast socket
    // comes from the caller (the core does no I/O); with it, discovery runs
    // while the telehash layer does and the "discoverLocalPeers" setting is
    // "YES". Call after start().
    void enableLocalDiscovery(ZLLocalDiscovery::SocketFactory socketFactory);
    bool discoverLocalPeers();
    // Stores the setting and applies it at once: off stops announcing and
    // listening and forgets the nearby devices.
    void setDiscoverLocalPeers(bool on);
    // Null while discovery is not running.
    ZLLocalDiscovery* localDiscovery() { return m_discovery.get(); }

    // A URL handed to the application (by the desktop's URL scheme handler
    // or a second start). A zolan: invitation link goes to the invitation
    // handler when one is set (the desktop shows it to be confirmed there);
    // other URLs are only logged for now.
    void handleURL(const std::string& url);
    using InvitationHandler = std::function<void(const std::string& link)>;
    // An empty handler removes the one set.
    void setInvitationHandler(InvitationHandler handler) { m_invitationHandler = std::move(handler); }

    // The address the transport is bound to, host order; 0: every interface.
    std::uint32_t bindAddress() const { return m_options.bindAddress; }

private:
    bool fail(std::string message);
    bool chooseSeedGroup();
    std::uint16_t listenPort();
    void addOwnPaths();
    void switchStatusChanged(int status);
    void setCurrentStatus(Presence status);
    void applyLocalDiscovery();
    void stopLocalDiscovery();

    ZLAppContext& m_app;
    THNodeContext& m_node;
    ZLKeychainController& m_keychain;
    ZLKeyPairGenerator& m_deviceKeyGenerator;
    ZLPrompt& m_prompt;
    ZLSeedGroupChooser& m_seedGroupChooser;
    Options m_options;
    ZLEventSource m_events;
    std::string m_failureMessage;

    std::unique_ptr<ZLDatabaseController> m_database;
    std::shared_ptr<ZLFriendsController> m_friends;
    std::unique_ptr<ZLStoredProfileSource> m_profileSource;
    // Read by the URL resolver below, so it outlives it.
    ZLPreviewImageStore m_previewImages;
    std::unique_ptr<ZLTHTPServer> m_thtpServer;
    // Its loads hold requests made with the server: declared after it, so
    // it goes first.
    std::unique_ptr<ZLTHTPURLResolver> m_urlResolver;
    // Its sessions use the server and the friends: declared last, it goes
    // first.
    std::unique_ptr<ZLChatController> m_chat;

    THSwitch* m_switch = nullptr;
    bool m_telehashRunning = false;
    std::shared_ptr<THIPv4Transport> m_transport;
    ZLLocalDiscovery::SocketFactory m_discoverySocketFactory;
    // Uses the friends directory and the transport: stopped before either goes.
    std::unique_ptr<ZLLocalDiscoveryContact> m_discoveryContact;
    std::unique_ptr<ZLLocalDiscovery> m_discovery;
    std::vector<std::shared_ptr<THIdentity>> m_extraSeeds;
    InvitationHandler m_invitationHandler;
    THTimerId m_seedTimer = THNoTimer;
    THTimerId m_onlineTimer = THNoTimer;
    std::uint64_t m_statusObserver = 0;
    std::uint64_t m_friendObserver = 0;
    Presence m_currentStatus = Presence::Offline;
    Presence m_chosenStatus = Presence::Online;
    // Completions of line opens may outlive this object.
    std::shared_ptr<bool> m_alive;
};
