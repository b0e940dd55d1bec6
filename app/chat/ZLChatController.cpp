/*
 * Keeps the running chats, one tab for each, and connects them to friends, stored data, incoming
 * channels and attachment fetches. Chats begin from the saved records, from a friend the user
 * picks, or from a join that arrives on a channel, and each is put in m_tabs, which the lookups
 * walk. The controller is the first entry in its own observer list, and in that role it logs
 * messages, passes them to the fetcher and drops chats that failed. Timers carry a weak reference
 * to m_alive, and their work looks chats and friends up again by identifier.
 */
#include "ZLChatController.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "THPacket.h"
#include "THReliableChannel.h"
#include "ZLChatAttachmentFetcher.h"
#include "ZLChatIdentifiers.h"
#include "ZLChatMessage.h"
#include "ZLChatMessagesStore.h"
#include "ZLChatSession.h"
#include "ZLChatSessionParticipant.h"
#include "ZLHeadlessChatTab.h"
#include "ZLParkedJoins.h"
#include "events/ZLAppContext.h"
#include "events/ZLNotificationCenter.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "storage/ZLDatabaseController.h"

#include <algorithm>

namespace {

// A missing "to", or one that is not a string, gives an empty result, which incomingChat() puts
// through the same identifier check as any other.
std::string joinTarget(const THPacket& packet)
{
    auto to = packet.json().find("to");
    return to != packet.json().end() && to->is_string() ? to->get<std::string>() : std::string();
}

} // namespace

ZLChatController::ZLChatController(ZLAppContext& app, ZLDatabaseController* database, ZLFriendsController& friends,
    ZLTHTPServer& thtpServer, ZLChatRateLimiter::Limits limits)
    : m_app(app)
    , m_database(database)
    , m_friends(friends)
    , m_thtpServer(thtpServer)
    , m_events(app.notificationCenter(), "ZLChatController", this)
    , m_parked(std::make_shared<ZLParkedJoins>(app.node().scheduler()))
    , m_limiter(limits)
    , m_alive(std::make_shared<bool>(true))
{
    // The database may be null: the store is then built without one, and the settings, folder and
    // history methods below each test for it.
    THNodeContext& node = app.node();
    m_store = std::make_unique<ZLChatMessagesStore>(
        database ? database->messagesDatabase() : nullptr, [&node] { return node.clock().wallSeconds(); },
        [this](const std::string& what) { m_events.error("chatStore", "{}", what); });
    m_observers.push_back(this);
    // Observers hear results from a copy of the list: one may remove itself.
    m_fetcher = std::make_unique<ZLChatAttachmentFetcher>(
        *this,
        [this](ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
            const std::filesystem::path& file) {
            // The copy keeps the loop valid when an observer adds or removes entries in
            // m_observers during its call.
            auto observers = m_observers;
            for (auto* observer : observers) {
                observer->sessionAttachmentSaved(session, message, name, file);
            }
        },
        [this](
            ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::string& reason) {
            auto observers = m_observers;
            for (auto* observer : observers) {
                observer->sessionAttachmentFailed(session, message, name, reason);
            }
        },
        [this](ZLChatSession& session, const ZLChatMessage& message, const std::string& name, std::size_t bytes,
            std::optional<std::size_t> total) {
            auto observers = m_observers;
            for (auto* observer : observers) {
                observer->sessionAttachmentProgress(session, message, name, bytes, total);
            }
        });
}

ZLChatController::~ZLChatController()
{
    // The fetcher goes first because it refers back to this object as its services. Its destructor
    // removes unfinished part files.
    m_fetcher.reset();
    // The timer callbacks capture this object, so the ones still pending are cancelled before its
    // members go.
    for (auto timer : m_timers) {
        m_app.node().scheduler().cancelTimer(timer);
    }
    m_parked->clear();
    for (auto& tab : m_tabs) {
        tab->attachChatSession(nullptr);
    }
}

