/*
 * Carries out friend commands against the controller's friends directory and reports friend
 * changes as events. dispatch() picks a handler, which checks the command's fields, acts on a
 * ZLFriend record and answers through the writer with the command's id; lookup() answers from a
 * callback once the directory reports back. Independently of commands, observers registered in the
 * constructor turn notifications into events until the destructor removes them. Results and events
 * share describe(), so a friend looks the same in both.
 */
#include "ZNFriendCommands.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZNCommandField.h"
#include "ZNDescription.h"
#include "ZNEventWriter.h"
#include "events/ZLAppContext.h"
#include "events/ZLNotificationCenter.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "friends/ZLPresence.h"
#include "protocol/ZLTHURI.h"
#include "shell/ZLController.h"

namespace {

// Longest alias taken; a name, not a document.
constexpr std::size_t kMaxAliasBytes = 256;

} // namespace

ZNFriendCommands::ZNFriendCommands(ZLController& controller, ZLNotificationCenter& center, THTransport* transport,
    std::shared_ptr<ZNEventWriter> writer)
    : m_controller(controller)
    , m_center(center)
    , m_transport(transport)
    , m_writer(std::move(writer))
    , m_alive(std::make_shared<bool>(true))
{
    // The observers capture the shared writer and not `this`, so they hold no pointer into this
    // object.
    auto writerRef = m_writer;
    // Gives null for a notification without an object and for a friend that is not stored, so a
    // record that a lookup merely found causes no "friend" event. The cast is unchecked: it relies
    // on these notifications carrying a ZLFriend.
    auto stored = [](const ZLNotification& notification) -> const ZLFriend* {
        const auto* record = static_cast<const ZLFriend*>(notification.object);
        return record && record->isStored() ? record : nullptr;
    };
    m_tokens.push_back(m_center.addObserver(std::string(ZLFriendsController::kFriendChangedNotification), nullptr,
        [writerRef, stored](const ZLNotification& notification) {
            if (const auto* record = stored(notification)) {
                writerRef->event("friend", { { "friend", describe(*record) } });
            }
        }));
    // Requests skip the stored() filter, so one is reported whether or not its sender is stored.
    m_tokens.push_back(m_center.addObserver(std::string(ZLFriendsController::kFriendRequestNotification), nullptr,
        [writerRef](const ZLNotification& notification) {
            if (const auto* record = static_cast<const ZLFriend*>(notification.object)) {
                writerRef->event("friend-request", { { "friend", describe(*record) } });
            }
        }));
    m_tokens.push_back(m_center.addObserver(std::string(ZLFriendsController::kFriendDeviceNotification), nullptr,
        [writerRef](const ZLNotification& notification) {
            const auto* profile = notification.value<std::string>("profileHashname");
            const auto* device = notification.value<std::string>("device");
            const auto* proven = notification.value<bool>("proven");
            // Without both hashnames there is nothing to report and the notification is dropped. A
            // missing "proven" is reported as false, the cautious reading.
            if (profile && device) {
                writerRef->event("friend-device",
                    { { "friend", *profile }, { "device", *device }, { "proven", proven ? *proven : false } });
            }
        }));
}

// The center is held by reference and used here, so it must outlive this object.
ZNFriendCommands::~ZNFriendCommands()
{
    for (auto token : m_tokens) {
        m_center.removeObserver(token);
    }
}

// Keep this list in step with dispatch(). A name added here without a branch of its own there
// falls through to friendship(), whose last branch removes the friend.
bool ZNFriendCommands::handles(const std::string& name)
{
    static const char* const names[]
        = { "lookup", "request", "accept", "decline", "remove", "alias", "accept-device", "friends", "presence" };
    for (const char* known : names) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

void ZNFriendCommands::dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    // The handlers use friendsController() without testing it, so this check has to come before
    // all of them.
    if (!m_controller.friendsController()) {
        m_writer->result(id, false, name + ": the device is not running");
    } else if (name == "lookup") {
        lookup(command, id);
    } else if (name == "alias") {
        alias(command, id);
    } else if (name == "accept-device") {
        acceptDevice(command, id);
    } else if (name == "friends") {
        friends(id);
    } else if (name == "presence") {
        presence(command, id);
    } else {
        friendship(name, command, id);
    }
}

