/*
 * Carries out the chat commands and reports chat activity as events. dispatch() hands a command to
 * one handler, which checks its fields, finds the chat through namedChat() if it needs one, and
 * writes one result under the command's id, for success or failure. The observer methods work
 * apart from that: they are registered with the chat controller for the life of this object and
 * write events without a command id. Both sides describe a chat with describe(), so its members
 * look alike in results and in "chat" events.
 */
#include "ZNChatCommands.h"

#include "ZNCommandField.h"
#include "ZNEventWriter.h"
#include "chat/ZLChatAttachmentLinks.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatIdentifiers.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "chat/ZLMessageHTMLSanitizer.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "storage/ZLDatabaseController.h"

#include <fstream>

namespace {

bool isFullChat(const std::string& text)
{
    return ZLChatIdentifiers::isFullChatIdentifier(text);
}

bool isHashname(const std::string& text)
{
    return ZLChatIdentifiers::isDeviceHashname(text);
}

// A file to attach: a regular file of at most `maxBytes`, copied when the
// message is sent (never read whole here).
std::optional<ZLChatMessage::Attachment> fileAttachment(
    const std::string& file, std::size_t maxBytes, std::string& error)
{
    // The calls that take an error code report trouble through it instead of throwing.
    std::error_code code;
    std::filesystem::path path(file);
    // The type is tested first, so a directory or a pipe is never opened. Opening the stream is
    // the test for read permission; it is closed again at once.
    if (!std::filesystem::is_regular_file(path, code) || !std::ifstream(path, std::ios::binary)) {
        error = "say: attachment " + file + " is not a readable file";
        return std::nullopt;
    }
    // On failure the returned size means nothing, so the code is tested before it. A file of
    // exactly `maxBytes` is accepted.
    auto size = std::filesystem::file_size(path, code);
    if (code || size > maxBytes) {
        error = "say: attachment " + file + " is larger than " + std::to_string(maxBytes) + " bytes";
        return std::nullopt;
    }
    ZLChatMessage::Attachment attachment;
    // Only the last part of the path becomes the name: "/tmp/a/plan.pdf" is sent as "plan.pdf",
    // while the whole path stays in `file`.
    attachment.name = path.filename().string();
    attachment.file = path;
    return attachment;
}

} // namespace

// The chat controller is dereferenced here, so it must exist before this object is made. It is
// held by reference and must also outlive this object, whose destructor still calls it.
ZNChatCommands::ZNChatCommands(ZLController& controller, std::shared_ptr<ZNEventWriter> writer)
    : m_controller(controller)
    , m_chats(*controller.chatController())
    , m_writer(std::move(writer))
{
    m_chats.addObserver(this);
}

ZNChatCommands::~ZNChatCommands()
{
    m_chats.removeObserver(this);
}

// The list has to agree with the branches of dispatch(): a name added only here would be run as
// "history".
bool ZNChatCommands::handles(const std::string& name)
{
    static const char* const names[]
        = { "chat", "invite", "say", "fetch", "typing", "read", "leave", "chats", "history" };
    for (const char* known : names) {
        if (name == known) {
            return true;
        }
    }
    return false;
}

// Expects a name that handles() has accepted, as its last branch takes whatever is left. The test
// for the friends controller stands here once for all commands; chat() and invite() use that
// controller without testing it again.
void ZNChatCommands::dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    if (!m_controller.friendsController()) {
        m_writer->result(id, false, name + ": the device is not running");
    } else if (name == "chat") {
        chat(command, id);
    } else if (name == "invite") {
        invite(command, id);
    } else if (name == "say") {
        say(command, id);
    } else if (name == "fetch") {
        fetch(command, id);
    } else if (name == "typing") {
        typing(command, id);
    } else if (name == "read") {
        read(command, id);
    } else if (name == "leave") {
        leave(command, id);
    } else if (name == "chats") {
        chats(id);
    } else {
        history(command, id);
    }
}

nlohmann::json ZNChatCommands::describe(const ZLChatSession& session)
{
    nlohmann::json participants = nlohmann::json::array();
    for (const auto& participant : session.participants()) {
        // Joined and connected are separate facts: a device that has joined may have no open
        // channel at the moment. One that is only invited, or is blocked, does not count as
        // joined.
        bool joined = participant->joinID != ZLChatSessionParticipant::kInvited && !participant->isBlocked();
        participants.push_back({ { "device", participant->deviceHashname }, { "profile", participant->profileHashname },
            { "joined", joined }, { "connected", participant->hasOpenChannel() } });
    }
    return { { "chat", session.fullChatIdentifier() }, { "host", session.hostHashname() },
        { "participants", participants }, { "locked", session.locked() } };
}