void ZLChatController::restoreSessions()
{
    static constexpr std::string_view method = "restoreSessions";
    m_events.methodCall(method);
    for (const auto& record : m_store->sessions()) {
        // A chat that already has a tab is left as it is, so calling this again does not open a
        // second session for the same record.
        if (sessionWithFullIdentifier(record.fullChatIdentifier)) {
            continue;
        }
        auto session = ZLChatSession::restore(*this, m_store.get(), record);
        if (!session) {
            m_events.warning(method, "saved chat {} cannot be restored", record.fullChatIdentifier);
            continue;
        }
        // The tab comes before resume(), so that lookups made while the session resumes can
        // already find it.
        addTab(session);
        session->resume();
    }
}

void ZLChatController::shutDown()
{
    m_parked->clear();
}

// The tab is what keeps the session listed: a session without one is not found by the lookups, by
// sessions() or by thtpRequest().
std::shared_ptr<ZLHeadlessChatTab> ZLChatController::addTab(const std::shared_ptr<ZLChatSession>& session)
{
    auto tab = std::make_shared<ZLHeadlessChatTab>(m_observers);
    tab->attachChatSession(session);
    m_tabs.push_back(tab);
    return tab;
}

std::shared_ptr<ZLHeadlessChatTab> ZLChatController::tabFor(const ZLChatSession& session) const
{
    for (const auto& tab : m_tabs) {
        // Compares addresses, so it finds the tab of this very session object and not of another
        // with an equal identifier.
        if (tab->session().get() == &session) {
            return tab;
        }
    }
    return nullptr;
}

// Always hosts a new chat; chatWithFriend() is the one that looks for an existing chat first. Null
// friends are skipped, and if no device could be added the session is abandoned before it gets a
// tab, and the result is null.
std::shared_ptr<ZLChatSession> ZLChatController::chatWithFriends(const std::vector<std::shared_ptr<ZLFriend>>& friends)
{
    static constexpr std::string_view method = "chatWithFriend:showWindow:";
    m_events.methodCall(method);
    auto session = ZLChatSession::createHosted(*this, m_store.get());
    bool anyDevice = false;
    for (const auto& friendRecord : friends) {
        if (!friendRecord) {
            continue;
        }
        // Every device, online or not: what is said waits for the others.
        for (const auto& device : friendRecord->devices()) {
            // addParticipant() stands first in the "or" so that it runs for every device. The
            // other way round, the first success would skip the rest.
            anyDevice = session->addParticipant(device->hashname(), true) || anyDevice;
        }
    }
    if (!anyDevice) {
        session->abandon();
        return nullptr;
    }
    m_events.debug(method, "creating new chat session {}", session->fullChatIdentifier());
    addTab(session);
    session->establishSession();
    session->startSession();
    return session;
}

// Reuses a chat only if this friend's profile is its single other one and it still has available
// participants. A group chat that includes the friend does not count.
std::shared_ptr<ZLChatSession> ZLChatController::chatWithFriend(const std::shared_ptr<ZLFriend>& friendRecord)
{
    if (!friendRecord) {
        return nullptr;
    }
    for (const auto& tab : m_tabs) {
        const auto& session = tab->session();
        if (session && session->hasSingleParticipantProfile(friendRecord->profileHashname())
            && session->hasAvailableParticipants()) {
            m_events.debug("chatWithFriend:showWindow:", "found existing chat session to friend: {}",
                friendRecord->profileHashname());
            return session;
        }
    }
    return chatWithFriends({ friendRecord });
}

// Only the host can add members. The session is established again only when at least one device
// was really added, and false means that nothing changed.
bool ZLChatController::invite(ZLChatSession& session, const ZLFriend& friendRecord)
{
    if (!session.isHost()) {
        return false;
    }
    bool added = false;
    for (const auto& device : friendRecord.devices()) {
        added = session.addParticipant(device->hashname(), true) || added;
    }
    if (added) {
        session.establishSession();
    }
    return added;
}

