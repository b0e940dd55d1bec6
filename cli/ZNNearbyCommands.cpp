/*
 * Answers two commands about local discovery, with the controller's discovery object as the one
 * source of truth. That object may be absent, which both answers report as "discovering": false.
 */
#include "ZNNearbyCommands.h"

#include "ZNEventWriter.h"
#include "runtime/THClock.h"
#include "shell/ZLController.h"

ZNNearbyCommands::ZNNearbyCommands(ZLController& controller, THClock& clock, std::shared_ptr<ZNEventWriter> writer)
    : m_controller(controller)
    , m_clock(clock)
    , m_writer(std::move(writer))
{
}

bool ZNNearbyCommands::handles(const std::string& name)
{
    return name == "nearby" || name == "discover";
}

void ZNNearbyCommands::dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    // Any other name runs discover, so callers ask handles first.
    if (name == "nearby") {
        nearby(id);
    } else {
        discover(command, id);
    }
}

void ZNNearbyCommands::nearby(const nlohmann::json& id)
{
    nlohmann::json devices = nlohmann::json::array();
    ZLLocalDiscovery* discovery = m_controller.localDiscovery();
    if (discovery) {
        const std::int64_t now = m_clock.monotonicMillis();
        for (const auto& entry : discovery->nearbyDevices()) {
            // Integer division drops the fraction: 2999 ms gives 2. lastHeardMillis has to come
            // from the same monotonic clock as now.
            devices.push_back({
                { "hashname", entry.announcement.hashname },
                { "ip", thIPv4String(entry.endpoint.address) },
                { "port", entry.endpoint.port },
                { "parts", entry.announcement.parts },
                { "keys", entry.announcement.keys },
                { "heardSecondsAgo", (now - entry.lastHeardMillis) / 1000 },
            });
        }
    }
    m_writer->result(id, true, {}, { { "discovering", discovery != nullptr }, { "devices", devices } });
}

void ZNNearbyCommands::discover(const nlohmann::json& command, const nlohmann::json& id)
{
    auto on = command.find("on");
    // A 1 or the text "true" is refused before the setting changes.
    if (on == command.end() || !on->is_boolean()) {
        m_writer->result(id, false, "discover needs \"on\": true or false");
        return;
    }
    m_controller.setDiscoverLocalPeers(on->get<bool>());
    // The state is read back from the controller, so the answer shows what resulted, not what was
    // asked.
    m_writer->result(id, true, {}, { { "discovering", m_controller.localDiscovery() != nullptr } });
}
