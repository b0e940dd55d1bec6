/*
 * Runs one node from start to stop and answers JSON commands for it. Without a data directory,
 * start reads an identity file and startNode sets up the switch itself; with one, startDevice
 * builds a ZNDevice and the command objects that depend on it. A command line passes
 * handleCommandLine, which checks its outer form, then dispatch, which picks the handler. Switch
 * callbacks come back through SwitchEvents, which offers them to the friends controller where
 * there is one. Callbacks that may outlive the runner hold m_alive weakly, and stop releases
 * m_context last because the rest is built on it.
 */
#include "ZNNodeRunner.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THQtRuntime.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "ZLMulticastSocket.h"
#include "ZNChannelObserver.h"
#include "ZNChatCommands.h"
#include "ZNCommandField.h"
#include "ZNDescription.h"
#include "ZNDevice.h"
#include "ZNEventWriter.h"
#include "ZNFriendCommands.h"
#include "ZNInviteCommands.h"
#include "ZNKeyFile.h"
#include "ZNNearbyCommands.h"
#include "ZNPeerErrors.h"
#include "ZNPreviewCommands.h"
#include "ZNTHTPCommands.h"
#include "cipher/THCipherSet2a.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "friends/ZLPresence.h"
#include "log/CLCLogger.h"
#include "shell/ZLBoundIPv4Transport.h"
#include "shell/ZLController.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLThumbnail.h"
#include "transport/THIPV4Path.h"

#include <fstream>
#include <sstream>

namespace {

// 4 * 1024 * 1024 is 4194304 bytes; readSmallFile uses it when the caller passes no limit.
constexpr std::size_t kMaxSeedFileBytes = 4 * 1024 * 1024;
// A profile picture is scaled down to 64x64; anything larger than this is
// not a picture anyone means to use.
constexpr std::size_t kMaxPictureFileBytes = 32 * 1024 * 1024;

// Callers must go by the return value: after a "too large" refusal `text` already holds the
// content. A file of exactly `limit` bytes is accepted.
bool readSmallFile(
    const std::string& path, std::string& text, std::string& error, std::size_t limit = kMaxSeedFileBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    if (text.size() > limit) {
        error = path + " is too large";
        return false;
    }
    return true;
}

} // namespace

// Forwards the switch's callbacks to the runner while it is alive. The
// switch keeps its delegate alive, so the delegate must not own the runner.
class ZNNodeRunner::SwitchEvents : public THSwitchDelegate
{
public:
    // `alive` must watch the runner's own m_alive, since each callback tests it before touching
    // the m_runner reference.
    SwitchEvents(ZNNodeRunner& runner, std::weak_ptr<bool> alive)
        : m_runner(runner)
        , m_alive(std::move(alive))
    {
    }

    // Events are printed only after "ready"; the friends directory hears
    // everything from the start.
    void startPrinting() { m_printing = true; }

    void thSwitchStatus(THSwitch& thSwitch, THSwitchStatus status) override
    {
        // The flag expires when the runner's members are destroyed, not when stop begins, so
        // callbacks raised during stop still get through.
        if (m_alive.expired()) {
            return;
        }
        if (m_printing) {
            m_runner.m_writer->event("status", { { "status", static_cast<int>(status) } });
        }
        if (auto* friends = m_runner.friends()) {
            friends->thSwitchStatus(thSwitch, status);
        }
    }

    void openedLine(const std::shared_ptr<THLine>& line) override
    {
        if (m_alive.expired()) {
            return;
        }
        // A line without an identity has no hashname to print, but it is still passed to the
        // friends controller below.
        if (m_printing && line && line->toIdentity()) {
            m_runner.m_writer->event("line", { { "hashname", line->toIdentity()->hashname() } });
        }
        if (auto* friends = m_runner.friends()) {
            friends->openedLine(line);
        }
    }

    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (m_alive.expired()) {
            return;
        }
        // The friends controller gets first choice. A channel it takes must not go on to
        // channelReady, which would refuse its type unless a listen command had named it.
        if (auto* friends = m_runner.friends(); friends && friends->takeChannel(channel, kind, firstPacket)) {
            return;
        }
        m_runner.channelReady(channel, firstPacket);
    }