// Sorts a join three ways. A known chat gets it directly, a join from the device named as host
// starts a new session, and one from another device is held until the host's own join arrives. A
// channel that is not reliable, has no remote identity or names no full identifier is refused.
void ZLChatController::incomingChat(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    static constexpr std::string_view method = "incomingChat:withTHPacket:";
    m_events.methodCall(method);
    auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel);
    auto remote = channel ? channel->toIdentity() : nullptr;
    std::string to = joinTarget(firstPacket);
    if (!reliable || !remote || !ZLChatIdentifiers::isFullChatIdentifier(to)) {
        m_events.peerError(
            method, remote ? remote->hashname() : std::string(), "incoming chat without a valid to in header");
        ZLFriendsController::refuseChannel(channel, "Unknown chat.");
        return;
    }
    const std::string device = remote->hashname();
    if (auto session = sessionWithFullIdentifier(to)) {
        m_events.debug(method, "found existing chat tab+session for chatIdentifier: {}", to);
        session->incomingJoinRequest(reliable, firstPacket);
        return;
    }
    // The full identifier is "C@H", so the part after "@" is the host: "abc@def" gives "def". The
    // check above has already established the form.
    const std::string host = to.substr(to.find('@') + 1);
    if (device != host) {
        // A member faster than the host's invitation: hold it, unanswered.
        if (!m_parked->park(to, device, channel, firstPacket)) {
            m_events.warning(method, "too many joins held; closing a join from {} for {}", device, to);
            channel->setDelegate(nullptr);
            channel->close();
        } else {
            m_events.debug(method, "holding a join from {} for {} until its host's", device, to);
        }
        return;
    }
    startIncoming(reliable, firstPacket, to, device);
}

// Opens the session for a join that came from the chat's host. The order matters: a competing chat
// of our own is settled first, then the rate limit is asked, and only then is a session created,
// given a tab, started and handed the host's join, with the held joins last.
void ZLChatController::startIncoming(const std::shared_ptr<THReliableChannel>& channel, const THPacket& firstPacket,
    const std::string& fullChatIdentifier, const std::string& device)
{
    static constexpr std::string_view method = "incomingChat:withTHPacket:";
    // Glare: both sides started a chat with each other at once. The session
    // hosted by the lower hashname survives on both sides.
    for (const auto& tab : m_tabs) {
        const auto& mine = tab->session();
        // Only a chat of ours that nobody has joined or written in, with this device as its one
        // participant, can give way. One with messages is never dropped here, as they would go
        // with it.
        if (!mine || !mine->isHost() || mine->isEstablished() || !mine->messages().empty()
            || !mine->hasSingleParticipantDeviceHashname(device)) {
            continue;
        }
        // The other device runs the same comparison on the same two hashnames, so both sides reach
        // the same choice without exchanging anything more.
        if (ZLChatSession::preferredHost(myDeviceHashname(), device) == myDeviceHashname()) {
            m_events.info(method, "both sides started a chat; ours from the lower hashname stays");
            channel->setDelegate(nullptr);
            channel->close();
            return;
        }
        m_events.info(method, "both sides started a chat; joining {}'s", device);
        dropSession(mine->fullChatIdentifier());
        // The loop has to end here, because dropSession() has just erased an element of the list
        // it walks.
        break;
    }
    // Only joins that would create a chat are counted. Those for a known chat, those being held
    // and those closed in favour of our own chat never reach this line.
    if (!m_limiter.admit(device, m_app.node().clock().monotonicMillis())) {
        m_events.warning(method, "too many new chats from {}; join closed", device);
        channel->setDelegate(nullptr);
        channel->close();
        return;
    }
    auto session = ZLChatSession::createForIdentifier(*this, m_store.get(), fullChatIdentifier);
    if (!session) {
        m_events.peerError(method, device, "chat session is invalid");
        ZLFriendsController::refuseChannel(channel, "Unknown chat.");
        return;
    }
    m_events.debug(method, "creating new chat session+tab for chatIdentifier: {}", fullChatIdentifier);
    addTab(session);
    session->establishSession();
    session->startSession();
    session->incomingJoinRequest(channel, firstPacket);
    // Members that came before the host are let in now. Each one's join goes first and the packets
    // that followed it are replayed in the order they were kept, as if they had just arrived.
    for (auto& parked : m_parked->release(fullChatIdentifier)) {
        auto held = std::dynamic_pointer_cast<THReliableChannel>(parked.channel);
        if (!held) {
            continue;
        }
        session->incomingJoinRequest(held, parked.join);
        for (const auto& packet : parked.following) {
            session->channelHandlePacket(*held, packet);
        }
    }
}