// "state" is the numeric value, while "presence" is text. "alias" is left out when none is set, so
// a reader can tell a missing alias from the other names, which are present in every description.
nlohmann::json ZNFriendCommands::describe(const ZLFriend& record)
{
    nlohmann::json devices = nlohmann::json::array();
    for (const auto& device : record.devices()) {
        devices.push_back({ { "device", device->hashname() }, { "online", device->online() } });
    }
    nlohmann::json described {
        { "profile", record.profileHashname() },
        { "fingerprint", record.fingerprint() },
        { "state", record.stateValue() },
        { "presence", ZLPresenceText::text(record.status()) },
        { "displayName", record.displayName() },
        { "firstname", record.profileText("firstname") },
        { "lastname", record.profileText("lastname") },
        { "nickname", record.profileText("nickname") },
        { "devices", devices },
        { "groups", record.groups() },
    };
    if (auto alias = record.alias()) {
        described["alias"] = *alias;
    }
    return described;
}

void ZNFriendCommands::lookup(const nlohmann::json& command, const nlohmann::json& id)
{
    THNodeContext& node = m_controller.friendsController()->app().node();
    std::shared_ptr<THIdentity> identity;
    std::string target;
    // "device" wins when a command carries both fields; "peer" is then not looked at. Both
    // branches leave the hashname in `target` for the messages below and refuse this node's own
    // hashname.
    if (auto device = command.find("device"); device != command.end()) {
        if (!device->is_string() || !ZLTHURI::isDeviceHashname(device->get<std::string>())) {
            m_writer->result(id, false, "lookup: \"device\" must be a device hashname (64 lowercase hex digits)");
            return;
        }
        target = device->get<std::string>();
        if (target == node.localIdentity()->hashname()) {
            m_writer->result(id, false, "lookup: \"device\" is this device");
            return;
        }
        // A bare hashname may yield an identity with no cipher parts. The cipher set is suggested
        // only in that case and only if this node has a 2a part itself; an identity with known
        // parts keeps them.
        identity = node.identities().identityFromHashname(target);
        if (identity && identity->cipherParts().empty() && node.localIdentity()->cipherPart("2a")) {
            // Known by hashname alone: the seeds introduce us with our 2a key.
            identity->setSuggestedCipherSet("2a");
        }
    } else if (auto peer = command.find("peer"); peer != command.end() && peer->is_object()) {
        std::string error;
        identity = ZNDescription::identityFrom(node, m_transport, *peer, error);
        if (!identity) {
            m_writer->result(id, false, "lookup: " + error);
            return;
        }
        target = identity->hashname();
        if (target == node.localIdentity()->hashname()) {
            m_writer->result(id, false, "lookup: \"peer\" is this device");
            return;
        }
    } else {
        m_writer->result(id, false, "lookup needs \"device\" (a hashname) or \"peer\" (a description)");
        return;
    }
    // Only the "device" branch can arrive here with no identity, since the "peer" branch has
    // already answered its own failure.
    if (!identity) {
        m_writer->result(id, false, "lookup: no identity for " + target);
        return;
    }
    // The answer may come after this object is destroyed. The callback therefore copies the id,
    // target and writer, watches m_alive through a weak pointer, and calls only the static
    // describe(); using a member in it would need `this`, which may be gone.
    std::weak_ptr<bool> alive = m_alive;
    auto writer = m_writer;
    m_controller.friendsController()->lookupDevice(
        identity, [alive, writer, id, target](const std::shared_ptr<ZLFriend>& found) {
            if (alive.expired()) {
                return;
            }
            if (!found) {
                writer->result(id, false, "lookup: no answer from " + target + " within 5 s");
                return;
            }
            writer->result(id, true, {}, { { "friend", describe(*found) } });
        });
}

// Answers the command itself on failure, so a caller that gets null must just return, or the
// command would be answered twice. The profile hashname goes through the same format check as a
// device hashname.
std::shared_ptr<ZLFriend> ZNFriendCommands::knownFriend(const nlohmann::json& command, const nlohmann::json& id)
{
    auto profile = ZNCommandField::optionalString(command, "friend");
    if (!profile || !ZLTHURI::isDeviceHashname(*profile)) {
        m_writer->result(id, false, "\"friend\" must be a profile hashname (64 lowercase hex digits)");
        return nullptr;
    }
    auto found = m_controller.friendsController()->friendWithProfileHashname(*profile);
    if (!found) {
        m_writer->result(id, false, "unknown friend " + *profile + " (lookup a device of theirs first)");
        return nullptr;
    }
    return found;
}

