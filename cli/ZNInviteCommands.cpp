/*
 * Makes invitation links and opens them for scripts. Making one is answered at once. Opening one
 * reads the link and builds a preview; without "confirm" the preview is the whole answer, and with
 * it the opener starts work whose outcome arrives through a callback. The two steps share no
 * state, so a confirming command must carry the link again.
 */
#include "ZNInviteCommands.h"

#include "ZNCommandField.h"
#include "ZNEventWriter.h"
#include "ZNFriendCommands.h"
#include "friends/ZLFriend.h"
#include "friends/ZLInvitation.h"
#include "shell/ZLController.h"
#include "shell/ZLInvitationMaker.h"
#include "shell/ZLInvitationOpener.h"

namespace {

nlohmann::json describe(const ZLInvitationOpener::Preview& preview)
{
    return { { "name", preview.name }, { "profile", preview.profile }, { "fingerprint", preview.fingerprint },
        { "device", preview.device }, { "seeds", preview.seeds }, { "group", preview.group } };
}

} // namespace

ZNInviteCommands::ZNInviteCommands(
    ZLAppContext& app, ZLController& controller, bool allowLoopback, std::shared_ptr<ZNEventWriter> writer)
    : m_controller(controller)
    , m_opener(std::make_unique<ZLInvitationOpener>(app, controller, allowLoopback))
    , m_writer(std::move(writer))
    , m_alive(std::make_shared<bool>(true))
{
}

// m_alive is declared last and so destroyed first: a callback that runs while the opener is being
// destroyed already finds it expired and writes nothing.
ZNInviteCommands::~ZNInviteCommands() = default;

bool ZNInviteCommands::handles(const std::string& name)
{
    return name == "invite-link" || name == "open-link";
}

void ZNInviteCommands::dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    if (name == "invite-link") {
        inviteLink(id);
    } else {
        openLink(command, id);
    }
}

void ZNInviteCommands::inviteLink(const nlohmann::json& id)
{
    std::string error;
    auto invitation = ZLInvitationMaker::make(m_controller, error);
    if (!invitation) {
        m_writer->result(id, false, "invite-link: " + error);
        return;
    }
    m_writer->result(id, true, {}, { { "link", invitation->link() }, { "invitation", invitation->toJson() } });
}

void ZNInviteCommands::openLink(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "open-link");
    auto link = fields.text("link", "an invitation link (zolan:invite/...)");
    // Must come before `link` is dereferenced below, as a failed field leaves no text to read.
    if (fields.failed()) {
        m_writer->result(id, false, fields.error());
        return;
    }
    bool confirm = false;
    if (auto given = command.find("confirm"); given != command.end()) {
        // A value such as "true" in quotes or 1 is refused and not converted, so only a real
        // boolean can start the action.
        if (!given->is_boolean()) {
            m_writer->result(id, false, "open-link: \"confirm\" must be true or false");
            return;
        }
        confirm = given->get<bool>();
    }
    std::string reason;
    auto invitation = m_opener->read(*link, reason);
    if (!invitation) {
        m_writer->result(id, false, "open-link: " + reason);
        return;
    }
    // Built before confirming and copied into the callback, so the late answer shows the preview
    // as it was before anything changed.
    const nlohmann::json preview = describe(m_opener->preview(*invitation));
    if (!confirm) {
        m_writer->result(id, true, {}, { { "preview", preview } });
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    auto writer = m_writer;
    std::string error;
    bool started = m_opener->confirm(
        *invitation,
        [alive, writer, id, preview](const std::shared_ptr<ZLFriend>& found, const std::string& why) {
            if (alive.expired()) {
                return;
            }
            if (!found) {
                writer->result(id, false, "open-link: " + why);
                return;
            }
            writer->result(id, true, {}, { { "preview", preview }, { "friend", ZNFriendCommands::describe(*found) } });
        },
        error);
    // A start that fails is answered here with `error`; later failures reach the callback as
    // `why`.
    if (!started) {
        m_writer->result(id, false, "open-link: " + error);
    }
}
