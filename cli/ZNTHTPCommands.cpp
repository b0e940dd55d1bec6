/*
 * Runs two device commands and reports their outcome through the event writer under the id the
 * command came with. A `thtp` command becomes a request kept in `m_pending`; its reply packet
 * comes back through the shared `Answers` delegate to `answered()`, which finds the id by the
 * request's address and drops the entry. A `resolve` command bypasses that map and ends in a
 * callback guarded by `m_alive`. Arguments are checked before the device is asked for, and a
 * failed check writes its result and returns.
 */
#include "ZNTHTPCommands.h"

#include "THBase64.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZNCommandField.h"
#include "ZNEventWriter.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "protocol/ZLTHTPServer.h"
#include "protocol/ZLTHTPURLResolver.h"
#include "protocol/ZLTHURI.h"
#include "shell/ZLController.h"

namespace {

// Longest path a command may ask for; a request must fit its JSON length.
constexpr std::size_t kMaxPathBytes = 4096;

} // namespace

// One delegate serves all requests of its owner, so it keeps no state per request and passes the
// request on as the key. It holds a plain reference: the owner must outlive any call to it.
class ZNTHTPCommands::Answers : public ZLTHTPRequestDelegate
{
public:
    explicit Answers(ZNTHTPCommands& owner)
        : m_owner(owner)
    {
    }

    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override
    {
        nlohmann::json members { { "json", packet.json() } };
        // The status is copied only if it is an integer: {"status":404} gives 404, while "404" as
        // a text or a missing status gives null. The key is thus present in each answer.
        const auto status = packet.json().find("status");
        members["status"] = status != packet.json().end() && status->is_number_integer()
            ? nlohmann::json(status->get<std::int64_t>())
            : nlohmann::json();
        if (!packet.body().empty()) {
            // A body is arbitrary bytes and JSON text must be Unicode, hence base64. An empty body
            // leaves the key out.
            members["body"] = base64Encode(packet.body());
        }
        if (packet.timedOut()) {
            members["timedOut"] = true;
        }
        m_owner.answered(request, members);
    }

private:
    ZNTHTPCommands& m_owner;
};

ZNTHTPCommands::ZNTHTPCommands(ZLController& controller, std::shared_ptr<ZNEventWriter> writer)
    : m_controller(controller)
    , m_writer(std::move(writer))
    , m_answers(std::make_shared<Answers>(*this))
    , m_alive(std::make_shared<bool>(true))
{
}

// Loads begun by `resolve` are not cancelled here; `m_alive` goes with the members, and their
// callbacks then find it expired.
ZNTHTPCommands::~ZNTHTPCommands()
{
    // The requests close their channels; nothing is answered any more.
    m_pending.clear();
}

void ZNTHTPCommands::thtp(const nlohmann::json& command, const nlohmann::json& id)
{
    auto to = ZNCommandField::optionalString(command, "to");
    if (!to || !ZLTHURI::isDeviceHashname(*to)) {
        m_writer->result(id, false, "thtp needs \"to\": a device hashname (64 lowercase hex digits)");
        return;
    }
    auto path = ZNCommandField::optionalString(command, "path");
    // The empty test has to precede `front()`, which is undefined on an empty string. A path of
    // exactly 4096 bytes still passes.
    if (!path || path->empty() || path->front() != '/' || path->size() > kMaxPathBytes) {
        m_writer->result(id, false, "thtp needs \"path\": a text beginning with \"/\"");
        return;
    }
    ZLTHTPServer* server = m_controller.thtpServer();
    if (!server) {
        m_writer->result(id, false, "thtp: the device is not running");
        return;
    }
    THNodeContext& node = server->app().node();
    auto identity = node.identities().identityFromHashname(*to);
    if (!identity) {
        m_writer->result(id, false, "thtp: no identity for " + *to);
        return;
    }
    auto request = ZLTHTPRequest::requestToIdentity(*server, identity);
    request->setDelegate(m_answers);
    // The entry must exist before the request is sent: an answer given inside that call would
    // otherwise find no entry and be dropped, leaving the command unanswered.
    m_pending[request.get()] = Pending { request, id };
    // A local request is answered (and forgotten) before this returns.
    request->requestWithPath(*path);
}

void ZNTHTPCommands::answered(ZLTHTPRequest& request, const nlohmann::json& members)
{
    auto it = m_pending.find(&request);
    // The first answer erases the entry, so a second one for the same request ends here and writes
    // nothing.
    if (it == m_pending.end()) {
        return;
    }
    // Copied, because erasing the entry destroys the id stored in it.
    nlohmann::json id = it->second.id;
    // The request goes once its answer is out (it may be answering from
    // inside its own call: keep it alive until then).
    auto keep = it->second.request;
    m_pending.erase(it);
    m_writer->result(id, true, {}, members);
}

void ZNTHTPCommands::resolve(const nlohmann::json& command, const nlohmann::json& id)
{
    auto url = ZNCommandField::optionalString(command, "url");
    if (!url) {
        m_writer->result(id, false, "resolve needs \"url\": a thtp URL");
        return;
    }
    auto parsed = ZLTHURI::parseString(*url);
    if (!parsed || parsed->scheme() != "thtp") {
        m_writer->result(id, false, "resolve: not a well-formed thtp URL");
        return;
    }
    ZLTHTPURLResolver* resolver = m_controller.urlResolver();
    if (!resolver) {
        m_writer->result(id, false, "resolve: the device is not running");
        return;
    }
    // The callback may run after this object is destroyed, so it captures a weak token and its own
    // share of the writer, never `this`.
    std::weak_ptr<bool> alive = m_alive;
    auto writer = m_writer;
    resolver->resolve(*url, [alive, writer, id](const ZLTHTPURLResolver::Result& result) {
        if (alive.expired()) {
            return;
        }
        nlohmann::json members { { "status", result.status }, { "contentType", result.contentType } };
        if (!result.body.empty()) {
            members["body"] = base64Encode(result.body);
        }
        if (result.timedOut) {
            members["timedOut"] = true;
        }
        writer->result(id, true, {}, members);
    });
}