private:
    ZNNodeRunner& m_runner;
    std::weak_ptr<bool> m_alive;
    bool m_printing = false;
};

ZNNodeRunner::ZNNodeRunner(ZNArguments arguments, std::shared_ptr<ZNEventWriter> writer, std::function<void()> onQuit)
    : m_arguments(std::move(arguments))
    , m_writer(std::move(writer))
    , m_onQuit(std::move(onQuit))
    , m_alive(std::make_shared<bool>(true))
{
    // Made in the body because SwitchEvents copies a weak reference to m_alive, which has to exist
    // by then.
    m_switchEvents = std::make_shared<SwitchEvents>(*this, m_alive);
}

ZNNodeRunner::~ZNNodeRunner()
{
    // Does nothing more if stop already ran, because stop returns at once when m_context is null.
    // m_alive is still held here, so the last events of the teardown are printed.
    stop();
}

bool ZNNodeRunner::start(std::string& error)
{
    std::string warning;
    ZNCipherSets keys;
    // With a data directory `keys` stays empty, and that emptiness selects startDevice further
    // down. A refused identity file also yields empty keys, so it has to return here or it would
    // be taken for a device.
    if (m_arguments.dataDir.empty()) {
        keys = ZNKeyFile::read(m_arguments.identityPath, error, warning);
        if (keys.empty()) {
            return false;
        }
    }
    // Created after the identity file is read, so a refused file leaves m_context null and later
    // commands are answered with "the node is not running".
    m_context = std::make_unique<THNodeContext>(THQtRuntime::make("zolan-node", true));
    CLCLogger& logger = m_context->defaultLogger();
    logger.setFilter(m_arguments.verbose ? CLCLevel::Debug : CLCLevel::Notice);
    // The warning from reading the file has to wait until here, because the logger belongs to the
    // context.
    if (!warning.empty()) {
        CLCLog(logger, CLCLevel::Warning, "{}", warning);
    }
    if (auto weak = ZNKeyFile::cipherSetWarning(keys); !weak.empty()) {
        CLCLog(logger, CLCLevel::Warning, "{}: {}", m_arguments.identityPath, weak);
    }
    if (keys.empty()) {
        return startDevice(error);
    }
    return startNode(keys, error);
}

// Runs a plain node on a context and keys supplied by the caller, bypassing the identity file and
// the logger filter. The runner owns the context from here on, even when startNode then fails.
bool ZNNodeRunner::startOn(std::unique_ptr<THNodeContext> context, ZNCipherSets keys, std::string& error)
{
    if (!context || keys.empty()) {
        error = "no context or no keys to run a node with";
        return false;
    }
    m_context = std::move(context);
    return startNode(keys, error);
}

// Expects m_context to be set and `keys` to be non-empty. The identity goes onto the switch before
// the transport is added and started, and seeds are loaded only once the transport is listening.
bool ZNNodeRunner::startNode(const ZNCipherSets& keys, std::string& error)
{
    std::uint32_t address = 0;
    if (!thParseIPv4(m_arguments.ip, address)) {
        error = "not an IPv4 address: " + m_arguments.ip;
        return false;
    }

    auto local = std::make_shared<THIdentity>(*m_context);
    for (const auto& [csid, set] : keys) {
        local->addCipherSet(set);
    }
    THSwitch& thSwitch = m_context->defaultSwitch();
    thSwitch.setIdentity(local);
    m_transport = std::make_shared<ZLBoundIPv4Transport>(*m_context, address, m_arguments.port);
    thSwitch.addTransport(m_transport);
    thSwitch.start();
    // start returns no result that is checked here, so a failed bind shows only through
    // isListening.
    if (!m_transport->isListening()) {
        error = "cannot listen on " + m_arguments.ip + ":" + std::to_string(m_arguments.port);
        return false;
    }

    // Our own paths go on the local identity too: the line control channels
    // offer them to peers and tell local peers apart by them.
    if (address != 0) {
        local->addPath(THIPV4Path::make(m_transport.get(), m_arguments.ip, m_transport->port()));
    } else if (auto paths = m_transport->gatherAvailableInterfacesApprovedBy(
                   std::function<bool(const THNetworkInterface&)>(THIPv4Transport::defaultInterfaceApproval))) {
        for (const auto& path : *paths) {
            local->addPath(path);
        }
    }

    // Comes before announce, so a bad seeds file fails the start without "ready" having been
    // printed.
    if (!loadSeeds(error)) {
        return false;
    }
    announce();
    // Attached after announce, when printing is already on, so no switch event can come out ahead
    // of "ready".
    thSwitch.setDelegate(m_switchEvents);

    if (!m_seeds.empty()) {
        openSeedLines();
        std::weak_ptr<bool> alive = m_alive;
        // The first round ran just above; the timer repeats it every kSeedIntervalMillis. The
        // callback captures `this`, so it checks m_alive first, and stop cancels the timer while
        // the scheduler still exists.
        m_seedTimer = m_context->scheduler().startRepeatingTimer(kSeedIntervalMillis, [this, alive] {
            if (!alive.expired()) {
                openSeedLines();
            }
        });
    }
    return true;
}

