#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class THClock;
class ZLController;
class ZNEventWriter;

// zolan-node's view of local discovery on a device: the devices of
// strangers heard on this network, and the switch that turns announcing and
// listening on and off.
class ZNNearbyCommands
{
public:
    ZNNearbyCommands(ZLController& controller, THClock& clock, std::shared_ptr<ZNEventWriter> writer);

    static bool handles(const std::string& name);
    void dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);

private:
    // {"cmd":"nearby","id"} -> "discovering": bool, "devices": [{"hashname",
    // "ip", "port", "parts", "keys", "heardSecondsAgo"}], most recent first.
    void nearby(const nlohmann::json& id);
    // {"cmd":"discover","id","on":bool} stores "discoverLocalPeers".
    void discover(const nlohmann::json& command, const nlohmann::json& id);

    ZLController& m_controller;
    THClock& m_clock;
    std::shared_ptr<ZNEventWriter> m_writer;
};