// Covers request, accept, decline and remove, which share the friend lookup and the final answer.
// State checks come before any change, so a refused command leaves the record as it was.
void ZNFriendCommands::friendship(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    auto record = knownFriend(command, id);
    if (!record) {
        return;
    }
    using State = ZLFriend::State;
    // Accepting or declining makes sense only while the friend's request is waiting. Accepting
    // someone who is already a friend, for example, is refused with the current state number in
    // the message.
    if ((name == "accept" || name == "decline") && record->state() != State::RequestedByFriend) {
        m_writer->result(id, false,
            name + ": no request from " + record->profileHashname() + " is waiting (state "
                + std::to_string(record->stateValue()) + ")");
        return;
    }
    // Friends is the sole state that refuses a request. One sent while the friend's own request is
    // waiting still goes to requestFriendship().
    if (name == "request" && record->state() == State::Friends) {
        m_writer->result(id, false, "request: " + record->profileHashname() + " is a friend already");
        return;
    }
    if (name == "request") {
        record->requestFriendship();
    } else if (name == "accept") {
        record->acceptFriendshipRequest();
    } else if (name == "decline") {
        record->declineFriendshipRequest();
    } else {
        record->remove();
    }
    // The shared pointer from knownFriend() keeps the record valid even after a removal, so the
    // answer can describe it as the action left it.
    m_writer->result(id, true, {}, { { "friend", describe(*record) } });
}

void ZNFriendCommands::alias(const nlohmann::json& command, const nlohmann::json& id)
{
    // The limit counts bytes, not characters: 128 two-byte letters fill it and one more is
    // refused. The text is checked before the friend is looked up, so a command wrong in both gets
    // only the alias message.
    auto text = ZNCommandField::optionalString(command, "alias");
    if (!text || text->size() > kMaxAliasBytes) {
        m_writer->result(id, false, "alias needs \"alias\": a text of at most 256 bytes");
        return;
    }
    auto record = knownFriend(command, id);
    if (!record) {
        return;
    }
    record->setAlias(*text);
    m_writer->result(id, true, {}, { { "friend", describe(*record) } });
}

void ZNFriendCommands::acceptDevice(const nlohmann::json& command, const nlohmann::json& id)
{
    auto device = ZNCommandField::optionalString(command, "device");
    if (!device || !ZLTHURI::isDeviceHashname(*device)) {
        m_writer->result(id, false, "accept-device needs \"device\": a device hashname");
        return;
    }
    auto record = knownFriend(command, id);
    if (!record) {
        return;
    }
    // The directory decides whether this device belongs with the profile. A well-formed hashname
    // is not enough: a false return is reported as the device not having claimed the profile.
    if (!m_controller.friendsController()->acceptDevice(record->profileHashname(), *device)) {
        m_writer->result(id, false, "accept-device: " + *device + " has not claimed " + record->profileHashname());
        return;
    }
    m_writer->result(id, true, {}, { { "friend", describe(*record) } });
}

void ZNFriendCommands::friends(const nlohmann::json& id)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : m_controller.friendsController()->allFriends()) {
        // The directory can also hold records that are not stored; these are skipped, although
        // knownFriend() still finds them by hashname.
        if (record->isStored()) {
            list.push_back(describe(*record));
        }
    }
    m_writer->result(id, true, {}, { { "friends", list } });
}

void ZNFriendCommands::presence(const nlohmann::json& command, const nlohmann::json& id)
{
    auto text = ZNCommandField::optionalString(command, "presence");
    // A missing field and an unknown word both end as nullopt and get the same answer, before any
    // status is changed.
    auto chosen = text ? ZLPresenceText::fromText(*text) : std::nullopt;
    if (!chosen) {
        m_writer->result(
            id, false, "presence needs \"presence\": \"online\", \"away\", \"unavailable\", \"idle\" or \"offline\"");
        return;
    }
    m_controller.updateStatus(*chosen);
    // Both values are read back from the controller after the update and not echoed from the
    // command, so a script sees the presence in effect next to the one chosen.
    m_writer->result(id, true, {},
        { { "presence", ZLPresenceText::text(m_controller.currentStatus()) },
            { "chosen", ZLPresenceText::text(m_controller.chosenStatus()) } });
}