// Sets up the device first, then the command objects that take its controller. m_switchEvents goes
// in at the device's start, before "ready", so friends can hear early events while printing is
// still off.
bool ZNNodeRunner::startDevice(std::string& error)
{
    m_device = std::make_unique<ZNDevice>(*m_context);
    if (!m_device->start(m_arguments, m_switchEvents, error)) {
        // Without this reset, friends, me and profile would go on treating the device that failed
        // to start as present.
        m_device.reset();
        return false;
    }
    ZLController& controller = m_device->controller();
    // The transport is the controller's; the runner shares it because loadSeeds and connect need
    // it to build identities with paths.
    m_transport = controller.transport();
    m_thtpCommands = std::make_unique<ZNTHTPCommands>(controller, m_writer);
    m_friendCommands = std::make_unique<ZNFriendCommands>(
        controller, m_device->app().notificationCenter(), m_transport.get(), m_writer);
    // A device on loopback (tests, local tools) is invited on loopback.
    std::uint32_t bound = 0;
    const bool onLoopback = thParseIPv4(m_arguments.ip, bound) && (bound >> 24) == 127;
    m_inviteCommands = std::make_unique<ZNInviteCommands>(m_device->app(), controller, onLoopback, m_writer);
    // Chat is optional: without a chat controller m_chatCommands stays null and dispatch refuses
    // the chat commands.
    if (controller.chatController()) {
        m_chatCommands = std::make_unique<ZNChatCommands>(controller, m_writer);
    }
    // Friends on the same network are found without a seed.
    controller.enableLocalDiscovery([] { return std::make_unique<ZLMulticastSocket>(); });
    m_nearbyCommands = std::make_unique<ZNNearbyCommands>(controller, m_context->clock(), m_writer);
    m_peerErrors = std::make_unique<ZNPeerErrors>(m_device->app().notificationCenter(), m_writer);
    m_previewCommands = ZNPreviewCommands::make(controller, m_context->scheduler(), m_writer,
        { .providersPath = m_arguments.providersPath, .allowTestAddress = m_arguments.allowPrivatePreviews }, error);
    // Unlike chat, previews are required: without them the device does not start.
    if (!m_previewCommands) {
        return false;
    }
    if (!loadSeeds(error)) {
        return false;
    }
    announce();
    // The controller contacts these with its group's seeds, every round.
    if (!m_seeds.empty()) {
        controller.addSeeds(m_seeds);
    }
    return true;
}

// Having no seeds path is a success with no seeds. Otherwise m_context and m_transport must be
// set, since the seed identities are built with both.
bool ZNNodeRunner::loadSeeds(std::string& error)
{
    if (m_arguments.seedsPath.empty()) {
        return true;
    }
    CLCLogger& logger = m_context->defaultLogger();
    std::string text;
    if (!readSmallFile(m_arguments.seedsPath, text, error)) {
        return false;
    }
    std::vector<std::string> warnings;
    m_seeds = ZNDescription::seedsFrom(*m_context, m_transport.get(), text, error, warnings);
    // Failure is judged by the error text, not by an empty seed list, so `error` must be empty on
    // entry: a leftover message would reject a good file.
    if (!error.empty()) {
        error = m_arguments.seedsPath + ": " + error;
        return false;
    }
    // Warnings are only logged; the seeds that were returned stay in use.
    for (const auto& line : warnings) {
        CLCLog(logger, CLCLevel::Warning, "{}: {}", m_arguments.seedsPath, line);
    }
    CLCLog(logger, CLCLevel::Notice, "{} seeds loaded from {}", m_seeds.size(), m_arguments.seedsPath);
    return true;
}

