#include "ZLController.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "ZLBoundIPv4Transport.h"
#include "ZLLocalDiscoveryContact.h"
#include "ZLSeedGroupChooser.h"
#include "chat/ZLChatController.h"
#include "cipher/THCipherSet2a.h"
#include "events/ZLAppContext.h"
#include "events/ZLNotificationCenter.h"
#include "friends/ZLFriendsController.h"
#include "friends/ZLStoredProfileSource.h"
#include "protocol/ZLTHTPServer.h"
#include "protocol/ZLTHTPURLResolver.h"
#include "storage/ZLDataFolder.h"
#include "storage/ZLSeedGroupEditor.h"
#include "transport/THIPV4Path.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

std::string joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const auto& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

} // namespace

ZLController::ZLController(ZLAppContext& app, ZLKeychainController& keychain, ZLKeyPairGenerator& deviceKeyGenerator,
    ZLPrompt& prompt, ZLSeedGroupChooser& seedGroupChooser, Options options)
    : m_app(app)
    , m_node(app.node())
    , m_keychain(keychain)
    , m_deviceKeyGenerator(deviceKeyGenerator)
    , m_prompt(prompt)
    , m_seedGroupChooser(seedGroupChooser)
    , m_options(std::move(options))
    , m_events(app.notificationCenter(), "ZLController", this)
    , m_alive(std::make_shared<bool>(true))
{
    if (!m_options.transportFactory) {
        m_options.transportFactory = [](THNodeContext& context, std::uint32_t address, std::uint16_t port) {
            return std::make_shared<ZLBoundIPv4Transport>(context, address, port);
        };
    }
}

ZLController::~ZLController()
{
    destroyTelehash();
    m_alive.reset();
    // Friends hold THTP requests and reassembly queues charged to the
    // server's budget: they go before the server.
    m_urlResolver.reset();
    if (m_friends) {
        m_friends->shutDown();
        m_friends.reset();
    }
}

bool ZLController::fail(std::string message)
{
    m_events.error("applicationDidFinishLaunching:", "{}", message);
    m_failureMessage = std::move(message);
    return false;
}

bool ZLController::start()
{
    static constexpr std::string_view method = "applicationDidFinishLaunching:";
    m_events.methodCall(method);
    m_failureMessage.clear();
    m_currentStatus = Presence::Offline;

    // The data folder's own seed groups come after the installed ones, so a
    // group there can extend or override an installed one.
    ZLDatabaseController::Options databaseOptions = m_options.database;
    databaseOptions.moreSeedsFolders.push_back(ownSeedsFolder());
    m_database = std::make_unique<ZLDatabaseController>(
        m_app, m_keychain, m_deviceKeyGenerator, m_prompt, std::move(databaseOptions));
    m_database->initDatabases();
    if (!m_database->isReady()) {
        m_events.error(method, "database controller failed to initialize");
        m_failureMessage
            = m_database->failureMessage().empty() ? "The databases cannot be used." : m_database->failureMessage();
        return false;
    }

    m_profileSource = std::make_unique<ZLStoredProfileSource>(*m_database, m_keychain);
    m_thtpServer = std::make_unique<ZLTHTPServer>(m_app, *m_profileSource);
    ZLFriendsController::Services services;
    services.database = m_database.get();
    services.keychain = &m_keychain;
    services.thtpServer = m_thtpServer.get();
    m_friends = std::make_shared<ZLFriendsController>(m_app, std::move(services));
    m_friends->loadFriends();
    m_chat = std::make_unique<ZLChatController>(m_app, m_database.get(), *m_friends, *m_thtpServer);
    m_thtpServer->setChatResponder(m_chat.get());
    ZLChatController* chats = m_chat.get();
    m_friends->registerChannelHandler(
        "chat", [chats](const std::shared_ptr<THChannel>& channel, THChannelKind, const THPacket& firstPacket) {
            chats->incomingChat(channel, firstPacket);
        });
    m_friendObserver
        = m_app.notificationCenter().addObserver(std::string(ZLFriendsController::kFriendChangedNotification), nullptr,
            [chats, friends = m_friends.get()](const ZLNotification& notification) {
                const auto* change = notification.value<std::string>("change");
                const auto* profile = notification.value<std::string>("profileHashname");
                if (change && profile && *change == "presence") {
                    chats->friendPresenceChanged(friends->friendWithProfileHashname(*profile));
                }
            });
    m_urlResolver = std::make_unique<ZLTHTPURLResolver>(*m_thtpServer, *m_friends);
    m_urlResolver->setPreviewImages(&m_previewImages);
    ZLTHTPServer* server = m_thtpServer.get();
    m_friends->registerChannelHandler(
        "thtp", [server](const std::shared_ptr<THChannel>& channel, THChannelKind, const THPacket& firstPacket) {
            server->incomingRequestWithTHPacket(channel, firstPacket);
        });

    if (!chooseSeedGroup()) {
        return false;
    }
    // "checkForUpdates" stays a stored setting only: packages are updated by
    // the distribution, so the application never looks for new versions.
    if (!initTelehash()) {
        return false;
    }
    // Chats saved by the last run go on where they stopped.
    m_chat->restoreSessions();
    return true;
}

