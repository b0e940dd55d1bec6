#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class ZLAppContext;
class ZLController;
class ZLInvitationOpener;
class ZNEventWriter;

// zolan-node's invitation commands on a device:
//   {"cmd":"invite-link","id"} -> {"link":"zolan:invite/..."} (and the
//     "invitation" it holds);
//   {"cmd":"open-link","id","link":L} -> {"preview":{"name","profile",
//     "fingerprint","device","seeds","group"}}: nothing is changed;
//   {"cmd":"open-link","id","link":L,"confirm":true} -> the same link read
//     again and acted on: its seeds kept in their own group, the inviter's
//     device reached and asked for friendship; answered once the device
//     answered, with {"preview","friend"}.
// Loopback addresses in links are taken only when zolan-node itself runs on
// a loopback --ip.
class ZNInviteCommands
{
public:
    ZNInviteCommands(
        ZLAppContext& app, ZLController& controller, bool allowLoopback, std::shared_ptr<ZNEventWriter> writer);
    ~ZNInviteCommands();

    ZNInviteCommands(const ZNInviteCommands&) = delete;
    ZNInviteCommands& operator=(const ZNInviteCommands&) = delete;

    static bool handles(const std::string& name);
    void dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);

private:
    void inviteLink(const nlohmann::json& id);
    void openLink(const nlohmann::json& command, const nlohmann::json& id);

    ZLController& m_controller;
    std::unique_ptr<ZLInvitationOpener> m_opener;
    std::shared_ptr<ZNEventWriter> m_writer;
    // Answers that come after this object is gone are not written.
    std::shared_ptr<bool> m_alive;
};
