#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

class ZLController;
class ZLTHTPRequest;
class ZNEventWriter;

// zolan-node's `thtp` and `resolve` commands on a device: a GET of a path
// from a device, and the loading of a thtp URL as the chat view does it.
// Every well-formed command is answered exactly once with ok:true, whatever
// the peer does (a silence ends in the request's time-out, marked
// "timedOut"); ok:false is only for a malformed command, hashname or URL.
class ZNTHTPCommands
{
public:
    ZNTHTPCommands(ZLController& controller, std::shared_ptr<ZNEventWriter> writer);
    ~ZNTHTPCommands();

    ZNTHTPCommands(const ZNTHTPCommands&) = delete;
    ZNTHTPCommands& operator=(const ZNTHTPCommands&) = delete;

    // {"cmd":"thtp","id","to":H,"path":P}
    void thtp(const nlohmann::json& command, const nlohmann::json& id);
    // {"cmd":"resolve","id","url":U}
    void resolve(const nlohmann::json& command, const nlohmann::json& id);

    // Requests still waiting for their answer.
    std::size_t pendingCount() const { return m_pending.size(); }

private:
    class Answers;

    void answered(ZLTHTPRequest& request, const nlohmann::json& members);

    ZLController& m_controller;
    std::shared_ptr<ZNEventWriter> m_writer;
    // What each request's (weakly held) delegate refers to.
    std::shared_ptr<Answers> m_answers;
    struct Pending
    {
        std::shared_ptr<ZLTHTPRequest> request;
        nlohmann::json id;
    };
    std::map<ZLTHTPRequest*, Pending> m_pending;
    // Resolve loads answered after this object is gone are not reported.
    std::shared_ptr<bool> m_alive;
};