std::filesystem::path ZLController::ownSeedsFolder() const
{
    return ZLSeedGroupEditor::folderIn(m_options.database.dataBase);
}

bool ZLController::chooseSeedGroup()
{
    static constexpr std::string_view method = "applicationDidFinishLaunching:";
    ZLDatabaseController& db = *m_database;
    // Groups that came with invitation links are used beside the chosen one
    // and never offered in its place.
    const std::vector<std::string> groups = db.choosablePeerGroups();
    const std::vector<std::string> all = db.peerGroups();
    auto installed = [&all](const std::string& name) { return std::find(all.begin(), all.end(), name) != all.end(); };
    auto use = [&](const std::string& group) {
        db.setPeerGroup(group);
        db.setConfigValue(group, "peerGroup");
        m_events.info(method, "seed group {} chosen", group);
    };

    if (m_options.seedGroup) {
        if (!installed(*m_options.seedGroup)) {
            return fail(fmt::format("The seed group \"{}\" is not installed (installed: {}).", *m_options.seedGroup,
                groups.empty() ? std::string("none") : joined(groups)));
        }
        use(*m_options.seedGroup);
        return true;
    }
    const auto stored = db.peerGroup();
    if (stored && !m_options.selectSeedGroup) {
        if (!installed(*stored)) {
            m_events.warning(method, "the stored seed group {} has no seeds installed", *stored);
        }
        return true;
    }
    if (groups.empty()) {
        const auto created = m_seedGroupChooser.createSeedGroup(ownSeedsFolder());
        if (created) {
            // The new group's file is read like the installed ones.
            db.populatePeers();
            const std::vector<std::string> now = db.peerGroups();
            if (std::find(now.begin(), now.end(), *created) != now.end()) {
                use(*created);
                return true;
            }
            m_events.warning(method, "the new seed group {} holds no usable seed", *created);
        }
        m_events.info(method, "no seed group is installed; only seeds given directly are contacted");
        return true;
    }
    // A forced choice is a choice even with a single group.
    if (groups.size() == 1 && !m_options.selectSeedGroup) {
        use(groups.front());
        return true;
    }
    std::string refusal;
    auto chosen = m_seedGroupChooser.chooseSeedGroup(groups, refusal);
    if (!chosen && stored) {
        // A forced choice that was not made changes nothing.
        m_events.info(method, "no seed group chosen; keeping {}", *stored);
        return true;
    }
    if (!chosen) {
        return fail(refusal.empty()
                ? fmt::format("Several seed groups are installed ({}) and none was chosen.", joined(groups))
                : refusal);
    }
    if (!installed(*chosen)) {
        return fail(fmt::format("The chosen seed group \"{}\" is not installed.", *chosen));
    }
    use(*chosen);
    return true;
}

std::uint16_t ZLController::listenPort()
{
    if (m_options.listenPort) {
        return *m_options.listenPort;
    }
    auto text = m_database->getConfigValueForKey("listenPort");
    if (!text || text->empty()) {
        return 0;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size() || value > 65535) {
        m_events.warning("initTelehash", "the listenPort setting is not a port number; the system chooses one");
        return 0;
    }
    return static_cast<std::uint16_t>(value);
}

