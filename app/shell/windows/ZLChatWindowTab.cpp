#include "ZLChatWindowTab.h"

#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZLFriendStatus.h"
#include "ZLTranscriptMessageBuilder.h"
#include "chat/ZLChatAlert.h"
#include "chat/ZLChatAttachmentLinks.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "chat/ZLHTTPMetaResolver.h"
#include "chat/ZLHeadlessChatTab.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendsController.h"
#include "storage/ZLDatabaseController.h"

#include <QUrl>
#include <algorithm>
#include <atomic>

namespace {
std::string nextKey()
{
    static std::atomic<std::uint64_t> counter { 0 };
    return "chat-" + std::to_string(++counter);
}
} // namespace

ZLChatWindowTab::ZLChatWindowTab(Context& context, const std::shared_ptr<ZLHeadlessChatTab>& headless)
    : m_context(context)
    , m_headless(headless)
    , m_headlessKey(headless.get())
    , m_key(nextKey())
{
    m_typingTimer.setSingleShot(true);
    m_typingTimer.setInterval(m_context.typingPauseMillis);
    connect(&m_typingTimer, &QTimer::timeout, this, &ZLChatWindowTab::stopTyping);
    if (auto running = session()) {
        m_processing = !running->isEstablished() && running->isOpen();
        m_inputEnabled = !running->locked();
        if (auto alert = running->alert()) {
            m_transcript.showAlert(alert->alertText);
        }
    }
}

ZLChatWindowTab::~ZLChatWindowTab()
{
    // Lookups still on the network must not answer a tab that is gone.
    if (auto headless = m_headless.lock()) {
        for (auto* lookup : m_lookups) {
            headless->dropLookup(lookup);
        }
    }
}

std::shared_ptr<ZLChatSession> ZLChatWindowTab::session() const
{
    auto headless = m_headless.lock();
    return headless ? headless->session() : nullptr;
}

bool ZLChatWindowTab::shows(const ZLHeadlessChatTab* headless) const
{
    return headless == m_headlessKey && !m_headless.expired();
}

// Names --------------------------------------------------------------------------

std::string ZLChatWindowTab::myName() const
{
    if (m_context.database) {
        const auto& me = m_context.database->me();
        std::string name = me.firstname;
        if (!me.lastname.empty()) {
            name += (name.empty() ? "" : " ") + me.lastname;
        }
        if (!name.empty()) {
            return name;
        }
    }
    return "Me";
}

std::string ZLChatWindowTab::nameOfDevice(const std::string& deviceHashname, const std::string& profileHashname) const
{
    if (!profileHashname.empty()) {
        if (auto person = m_context.friends.friendWithProfileHashname(profileHashname)) {
            return person->displayName();
        }
    }
    // Somebody we know nothing of: the start of the device's ID.
    return deviceHashname.substr(0, 8);
}

std::string ZLChatWindowTab::nameOf(const ZLChatSessionParticipant& participant) const
{
    return participant.isMe() ? myName() : nameOfDevice(participant.deviceHashname, participant.profileHashname);
}

std::vector<ZLChatWindowTab::Person> ZLChatWindowTab::shownParticipants() const
{
    std::vector<Person> people;
    auto running = session();
    if (!running) {
        return people;
    }
    for (const auto& participant : running->participants()) {
        if (!participant->hasOpenChannel()) {
            continue;
        }
        const std::string& profile = participant->profileHashname;
        bool seen = std::any_of(people.begin(), people.end(), [&](const Person& p) {
            return profile.empty() ? p.deviceHashname == participant->deviceHashname : p.profileHashname == profile;
        });
        if (!seen) {
            people.push_back({ profile, participant->deviceHashname, nameOf(*participant) });
        }
    }
    return people;
}

std::string ZLChatWindowTab::soleProfile() const
{
    auto running = session();
    if (!running || running->isMultiParty() || running->participants().empty()) {
        return {};
    }
    return running->participants().front()->profileHashname;
}