// Removes a chat by its full identifier and does nothing when there is none, so a late timer may
// call it for a chat already gone.
void ZLChatController::dropSession(const std::string& fullChatIdentifier)
{
    auto it = std::find_if(m_tabs.begin(), m_tabs.end(),
        [&](const auto& tab) { return tab->session() && tab->session()->fullChatIdentifier() == fullChatIdentifier; });
    if (it == m_tabs.end()) {
        return;
    }
    // Local shared pointers keep the tab and session alive through the steps below. The tab leaves
    // the list first, so a lookup made during abandon() no longer finds the chat.
    auto tab = *it;
    m_tabs.erase(it);
    auto session = tab->session();
    tab->attachChatSession(nullptr);
    session->abandon();
}

// Chats of different hosts can share this short identifier, and the first tab in order wins. Use
// sessionWithFullIdentifier() where the exact chat matters.
std::shared_ptr<ZLChatSession> ZLChatController::sessionWithIdentifier(const std::string& chatIdentifier) const
{
    for (const auto& tab : m_tabs) {
        if (tab->session() && tab->session()->chatIdentifier() == chatIdentifier) {
            return tab->session();
        }
    }
    return nullptr;
}

std::shared_ptr<ZLChatSession> ZLChatController::sessionWithFullIdentifier(const std::string& full) const
{
    for (const auto& tab : m_tabs) {
        if (tab->session() && tab->session()->fullChatIdentifier() == full) {
            return tab->session();
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<ZLChatSession>> ZLChatController::sessions() const
{
    std::vector<std::shared_ptr<ZLChatSession>> found;
    for (const auto& tab : m_tabs) {
        if (tab->session()) {
            found.push_back(tab->session());
        }
    }
    return found;
}

// Every other chat loses the focus, even when the identifier matches none; the result is false in
// that case.
bool ZLChatController::focus(const std::string& fullChatIdentifier)
{
    for (const auto& tab : m_tabs) {
        if (tab->session() && tab->session()->fullChatIdentifier() == fullChatIdentifier) {
            tab->takeFocus();
        } else if (tab->session()) {
            tab->session()->lostFocus();
        }
    }
    return sessionWithFullIdentifier(fullChatIdentifier) != nullptr;
}

std::size_t ZLChatController::unreadMessageCount() const
{
    std::size_t total = 0;
    for (const auto& tab : m_tabs) {
        if (tab->session()) {
            total += tab->session()->unreadMessageCount();
        }
    }
    return total;
}

std::size_t ZLChatController::parkedJoinCount() const
{
    return m_parked->size();
}

// Observers are held as plain pointers and not owned, so each must be removed before it is
// destroyed. One added twice is called twice, and removeObserver() takes out both entries.
void ZLChatController::addObserver(ZLChatSessionDelegate* observer)
{
    m_observers.push_back(observer);
}

void ZLChatController::removeObserver(ZLChatSessionDelegate* observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

// Waits kResumeDelayMillis before resuming. The timer keeps the profile's hashname instead of the
// friend, so resume() looks the friend up again and does nothing if it has gone offline or been
// removed meanwhile.
void ZLChatController::friendPresenceChanged(const std::shared_ptr<ZLFriend>& friendRecord)
{
    if (!friendRecord || friendRecord->status() == ZLPresence::Offline) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    std::string profile = friendRecord->profileHashname();
    THTimerId timer = m_app.node().scheduler().startTimer(kResumeDelayMillis, [this, alive, profile] {
        if (!alive.expired()) {
            resume(profile);
        }
    });
    m_timers.push_back(timer);
}

void ZLChatController::resume(const std::string& profileHashname)
{
    m_events.methodCall("resumeChatWithFriend:");
    auto friendRecord = m_friends.friendWithProfileHashname(profileHashname);
    if (!friendRecord || friendRecord->status() == ZLPresence::Offline) {
        return;
    }
    // sessions() returns a list of its own, so the loop stays valid if resuming a chat changes the
    // tabs.
    for (const auto& session : sessions()) {
        for (const auto& participant : session->participants()) {
            if (participant->profileHashname == profileHashname && !participant->hasOpenChannel()) {
                session->resume();
                // One participant without an open channel is enough. Stopping here resumes the
                // session once, however many of the friend's devices are missing.
                break;
            }
        }
    }
}

std::optional<ZLTHTPChatResponder::Answer> ZLChatController::thtpRequest(
    const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice)
{
    // Several chats may share the short identifier (different hosts): the
    // first that lets the device see it answers.
    for (const auto& session : sessions()) {
        if (session->chatIdentifier() != chatIdentifier) {
            continue;
        }
        if (auto answer = session->thtpRequest(path, requesterDevice)) {
            return answer;
        }
    }
    return std::nullopt;
}

const std::string& ZLChatController::myDeviceHashname()
{
    return m_friends.myDeviceHashname();
}

bool ZLChatController::isMyDevice(const std::string& deviceHashname)
{
    return m_friends.isMyDevice(deviceHashname);
}

// Gives an empty string when the hashname is malformed or the device belongs to no known friend.
// The form is checked before the registry is asked.
std::string ZLChatController::profileForDevice(const std::string& deviceHashname)
{
    if (!ZLChatIdentifiers::isDeviceHashname(deviceHashname)) {
        return {};
    }
    auto identity = m_app.node().identities().identityFromHashname(deviceHashname);
    auto friendRecord = identity ? m_friends.friendWithDeviceIdentity(identity) : nullptr;
    return friendRecord ? friendRecord->profileHashname() : std::string();
}

// Connects only to devices that belong to a friend; for any other device it does nothing.
void ZLChatController::connectDevice(const std::string& deviceHashname)
{
    if (!ZLChatIdentifiers::isDeviceHashname(deviceHashname)) {
        return;
    }
    auto identity = m_app.node().identities().identityFromHashname(deviceHashname);
    if (auto friendRecord = identity ? m_friends.friendWithDeviceIdentity(identity) : nullptr) {
        friendRecord->establishConnections();
    }
}

// Blocked means that the device's friend record is in the declined state. A device without an
// identity or a friend record is not counted as blocked.
bool ZLChatController::isBlockedDevice(const std::string& deviceHashname)
{
    auto identity = m_app.node().identities().find(deviceHashname);
    auto friendRecord = identity ? m_friends.friendWithDeviceIdentity(identity) : nullptr;
    return friendRecord && friendRecord->state() == ZLFriend::State::Declined;
}

nlohmann::json ZLChatController::myIdCard()
{
    nlohmann::json card = nlohmann::json::object();
    if (!m_database) {
        card["text"] = "";
        return card;
    }
    const auto& me = m_database->me();
    // "Ann" and "Lee" give "Ann Lee", and a last name alone stands without a leading space. The
    // nickname serves as the text only when both are empty.
    std::string name = me.firstname;
    if (!me.lastname.empty()) {
        name += name.empty() ? me.lastname : " " + me.lastname;
    }
    card["text"] = name.empty() ? me.nickname : name;
    nlohmann::json refs = nlohmann::json::object();
    if (!me.thumbnail.empty()) {
        refs["pic"] = "thtp:///profile/thumbnail.png";
    }
    if (!me.nickname.empty()) {
        refs["nick"] = me.nickname;
    }
    // The "refs" key is left out altogether when there is neither a picture nor a nickname.
    if (!refs.empty()) {
        card["refs"] = refs;
    }
    return card;
}

// The setting is read on each call, so a changed limit also applies to the next chunk of a fetch
// already running.
std::size_t ZLChatController::maxAttachmentBytes()
{
    auto value = m_database ? m_database->getConfigValueForKey(kMaxAttachmentBytesKey) : std::nullopt;
    // Only plain digits are accepted, and at most 15 of them: 999999999999999 fits in 64 bits, so
    // stoull() can neither overflow nor throw. A value of "0" passes and is a real limit, not a
    // request for the default.
    if (!value || value->empty() || value->size() > 15
        || !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kDefaultMaxAttachmentBytes;
    }
    return static_cast<std::size_t>(std::stoull(*value));
}

std::shared_ptr<ZLHeadlessChatTab> ZLChatController::tabWithFullIdentifier(const std::string& fullChatIdentifier) const
{
    auto session = sessionWithFullIdentifier(fullChatIdentifier);
    return session ? tabFor(*session) : nullptr;
}

// Returns nothing once the fetch is queued, otherwise the reason it was not. The result of the
// transfer reaches the observers later or even during this call.
std::optional<std::string> ZLChatController::fetchAttachment(
    const std::string& fullChatIdentifier, const std::string& messageID, const std::string& name)
{
    auto session = sessionWithFullIdentifier(fullChatIdentifier);
    if (!session) {
        return "no such chat";
    }
    return m_fetcher->fetch(*session, messageID, name);
}

// Without a database there is no folder, and the fetcher then reports the attachment as failed.
std::optional<std::filesystem::path> ZLChatController::attachmentFolder(const std::string& chatIdentifier)
{
    return m_database ? m_database->attachmentPathForIdentifier(chatIdentifier) : std::nullopt;
}

void ZLChatController::sessionFailed(ZLChatSession& session)
{
    // A chat someone else started that never came up and holds nothing is
    // not kept: otherwise every stray join would leave a tab behind. Ours
    // stay: their messages wait for the others.
    if (session.isHost() || session.isEstablished() || !session.messages().empty()) {
        return;
    }
    std::weak_ptr<bool> alive = m_alive;
    std::string full = session.fullChatIdentifier();
    // Not from inside the session's own call.
    m_timers.push_back(m_app.node().scheduler().startTimer(0, [this, alive, full] {
        if (!alive.expired()) {
            m_events.info("sessionFailed:", "dropping chat {} that never established", full);
            dropSession(full);
        }
    }));
}

// Runs for messages in either direction. logHistory() and messageArrived() each tell our own
// messages from received ones.
void ZLChatController::sessionMessage(ZLChatSession& session, const ZLChatMessage& message)
{
    logHistory(session, message);
    m_fetcher->messageArrived(session, message);
}

void ZLChatController::logHistory(ZLChatSession& session, const ZLChatMessage& message)
{
    // A missing setting counts as "YES", so history is logged unless the key holds some other
    // value.
    if (!m_database || m_database->getConfigValueForKey("logChatHistory").value_or("YES") != "YES") {
        return;
    }
    // The list is separated by spaces and starts with our own device: with members B and C it
    // reads "me B C".
    std::string participants = myDeviceHashname();
    for (const auto& participant : session.participants()) {
        participants += " " + participant->deviceHashname;
    }
    // A message without a participant is logged as sent by this device, as are our own.
    std::string sender = message.participant && !message.participant->isMe() ? message.participant->deviceHashname
                                                                             : myDeviceHashname();
    m_database->logChatMessage(
        session.fullChatIdentifier(), participants, sender, message.at, message.text, message.htmlText());
}