bool ZLController::initTelehash()
{
    static constexpr std::string_view method = "initTelehash";
    m_events.methodCall(method);
    if (m_telehashRunning) {
        return true;
    }
    if (!m_database || !m_database->isReady()) {
        return fail("The databases are not open.");
    }
    auto device = m_database->deviceIdentity();
    if (!device) {
        return fail("The device identity cannot be read from the app database.");
    }
    auto keys = THCipherSet2a::initWithPublicKey(device->publicKeyDer, device->privateKeyDer);
    if (!keys) {
        return fail("The stored device key does not load.");
    }
    auto local = std::make_shared<THIdentity>(m_node);
    local->addCipherSet(keys);
    m_switch = &m_node.defaultSwitch();
    m_switch->setIdentity(local);
    m_switch->setDelegate(m_options.switchDelegate ? m_options.switchDelegate : m_friends);
    std::weak_ptr<bool> alive = m_alive;
    m_statusObserver
        = m_app.notificationCenter().addObserver(std::string(ZLFriendsController::kSwitchStatusNotification),
            m_friends.get(), [this, alive](const ZLNotification& notification) {
                if (alive.expired()) {
                    return;
                }
                if (const int* status = notification.value<int>(ZLFriendsController::kStatusKey)) {
                    switchStatusChanged(*status);
                }
            });

    const std::uint16_t port = listenPort();
    m_events.info(method, "listen port is set to {}", port);
    m_transport = m_options.transportFactory(m_node, m_options.bindAddress, port);
    m_switch->addTransport(m_transport);
    m_transport->setPriority(1);
    m_switch->start();
    if (!m_transport->isListening()) {
        std::string where = thEndpointString({ m_options.bindAddress, port });
        destroyTelehash();
        return fail(fmt::format("Cannot listen on {}.", where));
    }
    m_telehashRunning = true;
    // After the start: own paths carry the port the transport was given.
    addOwnPaths();

    applyLocalDiscovery();
    establishSeedConnections();
    m_seedTimer = m_node.scheduler().startRepeatingTimer(kSeedIntervalMillis, [this, alive] {
        if (!alive.expired()) {
            establishSeedConnections();
        }
    });
    return true;
}

void ZLController::addOwnPaths()
{
    static constexpr std::string_view method = "initTelehash";
    const auto& local = m_switch->identity();
    if (!m_options.ownAddresses.empty()) {
        for (const auto& address : m_options.ownAddresses) {
            if (auto path = THIPV4Path::make(m_transport.get(), address, m_transport->port())) {
                m_events.debug(method, "{} is a valid path address", address);
                local->addPath(path);
            } else {
                m_events.warning(method, "{} cannot be an own path", address);
            }
        }
    } else {
        auto paths = m_transport->gatherAvailableInterfacesApprovedBy(
            std::function<bool(const THNetworkInterface&)>([this](const THNetworkInterface& interface) {
                bool approved = THIPv4Transport::defaultInterfaceApproval(interface);
                if (approved) {
                    m_events.debug(method, "{} is a valid path interface", interface.name);
                }
                return approved;
            }));
        if (paths) {
            for (const auto& path : *paths) {
                local->addPath(path);
            }
        }
    }
    if (!local->availablePaths().empty()) {
        local->setActivePath(local->availablePaths().front());
    } else {
        m_events.info(method, "no approved network interface: the device has no own paths");
    }
}

std::vector<std::shared_ptr<THIdentity>> ZLController::groupSeeds()
{
    static constexpr std::string_view method = "establishSeedConnections";
    std::vector<std::shared_ptr<THIdentity>> seeds;
    if (!m_telehashRunning || !m_database) {
        return seeds;
    }
    std::vector<std::string> groups;
    if (m_database->peerGroup()) {
        groups.push_back(*m_database->peerGroup());
    }
    for (const auto& invited : m_database->invitationGroups()) {
        if (std::find(groups.begin(), groups.end(), invited) == groups.end()) {
            groups.push_back(invited);
        }
    }
    std::vector<ZLSeedPeer> peers;
    for (const auto& group : groups) {
        auto found = m_database->peerIdentitiesWithType(ZLDatabaseController::seedPeerType, group);
        peers.insert(peers.end(), found.begin(), found.end());
    }
    const std::string& own = m_switch->identity()->hashname();
    for (const auto& peer : peers) {
        if (peer.hashname == own) {
            continue;
        }
        auto key = THCipherSet2a::initWithPublicKey(peer.publicKey2a);
        auto identity = key ? m_node.identities().identityFromParts(peer.parts, key) : nullptr;
        if (!identity) {
            m_events.error(method, "seed {} cannot be registered", peer.hashname);
            continue;
        }
        identity->setIsSeed(true);
        for (const auto& path : peer.paths) {
            if (path.type != "ipv4") {
                continue;
            }
            if (auto made = m_transport->pathTo({ { "type", "ipv4" }, { "ip", path.ip }, { "port", path.port } })) {
                identity->addPath(made);
            }
        }
        if (std::find(seeds.begin(), seeds.end(), identity) == seeds.end()) {
            seeds.push_back(std::move(identity));
        }
    }
    return seeds;
}