bool ZLChatWindowTab::isMultiParty() const
{
    auto running = session();
    return running && running->isMultiParty();
}

bool ZLChatWindowTab::isHost() const
{
    auto running = session();
    return running && running->isHost();
}

QString ZLChatWindowTab::displayName() const
{
    auto running = session();
    if (!running) {
        return QStringLiteral("Chat");
    }
    std::vector<std::string> names;
    for (const auto& participant : running->participants()) {
        std::string name = nameOf(*participant);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return QStringLiteral("Chat");
    }
    std::string joined;
    for (const auto& name : names) {
        joined += (joined.empty() ? "" : ", ") + name;
    }
    return QString::fromStdString(joined);
}

QString ZLChatWindowTab::windowTitle() const
{
    return isMultiParty() ? displayName() : QStringLiteral("Chat with %1").arg(displayName());
}

QString ZLChatWindowTab::label() const
{
    return m_unread > 0 ? QStringLiteral("%1 (%2)").arg(displayName()).arg(m_unread) : displayName();
}

QString ZLChatWindowTab::statusText() const
{
    auto person = m_context.friends.friendWithProfileHashname(soleProfile());
    return person ? ZLFriendStatus::text(*person) : QString();
}

QByteArray ZLChatWindowTab::pictureData() const
{
    auto person = m_context.friends.friendWithProfileHashname(soleProfile());
    if (!person || person->thumbnail().empty()) {
        return {};
    }
    const auto& bytes = person->thumbnail();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// Focus and unread ---------------------------------------------------------------

void ZLChatWindowTab::gotFocus()
{
    m_hasFocus = true;
    if (auto running = session()) {
        m_context.chats.focus(running->fullChatIdentifier());
    }
    refreshUnread();
}

void ZLChatWindowTab::lostFocus()
{
    m_hasFocus = false;
    if (auto running = session()) {
        running->lostFocus();
    }
}

void ZLChatWindowTab::refreshUnread()
{
    auto running = session();
    std::size_t unread = running ? running->unreadMessageCount() : 0;
    if (unread != m_unread) {
        m_unread = unread;
        emit changed();
    }
}

// Typing and sending --------------------------------------------------------------

void ZLChatWindowTab::inputChanged(bool hasText)
{
    if (hasText) {
        if (!m_typingTimer.isActive()) {
            startTyping();
        }
        m_typingTimer.start();
    } else if (m_typingTimer.isActive()) {
        stopTyping();
    }
}

void ZLChatWindowTab::startTyping()
{
    m_typingSent = true;
    if (auto running = session()) {
        running->startedTyping();
    }
    emit typingStarted();
}

void ZLChatWindowTab::stopTyping()
{
    m_typingTimer.stop();
    if (!m_typingSent) {
        return;
    }
    m_typingSent = false;
    if (auto running = session()) {
        running->stoppedTyping();
    }
    emit typingStopped();
}

bool ZLChatWindowTab::send(const QString& text, const std::vector<ZLChatMessage::Attachment>& attachments,
    const std::vector<std::uint64_t>& sizes)
{
    auto running = session();
    if (!running || (text.isEmpty() && attachments.empty())) {
        return false;
    }
    stopTyping();
    auto identifier = running->sendMessage(text.toStdString(), attachments);
    if (!identifier) {
        return false;
    }
    // Files other than pictures are listed with their size; the session
    // reports no progress for sending them.
    for (std::size_t i = 0; i < attachments.size() && i < sizes.size(); ++i) {
        if (!attachments[i].file.empty()) {
            m_transcript.attachmentProgress(*identifier, attachments[i].name, sizes[i], sizes[i]);
        }
    }
    return true;
}

// Adding participants -------------------------------------------------------------

bool ZLChatWindowTab::addDevice(const std::string& deviceHashname)
{
    auto running = session();
    if (!running || !running->isHost() || deviceHashname == m_context.friends.myDeviceHashname()) {
        return false;
    }
    auto identity = m_context.chats.app().node().identities().identityFromHashname(deviceHashname);
    if (auto person = identity ? m_context.friends.friendWithDeviceIdentity(identity) : nullptr) {
        person->establishConnections();
        return m_context.chats.invite(*running, *person);
    }
    if (!running->addParticipant(deviceHashname, true)) {
        return false;
    }
    running->establishSession();
    return true;
}

bool ZLChatWindowTab::addFriend(const std::string& profileHashname)
{
    auto running = session();
    auto person = m_context.friends.friendWithProfileHashname(profileHashname);
    if (!running || !person) {
        return false;
    }
    person->establishConnections();
    return m_context.chats.invite(*running, *person);
}

bool ZLChatWindowTab::requestFriendship(const std::string& profileHashname)
{
    auto person = profileHashname.empty() ? nullptr : m_context.friends.friendWithProfileHashname(profileHashname);
    if (!person) {
        return false;
    }
    person->requestFriendship();
    return true;
}

// Session calls ----------------------------------------------------------------------

void ZLChatWindowTab::sessionStarting()
{
    m_processing = true;
    emit changed();
}

void ZLChatWindowTab::sessionLocked()
{
    if (m_inputEnabled) {
        m_inputEnabled = false;
        emit inputEnabledChanged();
    }
}

void ZLChatWindowTab::sessionLeft()
{
    // The headless tab dropped its lookups.
    m_lookups.clear();
}

void ZLChatWindowTab::sessionUnlocked()
{
    m_processing = false;
    if (!m_inputEnabled) {
        m_inputEnabled = true;
        emit inputEnabledChanged();
    }
    auto running = session();
    if (running && !running->alert()) {
        m_transcript.removeAlert();
    }
    emit changed();
}

void ZLChatWindowTab::sessionFailed()
{
    m_processing = false;
    emit changed();
}

void ZLChatWindowTab::sessionParticipantsUpdate()
{
    emit changed();
}

void ZLChatWindowTab::sessionAlert(const ZLChatAlert& alert)
{
    m_transcript.showAlert(alert.alertText);
}

void ZLChatWindowTab::drawMessage(const ZLChatMessage& message)
{
    auto running = session();
    if (!running) {
        return;
    }
    const bool own = !message.participant || message.participant->isMe();
    ZLTranscriptMessageBuilder::Sender sender;
    if (own) {
        sender.deviceHashname = m_context.friends.myDeviceHashname();
        sender.name = myName();
        if (m_context.database && !m_context.database->me().thumbnail.empty()) {
            sender.pictureTimestamp = m_context.database->me().lastModified;
        }
    } else {
        sender.deviceHashname = message.participant->deviceHashname;
        sender.name = nameOf(*message.participant);
        auto person = m_context.friends.friendWithProfileHashname(message.participant->profileHashname);
        if (person && !person->thumbnail().empty()) {
            sender.pictureTimestamp = person->lastModified();
        }
    }
    m_transcript.incomingMessage(ZLTranscriptMessageBuilder::build(
        running->chatIdentifier(), message.messageID, sender, message.at, message.text, message.htmlText()));
}

void ZLChatWindowTab::sessionMessage(const ZLChatMessage& message)
{
    drawMessage(message);
    m_transcript.scrollToBottom();
    // Typing ends with the message.
    if (message.participant && !message.participant->isMe()) {
        m_typing.stopped(message.participant->profileHashname.empty() ? message.participant->deviceHashname
                                                                      : message.participant->profileHashname);
        emit typingChanged();
    }
    if (m_hasFocus) {
        gotFocus();
    }
    refreshUnread();
    emit messageArrived();
}

void ZLChatWindowTab::sessionMessageUpdated(
    const ZLChatMessage& message, const ZLChatSessionParticipant& participant, const std::string& state)
{
    m_transcript.updateMessage(message.messageID, participant.isMe() ? "" : nameOf(participant), state);
    refreshUnread();
}

void ZLChatWindowTab::sessionMessageDelivery(
    const ZLChatMessage& message, const ZLChatSessionParticipant& recipient, const std::string& state)
{
    m_transcript.updateMessage(message.messageID, nameOf(recipient), state);
}

void ZLChatWindowTab::sessionParticipantStartedTyping(const ZLChatSessionParticipant& participant)
{
    m_typing.started(participant.profileHashname.empty() ? participant.deviceHashname : participant.profileHashname,
        nameOf(participant));
    emit typingChanged();
}

void ZLChatWindowTab::sessionParticipantStoppedTyping(const ZLChatSessionParticipant& participant)
{
    m_typing.stopped(participant.profileHashname.empty() ? participant.deviceHashname : participant.profileHashname);
    emit typingChanged();
}

void ZLChatWindowTab::sessionParticipantStatus(const ZLChatSessionParticipant& participant, const std::string& state)
{
    emit changed();
    m_transcript.incomingStatus(nameOf(participant), state);
    m_transcript.scrollToBottom();
}

void ZLChatWindowTab::sessionAttachmentProgress(
    const ZLChatMessage& message, const std::string& name, std::size_t bytes, std::optional<std::size_t> total)
{
    std::optional<std::uint64_t> of;
    if (total) {
        of = *total;
    }
    m_transcript.attachmentProgress(message.messageID, name, bytes, of);
}

void ZLChatWindowTab::sessionAttachmentFailed(
    const ZLChatMessage& message, const std::string& name, const std::string& /*reason*/)
{
    m_requestedFiles.erase({ message.messageID, name });
    m_transcript.incomingStatus("", "could not fetch " + name);
}

void ZLChatWindowTab::sessionAttachmentSaved(
    const ZLChatMessage& message, const std::string& name, const std::filesystem::path& file)
{
    const auto key = std::make_pair(message.messageID, name);
    m_savedFiles[key] = file;
    if (m_requestedFiles.erase(key) > 0) {
        m_transcript.incomingStatus("", name + " saved");
        if (m_context.showFile) {
            m_context.showFile(file);
        }
    }
}

void ZLChatWindowTab::transcriptOpensAttachment(const std::string& url)
{
    auto running = session();
    const auto marker = url.find("/attachments/");
    if (!running || url.rfind("thtp://", 0) != 0 || marker == std::string::npos) {
        return;
    }
    // "thtp://<device>/chat/<chat>/attachments/<name>": the engine may
    // write the name's escapes its own way, so names are compared decoded.
    const std::string device = url.substr(7, url.find('/', 7) - 7);
    const std::string clicked
        = QUrl::fromPercentEncoding(QByteArray::fromStdString(url.substr(marker + 13))).toStdString();
    // The newest message from someone else that links this attachment: a
    // link only counts as an attachment of the message that carries it.
    const auto& messages = running->messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto& message = *it;
        if (!message->participant || m_context.friends.isMyDevice(message->participant->deviceHashname)) {
            continue;
        }
        for (const auto& link : ZLChatAttachmentLinks::find(message->htmlText(), message->participant->deviceHashname,
                 running->chatIdentifier(), running->fullChatIdentifier())) {
            if (link.name != clicked || message->participant->deviceHashname != device) {
                continue;
            }
            const auto key = std::make_pair(message->messageID, link.name);
            if (auto saved = m_savedFiles.find(key); saved != m_savedFiles.end()) {
                if (m_context.showFile) {
                    m_context.showFile(saved->second);
                }
                return;
            }
            if (m_requestedFiles.count(key) > 0) {
                return;
            }
            if (auto refusal
                = m_context.chats.fetchAttachment(running->fullChatIdentifier(), message->messageID, link.name)) {
                m_transcript.incomingStatus("", "could not fetch " + link.name + ": " + *refusal);
                return;
            }
            m_requestedFiles.insert(key);
            return;
        }
    }
}