// On a null return the failure has already been written, so callers just return; a second result
// for the same id would follow otherwise. `name` is the command's, used to begin the error text.
std::shared_ptr<ZLChatSession> ZNChatCommands::namedChat(
    const std::string& name, const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, name);
    auto full = fields.text("chat", "a chat identifier (8 hex digits, \"@\", the host's hashname)", isFullChat);
    if (!full) {
        m_writer->result(id, false, fields.error());
        return nullptr;
    }
    auto session = m_chats.sessionWithFullIdentifier(*full);
    if (!session) {
        m_writer->result(id, false, name + ": no chat " + *full);
    }
    return session;
}

void ZNChatCommands::chat(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "chat");
    auto profiles = fields.texts("with", "a list of 1 to 64 friends' profile hashnames", kMaxFriends, isHashname);
    // Covers two cases: a field that is missing or malformed, for which the reader has an error
    // text, and a list that was read without error but is empty, which needs a text of its own.
    if (!profiles || profiles->empty()) {
        m_writer->result(id, false, fields.failed() ? fields.error() : "chat: \"with\" must name at least one friend");
        return;
    }
    std::vector<std::shared_ptr<ZLFriend>> friends;
    for (const auto& profile : *profiles) {
        auto record = m_controller.friendsController()->friendWithProfileHashname(profile);
        // A record alone is not enough, since it can be in a state other than Friends. One name
        // that fails ends the command before any chat is made.
        if (!record || record->state() != ZLFriend::State::Friends) {
            m_writer->result(id, false, "chat: " + profile + " is not a friend");
            return;
        }
        friends.push_back(record);
    }
    auto session = m_chats.chatWithFriends(friends);
    if (!session) {
        m_writer->result(id, false, "chat: no device of these friends is known");
        return;
    }
    m_writer->result(id, true, {}, describe(*session));
}

void ZNChatCommands::invite(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "invite");
    auto profile = fields.text("friend", "a friend's profile hashname (64 lowercase hex digits)", isHashname);
    if (!profile) {
        m_writer->result(id, false, fields.error());
        return;
    }
    auto session = namedChat("invite", command, id);
    if (!session) {
        return;
    }
    // Tested before the friend is looked up, so on someone else's chat this is the answer even
    // when the profile is no friend.
    if (!session->isHost()) {
        m_writer->result(id, false, "invite: only the chat's host invites");
        return;
    }
    auto record = m_controller.friendsController()->friendWithProfileHashname(*profile);
    if (!record || record->state() != ZLFriend::State::Friends) {
        m_writer->result(id, false, "invite: " + *profile + " is not a friend");
        return;
    }
    // A false return is answered as "nobody left to add", so inviting a friend whose devices are
    // all in the chat is an error, not a silent success.
    if (!m_chats.invite(*session, *record)) {
        m_writer->result(id, false, "invite: every device of " + *profile + " is in the chat already");
        return;
    }
    m_writer->result(id, true, {}, describe(*session));
}

void ZNChatCommands::say(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "say");
    // The limit counts bytes, not characters: in UTF-8 an "é" uses two. An empty text passes this
    // test.
    auto text = fields.text("text", "a text of at most 65536 bytes",
        [](const std::string& value) { return value.size() <= ZLChatMessage::kMaxTextBytes; });
    // Optional, yet dereferenced below without a test of its own: once failed() is ruled out, the
    // code relies on an absent list being returned as an empty one.
    auto files = fields.optionalTexts("attachments", "a list of at most 16 file paths", kMaxAttachments);
    if (fields.failed()) {
        m_writer->result(id, false, fields.error());
        return;
    }
    auto session = namedChat("say", command, id);
    if (!session) {
        return;
    }
    // All files are checked before anything is sent, so one bad path means no message at all,
    // rather than a message with some of its attachments.
    std::vector<ZLChatMessage::Attachment> attachments;
    for (const auto& file : *files) {
        std::string error;
        auto attachment = fileAttachment(file, m_chats.maxAttachmentBytes(), error);
        if (!attachment) {
            m_writer->result(id, false, error);
            return;
        }
        attachments.push_back(std::move(*attachment));
    }
    auto messageID = session->sendMessage(*text, attachments);
    if (!messageID) {
        m_writer->result(id, false, "say: the chat takes no more messages");
        return;
    }
    // This id is the one that "receipt", "delivery", "progress" and "attachment" events name
    // later, and that "fetch" takes.
    m_writer->result(id, true, {}, { { "message", *messageID } });
}