std::vector<std::shared_ptr<THIdentity>> ZLController::seedsInUse()
{
    auto seeds = groupSeeds();
    for (const auto& extra : m_extraSeeds) {
        if (std::find(seeds.begin(), seeds.end(), extra) == seeds.end()) {
            seeds.push_back(extra);
        }
    }
    return seeds;
}

void ZLController::addSeeds(const std::vector<std::shared_ptr<THIdentity>>& seeds)
{
    for (const auto& seed : seeds) {
        if (seed && std::find(m_extraSeeds.begin(), m_extraSeeds.end(), seed) == m_extraSeeds.end()) {
            seed->setIsSeed(true);
            m_extraSeeds.push_back(seed);
        }
    }
    establishSeedConnections();
}

void ZLController::establishSeedConnections()
{
    static constexpr std::string_view method = "establishSeedConnections";
    m_events.methodCall(method);
    if (!m_telehashRunning) {
        return;
    }
    auto seeds = seedsInUse();
    std::weak_ptr<bool> alive = m_alive;
    for (const auto& seed : seeds) {
        std::string hashname = seed->hashname();
        m_events.debug(method, "establishing seed connection to {}", hashname);
        m_switch->openLine(seed, [this, alive, hashname](const std::shared_ptr<THIdentity>& up) {
            if (alive.expired()) {
                return;
            }
            if (up) {
                m_events.info(method, "connected to seed {}", hashname);
            } else {
                m_events.info(method, "no line to seed {} this time", hashname);
            }
        });
    }
}

void ZLController::switchStatusChanged(int status)
{
    THScheduler& scheduler = m_node.scheduler();
    if (m_onlineTimer != THNoTimer) {
        scheduler.cancelTimer(m_onlineTimer);
        m_onlineTimer = THNoTimer;
    }
    if (status == static_cast<int>(THSwitchStatus::Offline)) {
        setCurrentStatus(Presence::Offline);
        // The network came back or went away: either way the seeds are the
        // way back in.
        establishSeedConnections();
    } else if (status == static_cast<int>(THSwitchStatus::Online)) {
        std::weak_ptr<bool> alive = m_alive;
        m_onlineTimer = scheduler.startTimer(kOnlineDelayMillis, [this, alive] {
            if (alive.expired()) {
                return;
            }
            m_onlineTimer = THNoTimer;
            if (m_telehashRunning && m_switch->status() == THSwitchStatus::Online) {
                // The presence chosen meanwhile is kept, not forced online.
                m_events.info("switchOnline", "the user is {}", ZLPresenceText::text(m_chosenStatus));
                setCurrentStatus(m_chosenStatus);
            }
        });
    }
}

void ZLController::destroyTelehash()
{
    m_events.methodCall("destroyTelehash");
    stopLocalDiscovery();
    THScheduler& scheduler = m_node.scheduler();
    for (THTimerId* timer : { &m_seedTimer, &m_onlineTimer }) {
        if (*timer != THNoTimer) {
            scheduler.cancelTimer(*timer);
            *timer = THNoTimer;
        }
    }
    if (m_friendObserver != 0) {
        m_app.notificationCenter().removeObserver(m_friendObserver);
        m_friendObserver = 0;
    }
    if (m_chat) {
        m_chat->shutDown();
    }
    if (m_statusObserver != 0) {
        m_app.notificationCenter().removeObserver(m_statusObserver);
        m_statusObserver = 0;
    }
    if (m_friends) {
        m_friends->shutDown();
    }
    if (m_switch) {
        // The delegate goes first, then the switch stops its timers, lines,
        // jobs and transport; the identities go with the node context.
        m_switch->setDelegate(nullptr);
        m_switch->tearDown();
        m_switch = nullptr;
    }
    m_telehashRunning = false;
    m_extraSeeds.clear();
    m_transport.reset();
    m_currentStatus = Presence::Offline;
}