// History ----------------------------------------------------------------------------

void ZLChatWindowTab::showLoggedHistory()
{
    auto running = session();
    auto* database = m_context.database;
    if (!running || !database || database->getConfigValueForKey("logChatHistory").value_or("YES") != "YES") {
        return;
    }
    // What the session still holds is drawn from the session itself.
    std::optional<std::uint64_t> firstHeld;
    if (!running->messages().empty()) {
        firstHeld = running->messages().front()->at;
    }
    const std::string& myDevice = m_context.friends.myDeviceHashname();
    int n = 0;
    for (const auto& entry :
        database->chatHistoryForIdentifier(running->fullChatIdentifier(), m_context.historyLimit)) {
        ++n;
        if (entry.timestamp < 0 || (firstHeld && static_cast<std::uint64_t>(entry.timestamp) >= *firstHeld)) {
            continue;
        }
        ZLTranscriptMessageBuilder::Sender sender;
        sender.deviceHashname = entry.deviceHashname;
        if (entry.deviceHashname == myDevice) {
            sender.name = myName();
        } else {
            auto participant = running->participantWithDeviceHashname(entry.deviceHashname);
            sender.name = nameOfDevice(entry.deviceHashname, participant ? participant->profileHashname : "");
        }
        m_transcript.incomingMessage(
            ZLTranscriptMessageBuilder::build(running->chatIdentifier(), "history-" + std::to_string(n), sender,
                static_cast<std::uint64_t>(entry.timestamp), entry.messageText, entry.messageHTML));
    }
}