void ZNChatCommands::fetch(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "fetch");
    auto messageID = fields.text(
        "message", "a message id", [](const std::string& value) { return ZLChatIdentifiers::isMessageID(value); });
    auto name = fields.text("name", "an attachment's file name",
        [](const std::string& value) { return ZLChatIdentifiers::isPlainFileName(value); });
    // Both fields are read before this test, so the two dereferences below rest on it.
    if (fields.failed()) {
        m_writer->result(id, false, fields.error());
        return;
    }
    auto session = namedChat("fetch", command, id);
    if (!session) {
        return;
    }
    // The sense is reversed: a returned value is the reason for a refusal, and no value means the
    // fetch was accepted.
    if (auto refused = m_chats.fetchAttachment(session->fullChatIdentifier(), *messageID, *name)) {
        m_writer->result(id, false, "fetch: " + *refused);
        return;
    }
    // Says only that the request was taken. The outcome is told by an "attachment" event, with
    // "file" when the attachment was saved or "error" when it failed.
    m_writer->result(id, true);
}

void ZNChatCommands::typing(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "typing");
    auto state = fields.text("state", "\"composing\" or \"paused\"",
        [](const std::string& value) { return value == "composing" || value == "paused"; });
    if (!state) {
        m_writer->result(id, false, fields.error());
        return;
    }
    auto session = namedChat("typing", command, id);
    if (!session) {
        return;
    }
    // The field's check let only two words through, so the other branch can only be "paused".
    if (*state == "composing") {
        session->startedTyping();
    } else {
        session->stoppedTyping();
    }
    m_writer->result(id, true);
}

void ZNChatCommands::read(const nlohmann::json& command, const nlohmann::json& id)
{
    auto session = namedChat("read", command, id);
    if (!session) {
        return;
    }
    // Focus comes first, so that the count in the answer is the one left after it.
    m_chats.focus(session->fullChatIdentifier());
    m_writer->result(id, true, {}, { { "unread", session->unreadMessageCount() } });
}

void ZNChatCommands::leave(const nlohmann::json& command, const nlohmann::json& id)
{
    auto session = namedChat("leave", command, id);
    if (!session) {
        return;
    }
    // The shared pointer held here keeps the session alive during the call, even if leaving makes
    // others let go of it.
    session->leave();
    m_writer->result(id, true);
}

void ZNChatCommands::chats(const nlohmann::json& id)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& session : m_chats.sessions()) {
        auto described = describe(*session);
        // Added here and not in describe(), because chatChanged() compares what describe()
        // returns: a count in there would turn each unread message into a "chat" event.
        described["unread"] = session->unreadMessageCount();
        list.push_back(std::move(described));
    }
    m_writer->result(id, true, {}, { { "chats", list } });
}

void ZNChatCommands::history(const nlohmann::json& command, const nlohmann::json& id)
{
    ZNCommandField fields(command, "history");
    auto query = fields.text("query", "a search text of 1 to 1024 bytes",
        [](const std::string& value) { return !value.empty() && value.size() <= kMaxQueryBytes; });
    auto chat = fields.optionalText("chat", "a chat identifier (8 hex digits, \"@\", the host's hashname)", isFullChat);
    // An optional chat that is absent and one that is malformed both come back without a value;
    // only failed() tells them apart. Without this test a malformed chat would widen the search to
    // all chats.
    if (fields.failed()) {
        m_writer->result(id, false, fields.error());
        return;
    }
    auto* database = m_controller.databaseController();
    if (!database) {
        m_writer->result(id, false, "history: the device has no database");
        return;
    }
    // With a chat named, more rows are read so that its own are not
    // crowded out by other chats'.
    auto rows = database->searchChatHistory(*query, chat ? kHistoryLimit * 10 : kHistoryLimit);
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& row : rows) {
        // Other chats' rows are skipped before the limit is tested, so they use up none of it.
        // With a chat named, up to ten times the limit is read and at most the limit is sent;
        // matches beyond the rows read are not found.
        if (chat && row.chatIdentifier != *chat) {
            continue;
        }
        if (messages.size() >= static_cast<std::size_t>(kHistoryLimit)) {
            break;
        }
        messages.push_back({ { "chat", row.chatIdentifier }, { "from", row.deviceHashname }, { "at", row.timestamp },
            { "text", row.messageText } });
    }
    m_writer->result(id, true, {}, { { "messages", messages } });
}