void ZLController::enableLocalDiscovery(ZLLocalDiscovery::SocketFactory socketFactory)
{
    m_discoverySocketFactory = std::move(socketFactory);
    stopLocalDiscovery();
    applyLocalDiscovery();
}

bool ZLController::discoverLocalPeers()
{
    // Missing means the default, which is on.
    auto value = m_database ? m_database->getConfigValueForKey("discoverLocalPeers") : std::nullopt;
    return !value || *value != "NO";
}

void ZLController::setDiscoverLocalPeers(bool on)
{
    m_events.methodCall("setDiscoverLocalPeers:");
    if (m_database) {
        m_database->setConfigValue(on ? "YES" : "NO", "discoverLocalPeers");
    }
    applyLocalDiscovery();
}

void ZLController::applyLocalDiscovery()
{
    const bool wanted = m_telehashRunning && m_discoverySocketFactory && m_friends && discoverLocalPeers();
    if (!wanted) {
        stopLocalDiscovery();
        return;
    }
    if (m_discovery) {
        return;
    }
    m_discoveryContact = std::make_unique<ZLLocalDiscoveryContact>(m_app, *m_friends, m_transport);
    ZLLocalDiscoveryContact* contact = m_discoveryContact.get();
    m_discovery = std::make_unique<ZLLocalDiscovery>(m_app, m_discoverySocketFactory,
        THIPv4Endpoint { m_options.bindAddress, m_transport->port() },
        [contact](const ZLLocalAnnouncement& announcement, const THIPv4Endpoint& from, std::int64_t now) {
            return contact->heard(announcement, from, now);
        });
    if (!m_discovery->start()) {
        stopLocalDiscovery();
    }
}

void ZLController::stopLocalDiscovery()
{
    m_discovery.reset();
    m_discoveryContact.reset();
}

void ZLController::setCurrentStatus(Presence status)
{
    if (m_currentStatus == status) {
        return;
    }
    m_currentStatus = status;
    m_app.notificationCenter().post(std::string(ZLFriendsController::kStatusChangedNotification), this,
        m_events.className(), { { std::string(ZLFriendsController::kStatusKey), static_cast<int>(status) } });
}

void ZLController::updateStatus(Presence status)
{
    static constexpr std::string_view method = "updateStatus:";
    m_events.methodCall(method);
    m_chosenStatus = status;
    if (status != Presence::Offline && (!m_telehashRunning || m_switch->status() != THSwitchStatus::Online)) {
        // Kept for when the switch is online; the bound transport stays as
        // it is, only the seeds are asked again.
        m_events.info(method, "presence {} kept until the switch is online", ZLPresenceText::text(status));
        setCurrentStatus(Presence::Offline);
        establishSeedConnections();
        return;
    }
    setCurrentStatus(status);
}

bool ZLController::switchOnline() const
{
    return m_telehashRunning && m_switch->status() == THSwitchStatus::Online;
}

void ZLController::setAutomaticStatus(Presence status)
{
    m_events.methodCall("setAutomaticStatus:");
    if (status == Presence::Offline || switchOnline()) {
        setCurrentStatus(status);
    }
}

void ZLController::handleURL(const std::string& url)
{
    m_events.methodCall("handleURL:");
    m_events.debug("handleURL:", "handleURL: {}", url);
    // The scheme is case-insensitive; the link's reader checks the rest.
    static constexpr std::string_view scheme = "zolan:";
    const bool invitation = url.size() >= scheme.size()
        && std::equal(scheme.begin(), scheme.end(), url.begin(),
            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    if (invitation && m_invitationHandler) {
        m_invitationHandler(url);
    }
}

void ZLController::goOffline()
{
    m_events.methodCall("goOffline");
    Presence chosen = m_chosenStatus;
    setCurrentStatus(Presence::Offline);
    m_chosenStatus = chosen;
}
