#pragma once

#include "THSwitchDelegate.h"
#include "ZNArguments.h"
#include "ZNDescription.h"
#include "runtime/THScheduler.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

class THIdentity;
class THNodeContext;
class THIPv4Transport;
class ZLFriendsController;
class ZNChatCommands;
class ZNDevice;
class ZNEventWriter;
class ZNFriendCommands;
class ZNNearbyCommands;
class ZNInviteCommands;
class ZNPeerErrors;
class ZNPreviewCommands;
class ZNTHTPCommands;

// One running node of the tool: loads the identity, binds the transport,
// starts the switch, keeps lines to the seeds, and turns switch callbacks
// into events and command lines into switch calls. With --data-dir it is a
// device of the messenger instead: the application core (ZLController) does
// the start-up and the seeds, and the tool's switch delegate forwards to the
// friends directory, keeping for `listen` the channel types the application
// does not take. Runs on the Qt loop of the calling thread.
class ZNNodeRunner
{
public:
    // Seeds are reconnected this often.
    static constexpr std::int64_t kSeedIntervalMillis = 300 * 1000;

    ZNNodeRunner(ZNArguments arguments, std::shared_ptr<ZNEventWriter> writer, std::function<void()> onQuit);
    ~ZNNodeRunner();

    ZNNodeRunner(const ZNNodeRunner&) = delete;
    ZNNodeRunner& operator=(const ZNNodeRunner&) = delete;

    // Sets everything up and emits "ready". False (with `error`) when the
    // node cannot run: unreadable identity or seeds, port in use.
    bool start(std::string& error);
    // The same on a context the caller made (a simulated node in tests and
    // fuzzing) with the given key pairs; --identity and --data-dir are not
    // read.
    bool startOn(std::unique_ptr<THNodeContext> context, ZNCipherSets keys, std::string& error);
    // Stops the switch and forgets the node; events may still come out.
    void stop();

    // One line of standard input.
    void handleCommandLine(const std::string& line);

private:
    class SwitchEvents;

    void dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);
    void connect(const nlohmann::json& command, const nlohmann::json& id);
    void listen(const nlohmann::json& command, const nlohmann::json& id);
    void send(const nlohmann::json& command, const nlohmann::json& id);
    void lines(const nlohmann::json& id);
    void me(const nlohmann::json& id);
    void profile(const nlohmann::json& command, const nlohmann::json& id);
    nlohmann::json meMembers();
    ZLFriendsController* friends();
    bool startNode(const ZNCipherSets& keys, std::string& error);
    bool startDevice(std::string& error);
    bool loadSeeds(std::string& error);
    void announce();
    void openSeedLines();
    void openLineReporting(const std::shared_ptr<THIdentity>& identity, const nlohmann::json& id);
    nlohmann::json readyEvent();
    void fail(const nlohmann::json& id, const std::string& message);

    void channelReady(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);

    ZNArguments m_arguments;
    std::shared_ptr<ZNEventWriter> m_writer;
    std::function<void()> m_onQuit;
    std::unique_ptr<THNodeContext> m_context;
    // The application core when run with --data-dir; it lives as long as
    // the node (and goes before the context it reports through).
    std::unique_ptr<ZNDevice> m_device;
    // The device's THTP commands and its protocol errors as events; they go
    // before the device.
    std::unique_ptr<ZNTHTPCommands> m_thtpCommands;
    std::unique_ptr<ZNFriendCommands> m_friendCommands;
    std::unique_ptr<ZNInviteCommands> m_inviteCommands;
    std::unique_ptr<ZNChatCommands> m_chatCommands;
    std::unique_ptr<ZNNearbyCommands> m_nearbyCommands;
    std::unique_ptr<ZNPreviewCommands> m_previewCommands;
    std::unique_ptr<ZNPeerErrors> m_peerErrors;
    std::shared_ptr<SwitchEvents> m_switchEvents;
    std::shared_ptr<THIPv4Transport> m_transport;
    std::shared_ptr<bool> m_alive;
    std::set<std::string> m_listening;
    std::vector<std::shared_ptr<THIdentity>> m_seeds;
    THTimerId m_seedTimer = THNoTimer;
};