void ZNChatCommands::chatChanged(ZLChatSession& session)
{
    auto described = describe(session);
    // For a chat not seen before, the map creates a null value, which never equals the described
    // object, so the first call writes an event. As this is a reference, the assignment below
    // updates the map itself.
    auto& shown = m_shown[session.fullChatIdentifier()];
    if (shown == described) {
        return;
    }
    shown = described;
    m_writer->event("chat", described);
}

void ZNChatCommands::sessionMessage(ZLChatSession& session, const ZLChatMessage& message)
{
    // Comes first, so that a reader of the events knows the chat and its current participants
    // before a message in it arrives.
    chatChanged(session);
    // A message without a participant counts as our own. The null test has to come first, and the
    // two choices below follow the participant pointer only when this is false.
    bool own = !message.participant || message.participant->isMe();
    std::string device
        = own ? m_controller.friendsController()->myDeviceHashname() : message.participant->deviceHashname;
    std::string profile
        = own ? m_controller.friendsController()->myProfileHashname() : message.participant->profileHashname;
    std::string html = message.htmlText();
    nlohmann::json attachments = nlohmann::json::array();
    for (const auto& link :
        ZLChatAttachmentLinks::find(html, device, session.chatIdentifier(), session.fullChatIdentifier())) {
        attachments.push_back({ { "name", link.name }, { "url", link.url }, { "image", link.image } });
    }
    // What a page may build: attachments only of this chat on the sender's
    // own device.
    ZLMessageHTMLSanitizer sanitizer({ session.chatIdentifier(), device });
    // "html" is the message's markup unchanged, and "safe" is what the sanitizer leaves of it for
    // this chat and sending device. A reader that shows markup has to choose between them
    // knowingly.
    m_writer->event("message",
        { { "chat", session.fullChatIdentifier() }, { "message", message.messageID }, { "device", device },
            { "profile", profile }, { "own", own }, { "at", message.at }, { "text", message.text }, { "html", html },
            { "safe", sanitizer.sanitize(html) }, { "attachments", attachments } });
}

void ZNChatCommands::sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
    const ZLChatSessionParticipant& participant, const std::string& state)
{
    // Our own reading of a message is no receipt.
    if (participant.isMe()) {
        return;
    }
    m_writer->event("receipt",
        { { "chat", session.fullChatIdentifier() }, { "message", message.messageID },
            { "device", participant.deviceHashname }, { "state", state } });
}

// Unlike receipts, deliveries are passed on for whichever recipient is named, with no test for our
// own device.
void ZNChatCommands::sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
    const ZLChatSessionParticipant& recipient, const std::string& state)
{
    m_writer->event("delivery",
        { { "chat", session.fullChatIdentifier() }, { "message", message.messageID },
            { "device", recipient.deviceHashname }, { "state", state } });
}

// Starting and stopping share one event type; "state" tells them apart, in the same two words the
// "typing" command takes.
void ZNChatCommands::sessionParticipantStartedTyping(
    ZLChatSession& session, const ZLChatSessionParticipant& participant)
{
    m_writer->event("typing",
        { { "chat", session.fullChatIdentifier() }, { "device", participant.deviceHashname },
            { "state", "composing" } });
}

void ZNChatCommands::sessionParticipantStoppedTyping(
    ZLChatSession& session, const ZLChatSessionParticipant& participant)
{
    m_writer->event("typing",
        { { "chat", session.fullChatIdentifier() }, { "device", participant.deviceHashname }, { "state", "paused" } });
}

void ZNChatCommands::sessionAttachmentSaved(
    ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::filesystem::path& file)
{
    // Shares its type with the failure event: "file" is present here, "error" there.
    m_writer->event("attachment",
        { { "chat", session.fullChatIdentifier() }, { "message", message.messageID }, { "name", name },
            { "file", file.string() } });
}

void ZNChatCommands::sessionAttachmentProgress(ZLChatSession& session, const ZLChatMessage& message,
    const std::string& name, std::size_t bytes, std::optional<std::size_t> total)
{
    nlohmann::json event = { { "chat", session.fullChatIdentifier() }, { "message", message.messageID },
        { "name", name }, { "bytes", bytes } };
    // Left out when the size is not known, so a reader must be ready for a "progress" event
    // without it.
    if (total) {
        event["total"] = *total;
    }
    m_writer->event("progress", event);
}

void ZNChatCommands::sessionAttachmentFailed(
    ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::string& reason)
{
    m_writer->event("attachment",
        { { "chat", session.fullChatIdentifier() }, { "message", message.messageID }, { "name", name },
            { "error", reason } });
}