// Writes straight to m_writer, past the printing gate. The current status is printed explicitly
// because changes up to now were not, and startPrinting comes last so that "ready" and this status
// lead the output.
void ZNNodeRunner::announce()
{
    m_writer->event("ready", readyEvent());
    m_writer->event("status", { { "status", static_cast<int>(m_context->defaultSwitch().status()) } });
    m_switchEvents->startPrinting();
}

ZLFriendsController* ZNNodeRunner::friends()
{
    // Null on a plain node, and also while stop destroys the device, because unique_ptr::reset
    // clears the pointer before deleting. Callbacks arriving at that moment therefore skip the
    // friends controller.
    return m_device ? m_device->controller().friendsController() : nullptr;
}

// Releases things in reverse dependency order: the timer while its scheduler exists, the command
// objects before the device whose controller they were given, the device before the context. A
// second call returns at once because m_context is null by then.
void ZNNodeRunner::stop()
{
    if (!m_context) {
        return;
    }
    if (m_seedTimer != THNoTimer) {
        m_context->scheduler().cancelTimer(m_seedTimer);
        m_seedTimer = THNoTimer;
    }
    m_seeds.clear();
    m_transport.reset();
    if (m_device) {
        // Friends hear "offline" before the node goes; the packets are on
        // the wire when this returns.
        m_device->controller().goOffline();
    }
    m_chatCommands.reset();
    m_nearbyCommands.reset();
    m_friendCommands.reset();
    m_inviteCommands.reset();
    m_previewCommands.reset();
    m_thtpCommands.reset();
    m_peerErrors.reset();
    // The device stops its switch and lets the delegate go before the
    // context tears the node down.
    m_device.reset();
    // The context tears the switch, lines and channels down; their last
    // events (channels ending) still go out.
    m_context.reset();
}

nlohmann::json ZNNodeRunner::readyEvent()
{
    // The identity must already be set on the node, which both start routes see to before
    // announce. With no available paths "paths" is an empty array, not absent.
    const auto& local = m_context->localIdentity();
    nlohmann::json event = ZNDescription::describe(local->cipherParts());
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& path : local->availablePaths()) {
        paths.push_back(path->information());
    }
    event["paths"] = paths;
    return event;
}

// Tries every seed in each round without checking for an existing line; that is left to openLine.
void ZNNodeRunner::openSeedLines()
{
    for (const auto& seed : m_seeds) {
        std::string hashname = seed->hashname();
        CLCLogger* logger = &m_context->defaultLogger();
        std::weak_ptr<bool> alive = m_alive;
        // Only a failed attempt is logged here; a line that opens shows up as a "line" event
        // through openedLine. The lambda captures copies and the logger pointer instead of `this`.
        m_context->defaultSwitch().openLine(seed, [logger, hashname, alive](const std::shared_ptr<THIdentity>& up) {
            if (!alive.expired() && !up) {
                CLCLog(*logger, CLCLevel::Warning, "no line to seed {} this time", hashname);
            }
        });
    }
}

void ZNNodeRunner::fail(const nlohmann::json& id, const std::string& message)
{
    // A result is matched to its command by id, so without one the message goes out as a plain
    // error.
    if (id.is_null()) {
        m_writer->error(message);
    } else {
        m_writer->result(id, false, message);
    }
}

void ZNNodeRunner::handleCommandLine(const std::string& line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
        return; // blank lines are harmless
    }
    // The last argument turns exceptions off: bad text gives a discarded value, which is tested
    // next, instead of a throw.
    auto command = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (command.is_discarded()) {
        m_writer->error("command is not valid JSON");
        return;
    }
    if (!command.is_object()) {
        m_writer->error("command must be a JSON object");
        return;
    }
    // A missing id and an explicit null both end up as null. The id is settled before "cmd" is
    // read so that later failures can be answered under it; an id such as [1] cannot be used and
    // is reported as a plain error.
    nlohmann::json id = command.contains("id") ? command["id"] : nlohmann::json();
    if (!id.is_null() && !id.is_string() && !id.is_number()) {
        m_writer->error("command \"id\" must be a string or a number");
        return;
    }
    auto name = ZNCommandField::optionalString(command, "cmd");
    if (!name) {
        fail(id, "command has no \"cmd\" text");
        return;
    }
    // The handlers use m_context without testing it, so commands before start or after stop have
    // to end here.
    if (!m_context) {
        fail(id, "the node is not running");
        return;
    }
    dispatch(*name, command, id);
}