void ZLChatWindowTab::showSessionMessages()
{
    auto running = session();
    if (!running) {
        return;
    }
    for (const auto& message : running->messages()) {
        drawMessage(*message);
    }
    refreshUnread();
}

// Link previews -------------------------------------------------------------------------

bool ZLChatWindowTab::transcriptRequestsMetaData(const std::string& url, const std::string& messageIdentifier)
{
    auto headless = m_headless.lock();
    if (!headless || !m_context.fetcher || !m_context.providers) {
        return false;
    }
    std::string setting = m_context.database
        ? m_context.database->getConfigValueForKey("resolveURLMetadata").value_or("known")
        : std::string("known");
    if (setting == "NO") {
        return false;
    }
    ZLHTTPMetaResolver::Services services { *m_context.fetcher, *m_context.providers, m_context.center,
        m_context.previewImages, m_context.friends.myDeviceHashname() };
    auto resolver = std::make_unique<ZLHTTPMetaResolver>(std::move(services));
    resolver->setDelegate(this);
    ZLHTTPMetaResolver& lookup = headless->adoptLookup(std::move(resolver));
    m_lookups.push_back(&lookup);
    if (!lookup.requestMetaDataForURL(url, messageIdentifier, setting)) {
        forgetLookup(lookup);
        return false;
    }
    return true;
}

void ZLChatWindowTab::metaDataResolved(ZLHTTPMetaResolver& resolver, const std::string& json)
{
    auto metadata = nlohmann::json::parse(json, nullptr, false);
    if (metadata.is_object()) {
        m_transcript.incomingMetaData(resolver.requestIdentifier(), resolver.requestURL(), metadata);
    }
    forgetLookup(resolver);
}

void ZLChatWindowTab::metaDataFailed(ZLHTTPMetaResolver& resolver, const std::string& /*reason*/)
{
    forgetLookup(resolver);
}

void ZLChatWindowTab::forgetLookup(ZLHTTPMetaResolver& resolver)
{
    std::erase(m_lookups, &resolver);
    if (auto headless = m_headless.lock()) {
        headless->dropLookup(&resolver);
    }
}