// The handles checks are static, so a device command is recognised even on a plain node: "nearby"
// there gets "needs a device" instead of "unknown command". The order of the branches decides if
// two handlers ever claim the same name.
void ZNNodeRunner::dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    if (name == "connect") {
        connect(command, id);
    } else if (name == "listen") {
        listen(command, id);
    } else if (name == "send") {
        send(command, id);
    } else if (name == "lines") {
        lines(id);
    } else if (name == "me") {
        me(id);
    } else if (name == "profile") {
        profile(command, id);
    } else if (ZNFriendCommands::handles(name)) {
        if (!m_friendCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else {
            m_friendCommands->dispatch(name, command, id);
        }
    } else if (ZNNearbyCommands::handles(name)) {
        if (!m_nearbyCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else {
            m_nearbyCommands->dispatch(name, command, id);
        }
    } else if (ZNInviteCommands::handles(name)) {
        if (!m_inviteCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else {
            m_inviteCommands->dispatch(name, command, id);
        }
    } else if (ZNChatCommands::handles(name)) {
        if (!m_chatCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else {
            m_chatCommands->dispatch(name, command, id);
        }
    } else if (name == "thtp" || name == "resolve") {
        if (!m_thtpCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else if (name == "thtp") {
            m_thtpCommands->thtp(command, id);
        } else {
            m_thtpCommands->resolve(command, id);
        }
    } else if (name == "preview") {
        if (!m_previewCommands) {
            fail(id, name + " needs a device (run --data-dir DIR)");
        } else {
            m_previewCommands->preview(command, id);
        }
    } else if (name == "quit") {
        // Written before the callback runs, so the answer is out whatever the callback shuts down.
        m_writer->result(id, true);
        if (m_onQuit) {
            m_onQuit();
        }
    } else {
        fail(id, "unknown command \"" + name + "\"");
    }
}

// Writes the result for `id` later, when the attempt ends, so callers must not answer a second
// time after calling it. The lambda holds the writer and copies of the id and hashname, and needs
// nothing else from the runner.
void ZNNodeRunner::openLineReporting(const std::shared_ptr<THIdentity>& identity, const nlohmann::json& id)
{
    std::string hashname = identity->hashname();
    std::weak_ptr<bool> alive = m_alive;
    auto writer = m_writer;
    m_context->defaultSwitch().openLine(identity, [writer, id, hashname, alive](const std::shared_ptr<THIdentity>& up) {
        if (alive.expired()) {
            return;
        }
        if (up) {
            writer->result(id, true, {}, { { "hashname", hashname } });
        } else {
            writer->result(id, false, "no line to " + hashname + ": the attempt failed");
        }
    });
}

// Reaches a peer in one of three ways: by a full description with keys and paths, by hashname
// straight to a peer already known, or by hashname through the seeds. Each way ends in
// openLineReporting or in a single failure answer.
void ZNNodeRunner::connect(const nlohmann::json& command, const nlohmann::json& id)
{
    auto peer = command.find("peer");
    if (peer == command.end() || !peer->is_object()) {
        fail(id, "connect needs \"peer\": an identity description object");
        return;
    }
    // Either member is enough to treat "peer" as a description; only when both are missing does
    // the hashname alone decide.
    if (!peer->contains("parts") && !peer->contains("keys")) {
        auto hashname = ZNCommandField::optionalString(*peer, "hashname");
        if (!hashname || !isLowerHexString(*hashname, 64)) {
            fail(id, "connect: \"peer\".hashname must be 64 lowercase hex digits");
            return;
        }
        // Decided by hashname: the registry hands out no other object for
        // it, but the answer must not depend on that.
        if (const auto& local = m_context->localIdentity(); local && *hashname == local->hashname()) {
            fail(id, "connect: \"peer\".hashname is this node's own");
            return;
        }
        auto known = m_context->identities().find(*hashname);
        // A direct attempt needs both keys and a path. An identity with only one of them falls
        // through and is reused below, now with a suggested cipher set.
        if (known && !known->cipherParts().empty() && !known->availablePaths().empty()) {
            // Known already (a seed, an earlier connect, a peer that opened
            // a line to us): go direct.
            openLineReporting(known, id);
            return;
        }
        // Known by hashname alone: the seeds introduce us. The peer learns
        // the key of the set we suggest; 2a is the one every node has.
        auto identity = known ? known : m_context->identities().identityFromHashname(*hashname);
        if (!identity) {
            fail(id, "connect: no identity for \"peer\".hashname");
            return;
        }
        const auto& local = m_context->localIdentity();
        if (local && local->cipherPart("2a")) {
            // Without 2a the last entry of cipherParts is suggested, so a node holding just 3a
            // suggests "3a".
            identity->setSuggestedCipherSet("2a");
        } else if (local && !local->cipherParts().empty()) {
            identity->setSuggestedCipherSet(local->cipherParts().rbegin()->first);
        }
        openLineReporting(identity, id);
        return;
    }
    std::string error;
    auto identity = ZNDescription::identityFrom(*m_context, m_transport.get(), *peer, error);
    if (!identity) {
        fail(id, "connect: " + error);
        return;
    }
    // A description has to bring its own path; the introduction through seeds applies only to the
    // hashname form.
    if (identity->availablePaths().empty()) {
        fail(id, "connect: \"peer\" has no usable ipv4 path");
        return;
    }
    openLineReporting(identity, id);
}

void ZNNodeRunner::listen(const nlohmann::json& command, const nlohmann::json& id)
{
    auto type = ZNCommandField::optionalString(command, "type");
    if (!type || type->empty()) {
        fail(id, "listen needs \"type\": a non-empty text");
        return;
    }
    // Naming a type twice changes nothing and still succeeds. channelReady looks the type up when
    // a channel arrives, so channels refused earlier are not brought back.
    m_listening.insert(*type);
    m_writer->result(id, true, {}, { { "type", *type } });
}

// Sends on an existing channel when "channel" is given, otherwise opens a new one of the given
// "type". The packet is fully checked before either, so a refused command sends nothing. The first
// form answers at once; the second leaves the answer to the observer.
void ZNNodeRunner::send(const nlohmann::json& command, const nlohmann::json& id)
{
    auto to = ZNCommandField::optionalString(command, "to");
    if (!to || !isLowerHexString(*to, 64)) {
        fail(id, "send needs \"to\": a hashname (64 lowercase hex digits)");
        return;
    }
    THPacket packet;
    nlohmann::json header = nlohmann::json::object();
    if (auto json = command.find("json"); json != command.end()) {
        if (!json->is_object()) {
            fail(id, "send: \"json\" must be an object");
            return;
        }
        // "end" is refused inside "json" because the command has its own "end" member, handled
        // below. "type" is not in the list: a new channel overwrites it with the command's type,
        // an existing one passes it on.
        for (const char* own : { "c", "seq", "ack", "miss", "end", "err" }) {
            if (json->contains(own)) {
                fail(id, std::string("send: \"json\" must not set \"") + own + "\" (the channel sets it)");
                return;
            }
        }
        header = *json;
    }
    if (auto body = command.find("body"); body != command.end()) {
        std::optional<THBytes> bytes;
        if (body->is_string()) {
            bytes = base64Decode(body->get<std::string>());
        }
        // A body that is not a string leaves `bytes` unset as well, so both mistakes get the same
        // answer.
        if (!bytes) {
            fail(id, "send: \"body\" must be Base64 text");
            return;
        }
        packet.setBody(std::move(*bytes));
    }
    if (auto end = command.find("end"); end != command.end()) {
        if (!end->is_boolean()) {
            fail(id, "send: \"end\" must be true or false");
            return;
        }
        // "end": false is valid and adds nothing to the header.
        if (end->get<bool>()) {
            header["end"] = true;
        }
    }
    auto identity = m_context->identities().find(*to);
    if (!identity) {
        fail(id, "send: unknown peer " + *to + " (connect first)");
        return;
    }

    if (auto channelIt = command.find("channel"); channelIt != command.end()) {
        // Only integers get through: 3.0 is a floating-point value to the JSON parser and is
        // refused.
        if (!channelIt->is_number_unsigned()
            && !(channelIt->is_number_integer() && channelIt->get<std::int64_t>() > 0)) {
            fail(id, "send: \"channel\" must be a positive integer");
            return;
        }
        auto channelId = channelIt->get<std::uint64_t>();
        auto found = identity->channels().find(channelId);
        // Only channels whose delegate is a ZNChannelObserver count as ours, meaning those opened
        // by send or accepted by channelReady. This keeps the command off channels that other
        // code, such as the friends controller, is running.
        if (found == identity->channels().end()
            || !std::dynamic_pointer_cast<ZNChannelObserver>(found->second->delegate())) {
            fail(id, "send: no channel " + std::to_string(channelId) + " of ours to " + *to);
            return;
        }
        auto channel = found->second;
        if (channel->state() != THChannelState::Open) {
            fail(id, "send: channel " + std::to_string(channelId) + " is not open");
            return;
        }
        packet.json() = header;
        channel->sendPacket(std::move(packet));
        // Success means the packet was handed to the channel; nothing here waits for the peer to
        // receive it.
        m_writer->result(id, true, {}, { { "channel", channelId } });
        return;
    }

    auto type = ZNCommandField::optionalString(command, "type");
    if (!type || type->empty()) {
        fail(id, "send without \"channel\" needs \"type\": a non-empty text");
        return;
    }
    // An identity may be known by hashname alone, as after a connect through seeds that is still
    // under way.
    if (identity->cipherParts().empty()) {
        fail(id, "send: no keys known for " + *to + " (connect first)");
        return;
    }
    header["type"] = *type;
    packet.json() = header;
    auto channel = std::make_shared<THReliableChannel>(identity);
    channel->setType(*type);
    auto observer = std::make_shared<ZNChannelObserver>(m_writer, *to);
    // The observer takes over the command's id, so no result is written here. It is attached
    // before openChannel so that it is in place for the channel's first events.
    observer->setPendingResult(id);
    channel->setDelegate(observer);
    m_context->defaultSwitch().openChannel(channel, std::move(packet));
}

void ZNNodeRunner::lines(const nlohmann::json& id)
{
    nlohmann::json list = nlohmann::json::array();
    std::int64_t now = m_context->clock().wallSeconds();
    // A stamp of 0 or less becomes null rather than a huge age; with now at 1000, a stamp of 990
    // gives 10.
    auto since = [now](std::int64_t stamp) -> nlohmann::json {
        return stamp > 0 ? nlohmann::json(now - stamp) : nlohmann::json();
    };
    for (const auto& [inLineId, line] : m_context->defaultSwitch().openLines()) {
        const auto& peer = line->toIdentity();
        // Stays "relay" when the peer has no active path; otherwise it is replaced by that path's
        // information.
        nlohmann::json path = "relay";
        if (peer && peer->activePath()) {
            path = peer->activePath()->information();
        }
        list.push_back({
            { "hashname", peer ? peer->hashname() : std::string() },
            { "inLineId", line->inLineId() },
            { "outLineId", line->outLineId() },
            { "path", path },
            { "lastIn", since(line->lastInActivity()) },
            { "lastOut", since(line->lastOutActivity()) },
        });
    }
    if (id.is_null()) {
        // No id, no result: the answer would have nowhere to go; still
        // useful interactively, so show it as an event of its own.
        m_writer->event("lines", { { "lines", list } });
        return;
    }
    m_writer->result(id, true, {}, { { "lines", list } });
}

// Needs m_device, which me and profile check first. Values are read at the time of the call, so
// the answer to profile shows what was just stored.
nlohmann::json ZNNodeRunner::meMembers()
{
    ZLController& controller = m_device->controller();
    ZLDatabaseController& db = *controller.databaseController();
    const auto& me = db.me();
    return {
        { "device", db.deviceHashname() },
        { "profile", db.profileHashname() },
        { "firstname", me.firstname },
        { "lastname", me.lastname },
        { "nickname", me.nickname },
        { "presence", ZLPresenceText::text(controller.currentStatus()) },
    };
}

void ZNNodeRunner::me(const nlohmann::json& id)
{
    if (!m_device) {
        fail(id, "me needs a device (run --data-dir DIR)");
        return;
    }
    m_writer->result(id, true, {}, meMembers());
}

// Checks all the input before storing any of it, so a mistyped name or an unusable picture leaves
// the profile as it was.
void ZNNodeRunner::profile(const nlohmann::json& command, const nlohmann::json& id)
{
    if (!m_device) {
        fail(id, "profile needs a device (run --data-dir DIR)");
        return;
    }
    ZLDatabaseController& db = *m_device->controller().databaseController();
    const auto& current = db.me();
    // Starts from the stored names because setMyProfile takes all three: {"nickname": "Al"}
    // replaces only names[2], and the other two are written back unchanged.
    std::string names[3] = { current.firstname, current.lastname, current.nickname };
    const char* keys[3] = { "firstname", "lastname", "nickname" };
    bool namesGiven = false;
    for (int i = 0; i < 3; ++i) {
        auto it = command.find(keys[i]);
        if (it == command.end()) {
            continue;
        }
        if (!it->is_string()) {
            fail(id, std::string("profile: \"") + keys[i] + "\" must be a text");
            return;
        }
        names[i] = it->get<std::string>();
        namesGiven = true;
    }
    std::optional<THBytes> picture;
    if (auto it = command.find("picture"); it != command.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) {
            fail(id, "profile: \"picture\" must be a file name");
            return;
        }
        const std::string path = it->get<std::string>();
        std::string text;
        std::string error;
        if (!readSmallFile(path, text, error, kMaxPictureFileBytes)) {
            fail(id, "profile: picture " + error);
            return;
        }
        picture = THBytes(text.begin(), text.end());
        // Checked before anything changes: a bad picture leaves the names too.
        if (!ZLThumbnail::pngFromImageData(*picture)) {
            fail(id, "profile: picture " + path + " is not a decodable image");
            return;
        }
    }
    // Skipped when the command gave no name, so a picture alone does not rewrite the names. An
    // empty text does count as given.
    if (namesGiven && !db.setMyProfile(names[0], names[1], names[2])) {
        fail(id, "profile: the profile cannot be stored");
        return;
    }
    if (picture && !db.setMyThumbnail(THByteView(*picture))) {
        fail(id, "profile: the picture cannot be stored");
        return;
    }
    m_writer->result(id, true, {}, meMembers());
}

// Takes channels opened by peers that the friends controller did not claim, and either refuses
// them or puts them under an observer.
void ZNNodeRunner::channelReady(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    auto peer = channel->toIdentity();
    if (!peer) {
        return;
    }
    std::string type = channel->type();
    // The type may so far be only in the first packet's header; storing it on the channel lets
    // later code read it there.
    if (type.empty()) {
        if (auto fromPacket = THChannel::headerString(firstPacket.json(), "type")) {
            type = *fromPacket;
            channel->setType(type);
        }
    }
    // An untyped channel is always refused, because listen does not accept an empty type.
    if (!m_listening.count(type)) {
        CLCLog(m_context->defaultLogger(), CLCLevel::Notice, "refusing channel {} of type \"{}\" from {}",
            channel->channelId(), type, peer->hashname());
        // Sent through the peer directly, so the channel id has to be put in as "c" by hand.
        THPacket answer(nlohmann::json { { "err", "Unknown channel type." }, { "c", channel->channelId() } });
        peer->sendPacket(answer);
        channel->setState(THChannelState::Errored);
        auto& table = peer->channels();
        // Erased only if the entry is this very channel, so another one stored under the same id
        // survives. The caller's shared pointer keeps the object valid after the erase.
        if (auto it = table.find(channel->channelId()); it != table.end() && it->second == channel) {
            table.erase(it);
        }
        return;
    }
    auto observer = std::make_shared<ZNChannelObserver>(m_writer, peer->hashname());
    channel->setDelegate(observer);
    // The first packet came with this callback, not through the delegate, so it is reported by
    // hand, after the state so that output introduces the channel first. No pending result is set
    // because no command is waiting for this channel.
    observer->reportState(*channel, channel->state());
    observer->reportPacket(*channel, firstPacket);
}
