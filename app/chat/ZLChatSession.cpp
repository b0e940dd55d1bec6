/*
 * Runs one chat between devices, from joining to messages, receipts and shared files. A session is
 * created as host, created for another device's chat, or restored, and establishSession then opens
 * channels and sends joins to the verified members. Incoming joins are judged against the roster,
 * which comes from the host; joins that cannot be judged yet are held until it arrives. Messages
 * go into a per-device outbox before they are sent and leave it when that device acknowledges
 * them. Closing channels can call back into the session, so state is detached before a channel is
 * closed.
 */
#include "ZLChatSession.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "ZLChatAttachmentSource.h"
#include "ZLChatIdentifiers.h"
#include "ZLChatSessionDelegate.h"
#include "ZLChatSessionParticipant.h"
#include "ZLChatSessionServices.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "protocol/ZLChannelFailure.h"
#include "protocol/ZLPacketQueue.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHTPRouter.h"
#include "protocol/ZLTHTPServer.h"
#include "protocol/ZLWeakChannelDelegate.h"
#include "storage/ZLDatabaseController.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

namespace {

const char* stateName(THChannelState state)
{
    switch (state) {
    case THChannelState::Opening:
        return "opening";
    case THChannelState::Open:
        return "open";
    case THChannelState::Paused:
        return "paused";
    case THChannelState::Ended:
        return "ended";
    case THChannelState::Errored:
        return "errored";
    }
    return "unknown";
}

// Gives an empty string when the channel has no identity; the hashname check in
// incomingJoinRequest then stops such a channel.
std::string remoteOf(const THChannel& channel)
{
    auto identity = channel.toIdentity();
    return identity ? identity->hashname() : std::string();
}

// A fellow member may be a device we never met: all we have is its
// hashname (from the roster). Reaching it through a seed needs the cipher
// set to offer, which for an application device is always 2a.
std::shared_ptr<THIdentity> reachableIdentity(THNodeContext& node, const std::string& device)
{
    auto identity = node.identities().identityFromHashname(device);
    if (identity && identity->parts().empty() && !identity->suggestedCipherSet()) {
        identity->setSuggestedCipherSet(std::string("2a"));
    }
    return identity;
}

// A digest has the same form as a chat identifier, eight characters long, so that check is reused
// here.
bool isRosterDigest(const std::string& text)
{
    return text.size() == 8 && ZLChatIdentifiers::isChatIdentifier(text);
}

} // namespace

// Leaves the session incomplete: the static creators still have to fill in the host, the
// identifiers and the chain. No timer is started here, because weak_from_this gives nothing until
// a shared_ptr owns the object. The participant with empty hashnames stands for the user as author
// and is not in m_participants.
ZLChatSession::ZLChatSession(ZLChatSessionServices& services, ZLChatStore* store)
    : m_services(services)
    , m_store(store)
    , m_events(services.app().notificationCenter(), "ZLChatSession", this)
    , m_chain([&services] { return ZLDatabaseController::generateRandomHexString(16, services.app().node().random()); })
    , m_myParticipant(std::make_shared<ZLChatSessionParticipant>("", ""))
{
    m_joinedAt = now();
    m_alert = ZLChatAlert("establishing session");
}

ZLChatSession::~ZLChatSession()
{
    // Timers are cancelled only while the node still has its handle. The timer callbacks hold weak
    // pointers, so one that fires after the session is gone does nothing.
    if (m_services.app().node().handle()) {
        auto& scheduler = m_services.app().node().scheduler();
        scheduler.cancelTimer(m_establishmentTimer);
        for (auto& participant : m_participants) {
            scheduler.cancelTimer(participant->typingTimer);
        }
    }
}

// Wall time in whole seconds, rounded down: 1999 ms gives 1. A zero or negative clock gives 0, so
// the unsigned result cannot wrap.
std::uint64_t ZLChatSession::now() const
{
    auto millis = m_services.app().node().clock().wallMillis();
    return millis > 0 ? static_cast<std::uint64_t>(millis / 1000) : 0;
}

// The first id of the chain becomes our join id. The chain moves on only after a message is sent,
// so the first message carries the same id as the join. The timer gives the session a limited time
// to reach somebody before sessionTimeout runs.
void ZLChatSession::initChain()
{
    m_chain.nextMessageID();
    m_joinID = m_chain.currentMessageID();
    std::weak_ptr<ZLChatSession> weak = weak_from_this();
    m_establishmentTimer = m_services.app().node().scheduler().startTimer(kEstablishmentMillis, [weak] {
        if (auto self = weak.lock()) {
            self->sessionTimeout();
        }
    });
}

std::shared_ptr<ZLChatSession> ZLChatSession::createHosted(ZLChatSessionServices& services, ZLChatStore* store)
{
    auto session = std::shared_ptr<ZLChatSession>(new ZLChatSession(services, store));
    session->m_hostHashname = services.myDeviceHashname();
    session->m_chatIdentifier = ZLDatabaseController::generateRandomHexString(4, services.app().node().random());
    // The host and identifier have to be set before save(), which writes them into the record.
    session->m_fullChatIdentifier = session->m_chatIdentifier + "@" + session->m_hostHashname;
    session->initChain();
    session->save();
    return session;
}

std::shared_ptr<ZLChatSession> ZLChatSession::createForIdentifier(
    ZLChatSessionServices& services, ZLChatStore* store, const std::string& fullChatIdentifier)
{
    if (!ZLChatIdentifiers::isFullChatIdentifier(fullChatIdentifier)) {
        return nullptr;
    }
    // The identifier is eight characters, "@" and the host's hashname, so the host starts at
    // position 9 and the short identifier is the first eight characters.
    auto host = fullChatIdentifier.substr(9);
    // A chat hosted by this device or another device of this user cannot be joined this way; the
    // caller gets a null pointer.
    if (services.isMyDevice(host) || host == services.myDeviceHashname()) {
        return nullptr;
    }
    auto session = std::shared_ptr<ZLChatSession>(new ZLChatSession(services, store));
    session->m_hostHashname = host;
    session->m_chatIdentifier = fullChatIdentifier.substr(0, 8);
    session->m_fullChatIdentifier = fullChatIdentifier;
    session->initChain();
    session->save();
    return session;
}

// Rebuilds a session from its record without opening a channel or starting the establishment
// timer; resume() does the connecting. It returns null when the identifier, the host inside it or
// the join id does not fit. Received messages are not brought back, only the ids and senders of
// those already taken.
std::shared_ptr<ZLChatSession> ZLChatSession::restore(
    ZLChatSessionServices& services, ZLChatStore* store, const ZLChatStore::SessionRecord& record)
{
    if (!ZLChatIdentifiers::isFullChatIdentifier(record.fullChatIdentifier)
        || record.fullChatIdentifier.substr(9) != record.hostHashname
        || !ZLChatIdentifiers::isMessageID(record.joinID)) {
        return nullptr;
    }
    auto session = std::shared_ptr<ZLChatSession>(new ZLChatSession(services, store));
    session->m_hostHashname = record.hostHashname;
    session->m_chatIdentifier = record.fullChatIdentifier.substr(0, 8);
    session->m_fullChatIdentifier = record.fullChatIdentifier;
    session->m_isOpen = record.isOpen;
    session->m_joinID = record.joinID;
    session->m_joinedAt = record.joinedAt;
    // Continuing from the saved secret and sequence keeps new message ids in the same chain as
    // those sent before the restart.
    session->m_chain = ZLChatIdChain(
        [&services] { return ZLDatabaseController::generateRandomHexString(16, services.app().node().random()); },
        record.secret, record.sequence, record.lastMessageID, record.currentMessageID);
    session->m_attachments = record.attachments;
    session->m_locked = record.locked;
    session->m_alert.reset();
    for (const auto& member : record.members) {
        if (!ZLChatIdentifiers::isDeviceHashname(member.deviceHashname)) {
            continue;
        }
        auto participant = std::make_shared<ZLChatSessionParticipant>(member.deviceHashname, member.profileHashname);
        participant->joinID = member.joinID;
        participant->verified = member.verified;
        session->m_participants.push_back(participant);
    }
    if (session->isHost()) {
        // The host's own member list is the roster, so its digest can be computed at once. A
        // joined chat gets one only if the host was verified; otherwise the digest stays unset,
        // and judgeJoin holds other joiners until a roster has been fetched.
        session->m_currentRosterHash = session->rosterHash();
    } else if (auto host = session->participantWithDeviceHashname(session->m_hostHashname); host && host->verified) {
        session->m_currentRosterHash = session->rosterHash();
    }
    if (store) {
        // The outbox has one row per device, so a message kept for two devices comes up twice. The
        // first row builds the message, the second only adds its device to the waiting list. Rows
        // for devices that are no longer members are skipped.
        for (const auto& kept : store->undelivered(record.fullChatIdentifier)) {
            auto participant = session->participantWithDeviceHashname(kept.deviceHashname);
            if (!participant) {
                continue;
            }
            auto message = session->messageWithID(kept.messageID);
            if (!message) {
                message = std::make_shared<ZLChatMessage>();
                message->messageID = kept.messageID;
                if (!kept.afterID.empty()) {
                    message->afterID = kept.afterID;
                }
                message->at = kept.at;
                message->text = kept.text;
                message->attributedTextHTML = kept.html;
                // Marks the message as our own; handleState compares this pointer before it clears
                // anything from the outbox.
                message->participant = session->m_myParticipant;
                message->read = true;
                session->storeMessage(message);
            }
            session->m_undelivered[kept.deviceHashname].push_back(kept.messageID);
            session->m_deliveries[kept.messageID].states[kept.deviceHashname] = kWaiting;
            participant->needsResend = true;
        }
        for (const auto& seen : store->seen(record.fullChatIdentifier)) {
            // Without these ids, a message resent after our restart would be shown a second time
            // instead of merely being acknowledged again.
            session->m_seenSender[seen.messageID] = seen.deviceHashname;
        }
    }
    session->uniqueParticipantCount();
    return session;
}

// Picks the smaller hashname, so two devices that each started a chat choose the same host
// whichever order they pass the names in. The result refers to one of the arguments and must not
// outlive it.
const std::string& ZLChatSession::preferredHost(const std::string& hostA, const std::string& hostB)
{
    return hostA < hostB ? hostA : hostB;
}

bool ZLChatSession::isHost() const
{
    return m_hostHashname == m_services.myDeviceHashname();
}

// Membership -------------------------------------------------------------------

ZLChatRoster::Entries ZLChatSession::roster() const
{
    ZLChatRoster::Entries entries;
    // The "*" entry states the policy for unlisted devices: "invited" lets them join, "block"
    // keeps them out.
    entries["*"] = m_isOpen ? ZLChatSessionParticipant::kInvited : ZLChatSessionParticipant::kBlock;
    entries[m_services.myDeviceHashname()] = m_joinID;
    for (const auto& participant : m_participants) {
        // joinID holds either the id a device joined with or a roster word such as "invited" or
        // "block", so it can go into the roster as it is.
        entries[participant->deviceHashname] = participant->joinID;
    }
    return entries;
}

// Returns false for a malformed hashname, one of the user's own devices, an existing member or a
// full chat. Several callers ignore the result and look the participant up again, so a device that
// was already there and a newly added one are handled alike.
bool ZLChatSession::addParticipant(const std::string& deviceHashname, bool verified)
{
    if (!ZLChatIdentifiers::isDeviceHashname(deviceHashname) || deviceHashname == m_services.myDeviceHashname()
        || m_services.isMyDevice(deviceHashname)) {
        return false;
    }
    if (participantWithDeviceHashname(deviceHashname)) {
        m_events.warning("addParticipant:", "attempting to add an existing participant");
        return false;
    }
    if (m_participants.size() >= kMaxParticipants) {
        m_events.warning("addParticipant:", "too many participants");
        return false;
    }
    m_events.debug("addParticipant:", "adding participant with device hashname {}", deviceHashname);
    auto participant
        = std::make_shared<ZLChatSessionParticipant>(deviceHashname, m_services.profileForDevice(deviceHashname));
    participant->verified = verified;
    m_participants.push_back(participant);
    // Counts people, not devices: a second device of the same friend does not make the chat
    // multiparty.
    if (uniqueParticipantCount() > 1 && !m_isMultiParty) {
        m_events.info("addParticipant:", "more than one unique friend in chat, must be multiparty");
        m_isMultiParty = true;
    }
    save();
    return true;
}

std::shared_ptr<ZLChatSessionParticipant> ZLChatSession::participantWithDeviceHashname(
    const std::string& hashname) const
{
    for (const auto& participant : m_participants) {
        if (participant->deviceHashname == hashname) {
            return participant;
        }
    }
    return nullptr;
}

// Counts each known profile once and each device without a profile as a person of its own: two
// devices of one friend and one unknown device make 2. It also stores the result, which is why
// some callers ignore the return value.
std::size_t ZLChatSession::uniqueParticipantCount()
{
    std::set<std::string> people;
    std::size_t unknown = 0;
    for (const auto& participant : m_participants) {
        if (m_services.isMyDevice(participant->deviceHashname)) {
            continue;
        }
        if (participant->profileHashname.empty()) {
            ++unknown;
        } else {
            people.insert(participant->profileHashname);
        }
    }
    m_uniqueParticipants = people.size() + unknown;
    return m_uniqueParticipants;
}

bool ZLChatSession::hasSingleParticipantDeviceHashname(const std::string& hashname) const
{
    // all_of is true for an empty list, so a chat without participants has to be ruled out first.
    return !m_participants.empty()
        && std::all_of(m_participants.begin(), m_participants.end(),
            [&](const auto& participant) { return participant->deviceHashname == hashname; });
}

// Several devices may belong to the profile; what counts is that they add up to one person.
bool ZLChatSession::hasSingleParticipantProfile(const std::string& profileHashname)
{
    bool found = std::any_of(m_participants.begin(), m_participants.end(),
        [&](const auto& participant) { return participant->profileHashname == profileHashname; });
    return found && uniqueParticipantCount() == 1;
}

bool ZLChatSession::hasAvailableParticipants() const
{
    return std::any_of(
        m_participants.begin(), m_participants.end(), [](const auto& participant) { return participant->channel; });
}

// Decides who may fetch this chat's resources. The host counts even before it is listed as a
// participant, and a blocked participant does not count through the list.
bool ZLChatSession::isMember(const std::string& deviceHashname) const
{
    if (deviceHashname == m_hostHashname) {
        return true;
    }
    if (auto participant = participantWithDeviceHashname(deviceHashname); participant && !participant->isBlocked()) {
        return true;
    }
    // A joiner waiting for the roster may already ask for our identity, so it counts as long as
    // its channel is open.
    for (const auto& held : m_heldJoins) {
        if (held.deviceHashname == deviceHashname && held.channel->state() == THChannelState::Open) {
            return true;
        }
    }
    return false;
}

ZLPacket ZLChatSession::joinPacket(bool response) const
{
    ZLPacket packet;
    packet.setType(kChannelType);
    // The "to" header is what makes a packet a join request: handleChatPacket sends anything
    // carrying it to incomingJoinRequest. A response therefore goes without it.
    if (!response) {
        packet.headers()["to"] = m_fullChatIdentifier;
    }
    packet.headers()["from"] = m_joinID;
    // Until a roster is known the header is left out, which the receiving side treats as a digest
    // that differs from its own.
    if (m_currentRosterHash) {
        packet.headers()["roster"] = *m_currentRosterHash;
    }
    // An empty inner packet is sent as "{}": a receiver must be able to
    // decode it.
    packet.json() = nlohmann::json::object();
    return packet;
}

// Only locks the session and tells the delegate; no packet is sent. The lock is lifted by
// incomingJoinRequest once we are the host or have a channel to the host.
void ZLChatSession::startSession()
{
    m_locked = true;
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionLocked(*this);
        delegate->sessionStarting(*this);
    }
}

void ZLChatSession::openChannel(ZLChatSessionParticipant& participant, const THPacket& join)
{
    auto identity = reachableIdentity(m_services.app().node(), participant.deviceHashname);
    if (!identity) {
        return;
    }
    auto channel = std::make_shared<THReliableChannel>(identity);
    channel->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));
    // Assigned before the switch opens the channel, so that a state change reported during opening
    // already finds its participant. The join travels as the opening packet, hence joinSent is set
    // here as well.
    participant.channel = channel;
    participant.joinSent = true;
    participant.joinCompleted = false;
    m_services.app().node().defaultSwitch().openChannel(channel, join);
}

// Brings every verified, unblocked participant one step further and may be called again at any
// time. A missing or finished channel is replaced by a new one carrying our join. An open channel
// gets our join if it has not been sent, otherwise a join response once a roster digest is known.
// A channel still opening or paused is left to wait.
void ZLChatSession::establishSession()
{
    static constexpr std::string_view method = "establishSession";
    if (m_abandoned) {
        return;
    }
    if (isHost()) {
        // Computed before the join is built, because the join carries it; members may have changed
        // since the last call.
        m_currentRosterHash = rosterHash();
    }
    auto join = joinPacket(false);
    auto joinTH = join.thPacket();
    // A copy, so that a callback which adds or removes members during the loop does not invalidate
    // it.
    auto participants = m_participants;
    for (const auto& participant : participants) {
        if (participant->deviceHashname == m_services.myDeviceHashname()) {
            continue;
        }
        if (!participant->verified || participant->isBlocked()) {
            m_events.debug(method, "skipping establishment to participant {}", participant->deviceHashname);
            continue;
        }
        auto& channel = participant->channel;
        bool usable
            = channel && channel->state() != THChannelState::Ended && channel->state() != THChannelState::Errored;
        if (!usable) {
            m_events.debug(method, "sending join on a new chat channel to {}", participant->deviceHashname);
            openChannel(*participant, joinTH);
        } else if (!participant->joinSent && channel->state() == THChannelState::Open) {
            // This is the case of a channel the peer opened. Only one packet goes out per pass:
            // the first call sends our join, and the next one finds joinSent set and sends the
            // response.
            m_events.debug(method, "sending join on an existing chat channel to {}", participant->deviceHashname);
            sendOn(*channel, join);
            participant->joinSent = true;
        } else if (m_currentRosterHash && channel->state() == THChannelState::Open && !participant->joinCompleted) {
            m_events.debug(method, "sending join response on an chat channel to {}", participant->deviceHashname);
            sendOn(*channel, joinPacket(true));
            participant->joinCompleted = true;
        }
        // Comes after the join steps, so kept messages follow the join on the channel and do not
        // run ahead of it.
        if (participant->needsResend && participant->hasOpenChannel()) {
            resendTo(*participant);
        }
    }
    uniqueParticipantCount();
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionParticipantsUpdate(*this);
    }
}

// Checks a join, then treats the host and other devices differently. A join from the host attaches
// its channel and fetches its roster when ours is missing or differs; a join from another device
// goes through judgeJoin. The sender is taken from the channel's identity and not from the packet.
// Finally establishSession answers, and the chat is unlocked if the host can be reached.
void ZLChatSession::incomingJoinRequest(const std::shared_ptr<THReliableChannel>& channel, const THPacket& packet)
{
    static constexpr std::string_view method = "incomingJoinRequest:withTHPacket:";
    if (!channel || m_abandoned) {
        return;
    }
    // A bad join on a channel of ours changes nothing; one opening a new
    // channel leaves nothing open either (no participant would close it).
    const bool known = participantForChannel(*channel)
        || std::any_of(
            m_heldJoins.begin(), m_heldJoins.end(), [&](const HeldJoin& held) { return held.channel == channel; })
        || std::any_of(m_replacedChannels.begin(), m_replacedChannels.end(),
            [&](const ReplacedChannel& replaced) { return replaced.channel == channel; });
    auto turnAway = [&] {
        if (!known) {
            channel->setDelegate(nullptr);
            channel->close();
        }
    };
    auto remote = remoteOf(*channel);
    auto from = THChannel::headerString(packet.json(), "from");
    if (!from || !ZLChatIdentifiers::isMessageID(*from)) {
        m_events.peerError(method, remote, "join without a valid from");
        turnAway();
        return;
    }
    auto to = THChannel::headerString(packet.json(), "to");
    // A missing "to" is accepted, since the packet then names no other chat; a present one has to
    // match exactly.
    if (to && *to != m_fullChatIdentifier) {
        m_events.peerError(method, remote, "join for another chat");
        turnAway();
        return;
    }
    // Set before the join is judged, so the session also hears about the end of a channel whose
    // join is only being held.
    channel->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));
    std::optional<std::string> rosterHash = THChannel::headerString(packet.json(), "roster");
    if (rosterHash && !isRosterDigest(*rosterHash)) {
        // A malformed digest is handled like a missing one and so leads to a fetch or a hold, not
        // to a refusal.
        rosterHash.reset();
    }
    if (!ZLChatIdentifiers::isDeviceHashname(remote) || remote == m_services.myDeviceHashname()) {
        return;
    }
    if (m_services.isBlockedDevice(remote)) {
        refuse(*channel, remote);
        return;
    }

    if (remote == m_hostHashname) {
        // Only the host's own device speaks as the host.
        auto host = participantWithDeviceHashname(m_hostHashname);
        bool fetchRoster = false;
        if (!host) {
            // The host starts unverified: its join shows who it is, but it becomes verified only
            // when its roster has been applied.
            addParticipant(m_hostHashname, false);
            host = participantWithDeviceHashname(m_hostHashname);
            if (!host) {
                return;
            }
            m_services.connectDevice(m_hostHashname);
            fetchRoster = true;
        } else if (!rosterHash || rosterHash != m_currentRosterHash) {
            fetchRoster = true;
        }
        // Set before the request, because the path contains it and applyIdentity later compares
        // the answer with it.
        host->joinID = *from;
        attachChannel(*host, channel);
        m_established = true;
        requestFrom(
            m_hostHashname, fmt::format("/chat/{}/id/{}", m_chatIdentifier, host->joinID), RequestKind::Identity);
        if (fetchRoster) {
            requestFrom(m_hostHashname, fmt::format("/chat/{}/roster", m_chatIdentifier), RequestKind::Roster);
        }
    } else {
        judgeJoin(channel, remote, *from, rosterHash, false);
    }

    establishSession();
    auto host = participantWithDeviceHashname(m_hostHashname);
    // A join from another member alone does not unlock a chat we joined; that takes a channel to
    // the host.
    if (isHost() || (host && host->channel)) {
        m_alert.reset();
        m_locked = false;
        save();
        if (auto delegate = m_delegate.lock()) {
            delegate->sessionUnlocked(*this);
        }
    }
}

// Decides whether a device other than the host may take part. The host judges at once from its own
// list. Anyone else first needs the host's roster and holds the join while there is none, or
// fetches it again when the joiner's digest differs. With a roster at hand, a blocked device is
// refused, and an unlisted one is let in only if the chat is open.
void ZLChatSession::judgeJoin(const std::shared_ptr<THReliableChannel>& channel, const std::string& device,
    const std::string& joinID, const std::optional<std::string>& rosterHash, bool heldBefore)
{
    static constexpr std::string_view method = "incomingJoinRequest:withTHPacket:";
    if (!isHost()) {
        if (!m_currentRosterHash) {
            m_events.warning(method, "participant join received before our roster has been fetched");
            holdJoin(channel, device, joinID, rosterHash);
            return;
        }
        // A join that was held is not compared again. The roster has just been fetched, and a
        // joiner with a lasting difference would otherwise be held and fetched for endlessly.
        if (!heldBefore && rosterHash != m_currentRosterHash) {
            holdJoin(channel, device, joinID, rosterHash);
            if (participantWithDeviceHashname(m_hostHashname)) {
                requestFrom(m_hostHashname, fmt::format("/chat/{}/roster", m_chatIdentifier), RequestKind::Roster);
            } else {
                m_events.warning(method, "no hostParticipant at point of recieving different roster hash");
            }
            return;
        }
    }
    auto listed = participantWithDeviceHashname(device);
    if ((listed && listed->isBlocked()) || (!listed && !m_isOpen)) {
        m_events.warning(method, "participant {} is not authorized to participate", device);
        refuse(*channel, device);
        return;
    }
    acceptJoiner(channel, device, joinID);
}

// Makes the joiner a verified member and asks for its identity. When the chat is full the lookup
// after addParticipant still finds nothing, and the channel is not attached.
void ZLChatSession::acceptJoiner(
    const std::shared_ptr<THReliableChannel>& channel, const std::string& device, const std::string& joinID)
{
    auto participant = participantWithDeviceHashname(device);
    if (!participant) {
        addParticipant(device, true);
        participant = participantWithDeviceHashname(device);
        if (!participant) {
            return;
        }
    }
    participant->verified = true;
    participant->joinID = joinID;
    attachChannel(*participant, channel);
    m_established = true;
    m_services.connectDevice(device);
    requestFrom(device, fmt::format("/chat/{}/id/{}", m_chatIdentifier, joinID), RequestKind::Identity);
    // addParticipant has saved already, but before the join id was known, so the record is written
    // once more.
    save();
}

// Makes `channel` the participant's current one and ends its time as a held join. A repeated join
// on the same channel changes nothing else, so the sent and answered marks stay.
void ZLChatSession::attachChannel(
    ZLChatSessionParticipant& participant, const std::shared_ptr<THReliableChannel>& channel)
{
    std::erase_if(m_heldJoins, [&](const HeldJoin& held) { return held.channel == channel; });
    if (participant.channel == channel) {
        return;
    }
    bool replacingLive = participant.channel && participant.channel->state() == THChannelState::Open;
    // A replaced channel is left open: a peer may still be sending on it
    // (crossed joins leave each side sending on the other's channel), and
    // its end is told apart from the new one's by identity. It is kept so
    // that leaving closes it too; a peer cannot pile them up.
    if (replacingLive) {
        keepReplaced(participant.deviceHashname, participant.channel);
    }
    participant.channel = channel;
    // When a live channel is replaced, our join has already gone out on the old one and joinSent
    // is kept, so establishSession goes straight to the response. Without a live channel the join
    // has to be sent afresh.
    if (!replacingLive) {
        participant.joinSent = false;
    }
    participant.joinCompleted = false;
}

// Remembers a channel that is still open but no longer current. Entries are appended, so the first
// match for a device is its oldest, and that one is closed when the device exceeds
// kMaxReplacedChannels.
void ZLChatSession::keepReplaced(const std::string& device, const std::shared_ptr<THReliableChannel>& channel)
{
    m_replacedChannels.push_back({ device, channel });
    auto sameDevice = [&](const ReplacedChannel& replaced) { return replaced.deviceHashname == device; };
    if (static_cast<std::size_t>(std::count_if(m_replacedChannels.begin(), m_replacedChannels.end(), sameDevice))
        <= kMaxReplacedChannels) {
        return;
    }
    auto oldest = std::find_if(m_replacedChannels.begin(), m_replacedChannels.end(), sameDevice);
    // Taken out of the list before closing, so that a callback from close() into channelGone does
    // not touch the entry being worked on.
    auto stale = std::move(oldest->channel);
    m_replacedChannels.erase(oldest);
    m_queues.erase(stale.get());
    stale->close();
}

void ZLChatSession::closeReplacedChannels()
{
    // The exchange empties the member first; channelGone erases from m_replacedChannels and would
    // otherwise disturb this loop.
    for (auto& replaced : std::exchange(m_replacedChannels, {})) {
        m_queues.erase(replaced.channel.get());
        replaced.channel->close();
    }
}

// Keeps at most one join per channel, the latest. When kMaxHeldJoins are already waiting the new
// one is refused, so a crowd of joiners cannot grow the list without bound.
void ZLChatSession::holdJoin(const std::shared_ptr<THReliableChannel>& channel, const std::string& device,
    const std::string& joinID, const std::optional<std::string>& rosterHash)
{
    std::erase_if(m_heldJoins, [&](const HeldJoin& held) { return held.channel == channel; });
    if (m_heldJoins.size() >= kMaxHeldJoins) {
        refuse(*channel, device);
        return;
    }
    m_heldJoins.push_back({ channel, device, joinID, rosterHash });
}

void ZLChatSession::judgeHeldJoins()
{
    // Moved into a local list, because judging a join can erase from m_heldJoins through
    // attachChannel or refuse.
    auto held = std::move(m_heldJoins);
    m_heldJoins.clear();
    for (auto& join : held) {
        if (join.channel->state() != THChannelState::Open) {
            continue;
        }
        // The host's roster is the authority now: a listed joiner is in,
        // whatever tie-break its own digest used.
        judgeJoin(join.channel, join.deviceHashname, join.joinID, join.roster, true);
    }
}

// Forgets the held join and the partly received packets of the channel before turning it away. The
// participant entry is not touched, so a caller that removes a member does that itself.
void ZLChatSession::refuse(THReliableChannel& channel, const std::string& device)
{
    m_events.warning("refuse", "refusing chat channel of {}", device);
    std::erase_if(m_heldJoins, [&](const HeldJoin& held) { return held.channel.get() == &channel; });
    m_queues.erase(&channel);
    ZLFriendsController::refuseChannel(channel.shared_from_this(), "blocked");
}

// Starts a THTP request whose answer arrives in requestReceivedPacket. Without an identity for the
// device nothing is asked, and the caller is not told.
void ZLChatSession::requestFrom(const std::string& device, const std::string& path, RequestKind kind)
{
    auto identity = reachableIdentity(m_services.app().node(), device);
    if (!identity) {
        return;
    }
    auto request = ZLTHTPRequest::requestToIdentity(m_services.thtpServer(), identity);
    request->setDelegate(weak_from_this());
    // Remembered before it is sent, so that even an immediate answer finds its entry. The entry
    // also keeps the request alive and says which device and purpose it belongs to.
    m_requests.push_back({ request, kind, device });
    request->requestWithPath(path);
}

void ZLChatSession::requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    auto it = std::find_if(m_requests.begin(), m_requests.end(),
        [&](const PendingRequest& pending) { return pending.request.get() == &request; });
    if (it == m_requests.end()) {
        return;
    }
    // Copied before the erase: the copy shares ownership of the request, which is still used below
    // for its path.
    auto pending = *it;
    m_requests.erase(it);
    auto status = THChannel::headerUnsigned(packet.json(), "status");
    // A missing status counts as a failure and is logged as 0. The request is not repeated from
    // here.
    if (!status || *status != 200) {
        m_events.error(method, "thtp request for {} on device {} returned {} status", request.requestPath(),
            pending.deviceHashname, status.value_or(0));
        return;
    }
    if (pending.kind == RequestKind::Roster) {
        applyRoster(pending.deviceHashname, packet);
    } else {
        applyIdentity(pending.deviceHashname, packet);
    }
    uniqueParticipantCount();
}

// Takes over the host's roster: updates or adds the listed members, removes those no longer
// allowed, and then connects to the rest. Only an answer from the host counts, and the host itself
// applies none, because its own list is the roster.
void ZLChatSession::applyRoster(const std::string& device, const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    if (device != m_hostHashname || isHost()) {
        return;
    }
    std::string reason;
    auto entries = ZLChatRoster::parse(packet.json(), &reason);
    // Two more than the participant limit, for the "*" entry and our own device, neither of which
    // is a participant.
    if (!entries || entries->size() > kMaxParticipants + 2) {
        m_events.peerError(method, device, "roster refused: {}", entries ? "too many entries" : reason);
        return;
    }
    const auto& star = (*entries)["*"];
    // Either spelling opens the chat to unlisted devices.
    if (star == "invite" || star == "invited") {
        m_isOpen = true;
    }
    for (const auto& [key, value] : *entries) {
        // The policy entry and the user's own devices do not become participants.
        if (key == "*" || key == m_services.myDeviceHashname() || m_services.isMyDevice(key)) {
            continue;
        }
        auto participant = participantWithDeviceHashname(key);
        if (value == ZLChatSessionParticipant::kBlock) {
            // Never contacted nor verified.
            if (participant) {
                participant->joinID = value;
                participant->verified = false;
            }
            continue;
        }
        if (participant) {
            participant->joinID = value;
            participant->verified = true;
        } else {
            m_services.connectDevice(key);
            // Fails when the chat is full, in which case there is no participant to give the join
            // id to.
            if (addParticipant(key, true)) {
                participantWithDeviceHashname(key)->joinID = value;
            }
        }
    }
    std::vector<std::shared_ptr<ZLChatSessionParticipant>> removed;
    for (const auto& participant : m_participants) {
        // In a closed chat an unverified member has to go, and a blocked one goes in any chat. The
        // host is exempt from both, since it is marked verified only further down.
        if ((!m_isOpen && !participant->verified) || participant->isBlocked()) {
            if (participant->deviceHashname == m_hostHashname) {
                continue;
            }
            m_events.warning(method, "removing unverified participant: {}", participant->deviceHashname);
            removed.push_back(participant);
        }
    }
    std::erase_if(m_participants, [&](const auto& participant) {
        return std::find(removed.begin(), removed.end(), participant) != removed.end();
    });
    // Channels are refused only after their participants have left the list. channelGone then
    // finds no participant for them and neither reports a departure nor locks the chat.
    for (const auto& participant : removed) {
        if (participant->channel) {
            refuse(*participant->channel, participant->deviceHashname);
        }
        m_services.app().node().scheduler().cancelTimer(participant->typingTimer);
    }
    if (auto host = participantWithDeviceHashname(m_hostHashname)) {
        host->verified = true;
    }
    // Computed from our own entries, not copied from the host. roster() puts in our real join id,
    // so the digest differs from the host's while the host still lists us as "invited".
    m_currentRosterHash = rosterHash();
    m_events.debug(method, "updating currentRosterHash to {}", *m_currentRosterHash);
    save();
    // The first call connects to the members the roster named. judgeHeldJoins then attaches the
    // channels of waiting joiners, and the second call sends our join or response on those.
    establishSession();
    judgeHeldJoins();
    establishSession();
}

// Takes only the time of joining from the answer, and only if it is for the join id the
// participant has now. An answer for an earlier join, arriving after the device joined again, is
// dropped.
void ZLChatSession::applyIdentity(const std::string& device, const ZLPacket& packet)
{
    static constexpr std::string_view method = "request:receivedPacket:";
    auto participant = participantWithDeviceHashname(device);
    auto id = THChannel::headerString(packet.json(), "id");
    if (!participant) {
        m_events.warning(method, "somehow we are recieving a thtp response from a non-participant...");
        return;
    }
    // The answer describes the join id we asked about; it never changes
    // membership (a roster comes only from the host's roster resource).
    if (!id || *id != participant->joinID) {
        m_events.warning(method, "join response lacks id");
        return;
    }
    if (auto at = THChannel::headerUnsigned(packet.json(), "at")) {
        participant->joinedAt = *at;
    }
}

// Runs once, when the establishment time is over, and closes channels that have not opened. With
// no participants at all the attempt counts as failed. A failure is reported to the delegate but
// does not remove the session.
void ZLChatSession::sessionTimeout()
{
    static constexpr std::string_view method = "sessionTimeout";
    m_establishmentTimer = THNoTimer;
    bool succeeded = false;
    for (const auto& participant : m_participants) {
        if (participant->channel && participant->channel->state() != THChannelState::Open) {
            m_events.warning(method, "failed to open channel to {}", participant->deviceHashname);
            // Detached from the participant before closing, so channelGone finds no owner and does
            // not report the device as having left.
            auto channel = std::move(participant->channel);
            participant->channel.reset();
            // Messages written while the channel was opening are still in the outbox; the mark has
            // them sent once a later channel is up.
            participant->needsResend = !m_undelivered[participant->deviceHashname].empty();
            m_queues.erase(channel.get());
            channel->close();
        } else {
            m_events.warning(method, "successfully opened channel to {}", participant->deviceHashname);
            succeeded = true;
        }
    }
    if (!succeeded) {
        m_alert = ZLChatAlert("failed to establish the session");
        if (auto delegate = m_delegate.lock()) {
            delegate->sessionAlert(*this, *m_alert);
            delegate->sessionFailed(*this);
        }
    }
}

void ZLChatSession::resume()
{
    if (m_abandoned) {
        return;
    }
    establishSession();
}

// Closes every channel but keeps the session in the store, locked, so it can be restored later;
// abandon() is what deletes it.
void ZLChatSession::leave()
{
    auto participants = m_participants;
    for (const auto& participant : participants) {
        // Each channel is taken from its participant first, so closing it does not come back as a
        // departure of that participant.
        if (auto channel = std::move(participant->channel)) {
            participant->channel.reset();
            m_queues.erase(channel.get());
            channel->close();
        }
    }
    for (auto& held : std::exchange(m_heldJoins, {})) {
        held.channel->close();
    }
    closeReplacedChannels();
    m_locked = true;
    save();
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionLocked(*this);
        delegate->sessionLeft(*this);
    }
}

// Ends the session for good and deletes what is stored. The flag is set first because save() then
// does nothing, so the save inside leave() cannot write the record again.
void ZLChatSession::abandon()
{
    m_abandoned = true;
    m_services.app().node().scheduler().cancelTimer(m_establishmentTimer);
    m_establishmentTimer = THNoTimer;
    // Empties the member, so leave() finds no delegate and reports neither the lock nor the
    // departure.
    auto delegate = std::exchange(m_delegate, {});
    leave();
    m_requests.clear();
    if (m_store) {
        m_store->removeSession(m_fullChatIdentifier);
    }
}

// Stops the chat with a reason for the user. Channels and kept messages stay as they are, and the
// alert is reported before the lock.
void ZLChatSession::lock(const std::string& alertText)
{
    m_locked = true;
    m_alert = ZLChatAlert(alertText);
    save();
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionAlert(*this, *m_alert);
        delegate->sessionLocked(*this);
    }
}

// Writes a full snapshot of the session, including the chain state that later ids depend on.
// Messages are not part of it; undelivered ones are stored row by row by sendMessage.
void ZLChatSession::save()
{
    if (!m_store || m_abandoned) {
        return;
    }
    ZLChatStore::SessionRecord record;
    record.fullChatIdentifier = m_fullChatIdentifier;
    record.hostHashname = m_hostHashname;
    record.isOpen = m_isOpen;
    record.joinID = m_joinID;
    record.joinedAt = m_joinedAt;
    record.secret = m_chain.secret();
    record.sequence = m_chain.sequence();
    record.lastMessageID = m_chain.lastMessageID();
    record.currentMessageID = m_chain.currentMessageID();
    for (const auto& participant : m_participants) {
        record.members.push_back(
            { participant->deviceHashname, participant->profileHashname, participant->joinID, participant->verified });
    }
    record.attachments = m_attachments;
    record.locked = m_locked;
    m_store->saveSession(record);
}

// Channels ------------------------------------------------------------------------

ZLChatSessionParticipant* ZLChatSession::participantForChannel(const THChannel& channel) const
{
    // Compares channel objects, not devices, so a held or replaced channel of a member gives null.
    for (const auto& participant : m_participants) {
        if (participant->channel.get() == &channel) {
            return participant.get();
        }
    }
    return nullptr;
}

// Gives each channel its own reassembly queue, with one memory budget shared through the THTP
// server. Queues are keyed by address, so they have to be erased when a channel goes; a new
// channel at the same address would otherwise inherit a half-received packet.
ZLPacketQueue& ZLChatSession::queueFor(THChannel& channel)
{
    auto& queue = m_queues[&channel];
    if (!queue) {
        queue = std::make_unique<ZLPacketQueue>(
            m_services.app().notificationCenter(), &m_services.thtpServer().reassemblyBudget());
    }
    return *queue;
}

// Turns channel packets into whole chat packets and passes them to handleChatPacket. It returns
// true on every path, also for packets it ignores.
bool ZLChatSession::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    if (m_abandoned || !channel.isReliable()) {
        return true;
    }
    auto& reliable = static_cast<THReliableChannel&>(channel);
    // Keeps the session alive to the end of the call, since a delegate told about the packet may
    // drop the last other reference.
    auto self = shared_from_this();
    const auto& header = packet.json();
    // A membership packet with a zero-length inner packet is read as "{}".
    if (packet.body().empty() && THChannel::headerIsTrue(header, "done")
        && (header.contains("to") || header.contains("from"))) {
        ZLPacket membership = ZLPacket::packetFromTHPacket(packet);
        membership.json() = nlohmann::json::object();
        handleChatPacket(reliable, membership);
        return true;
    }
    if (packet.body().empty()) {
        // No inner bytes: the channel's "end" or a bare control packet. It
        // finishes a reassembly under way, but alone it is no application
        // packet and must not be decoded as one.
        auto queue = m_queues.find(&channel);
        bool pending = queue != m_queues.end() && queue->second->pendingCount() > 0;
        // With nothing pending the packet has no meaning here. With chunks pending, "end" means
        // the rest will not come and they are dropped, while an empty packet without "end" goes on
        // to the queue and can complete them.
        if (!pending || THChannel::headerIsTrue(header, "end")) {
            if (queue != m_queues.end() && pending) {
                m_events.warning(method, "chat channel {} ended inside a packet; dropped", channel.channelId());
                m_queues.erase(queue);
            }
            return true;
        }
    }
    auto result = queueFor(channel).unchunkPacket(packet, channel);
    if (result.outcome == ZLPacketQueue::Outcome::OverLimit) {
        const std::string remote = remoteOf(channel);
        m_events.peerError(method, remote, "chat packet over its limit");
        // Frees the collected chunks first; the channel is then failed, since the rest of the
        // packet could no longer be put together.
        m_queues.erase(&channel);
        ZLChannelFailure::errorChannel(reliable, "chat packet too large");
        return true;
    }
    // Pending and undecodable chunks wait or were reported by the queue.
    if (result.outcome == ZLPacketQueue::Outcome::Complete && result.packet) {
        handleChatPacket(reliable, *result.packet);
    }
    return true;
}

void ZLChatSession::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    m_events.debug("channel:didChangeStateTo:", "chat channel {} on device hashname {} {}", channel.channelId(),
        remoteOf(channel), stateName(state));
    if (state == THChannelState::Open) {
        auto* participant = participantForChannel(channel);
        // Resending makes sense only if our join or response belongs to this channel; before that
        // the peer would see messages from a device that has not joined.
        if (participant && participant->needsResend && (participant->joinSent || participant->joinCompleted)) {
            // An outbound channel turns open just before its first packet
            // (our join) is sent: resending from here would put a message
            // ahead of the join. The resend runs once the join is out, and
            // only if the channel is still this participant's.
            std::weak_ptr<ZLChatSession> weak = weak_from_this();
            std::weak_ptr<THChannel> opened = channel.shared_from_this();
            m_services.app().node().scheduler().post([weak, opened] {
                auto self = weak.lock();
                auto current = opened.lock();
                if (!self || !current || self->m_abandoned) {
                    return;
                }
                if (auto* owner = self->participantForChannel(*current); owner && owner->needsResend) {
                    self->resendTo(*owner);
                }
            });
        }
        return;
    }
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        // Holds the session while channelGone runs, as its delegate calls may release it.
        auto self = shared_from_this();
        channelGone(channel, stateName(state));
    }
}

void ZLChatSession::channelDidFailWithError(THChannel& channel, const THChannelError& error)
{
    m_events.debug("channel:didFailWithError:", "chat channel {} on device hashname {} failed: {}", channel.channelId(),
        remoteOf(channel), error.localizedDescription);
}

// Cleans up after a finished channel. If it was a participant's current one, the messages that
// device has not acknowledged go back to waiting. The loss of the host locks the chat at once, and
// the loss of another member does so only when no participant has a channel left.
void ZLChatSession::channelGone(THChannel& channel, const std::string& how)
{
    static constexpr std::string_view method = "channel:didChangeStateTo:";
    m_queues.erase(&channel);
    std::erase_if(m_heldJoins, [&](const HeldJoin& held) { return held.channel.get() == &channel; });
    std::erase_if(
        m_replacedChannels, [&](const ReplacedChannel& replaced) { return replaced.channel.get() == &channel; });
    // Matched by the channel object: a replaced channel ending must not
    // drop the participant's live one.
    auto* participant = participantForChannel(channel);
    if (!participant) {
        m_events.debug(method, "no participant uses the {} channel", how);
        return;
    }
    m_events.debug(method, "channel closed for participant {}", participant->deviceHashname);
    participant->channel.reset();
    participant->joinSent = false;
    participant->joinCompleted = false;
    // Also covers messages that were sent but not acknowledged, since sending alone does not show
    // that they arrived.
    auto& kept = m_undelivered[participant->deviceHashname];
    participant->needsResend = !kept.empty();
    for (const auto& id : kept) {
        if (auto message = messageWithID(id)) {
            setDelivery(*message, *participant, kWaiting);
        }
    }
    clearTyping(*participant);
    auto delegate = m_delegate.lock();
    // On the host's own device no participant matches this, so there each departure takes the
    // other branch.
    if (participant->deviceHashname == m_hostHashname) {
        hostLeft(*participant);
    } else {
        if (delegate) {
            delegate->sessionParticipantStatus(*this, *participant, "left");
        }
        if (!hasAvailableParticipants()) {
            lock("other participants have left the chat");
        } else {
            m_events.debug(method, "still have other available participants");
        }
    }
    uniqueParticipantCount();
    if (delegate) {
        delegate->sessionParticipantsUpdate(*this);
    }
}

// Locks the chat and closes the channels to all other members too. The host's own channel was
// already detached by channelGone.
void ZLChatSession::hostLeft(ZLChatSessionParticipant& host)
{
    m_events.warning("channel:didChangeStateTo:", "session host went offline");
    lock("initiating participant has left the chat");
    for (const auto& participant : m_participants) {
        if (auto channel = std::move(participant->channel)) {
            // With the channel detached, channelGone returns early, so the delegate hears of one
            // departure, the host's, and not of one per member.
            participant->channel.reset();
            participant->joinSent = false;
            participant->joinCompleted = false;
            participant->needsResend = !m_undelivered[participant->deviceHashname].empty();
            m_queues.erase(channel.get());
            if (channel->state() == THChannelState::Open) {
                channel->close();
            }
        }
    }
    closeReplacedChannels();
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionParticipantStatus(*this, host, "left");
    }
}

// Messages ------------------------------------------------------------------------

void ZLChatSession::sendOn(THReliableChannel& channel, const ZLPacket& packet)
{
    packet.sendOnReliableChannel(channel, &m_services.app().notificationCenter());
}

void ZLChatSession::handleChatPacket(THReliableChannel& channel, const ZLPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    // The author is the identity at the other end of the channel; nothing inside the packet can
    // name another one.
    auto remote = remoteOf(channel);
    if (packet.type() != kChannelType) {
        m_events.peerError(method, remote, "non chat packet received over channel managed by chat session");
        return;
    }
    const auto& headers = packet.headers();
    // Joins are handled before the sender is looked up, because a joining device may not be a
    // participant yet.
    if (headers.contains("to")) {
        incomingJoinRequest(std::static_pointer_cast<THReliableChannel>(channel.shared_from_this()), [&] {
            THPacket join(headers);
            return join;
        }());
        return;
    }
    // A join response is only logged; it changes neither the membership nor the roster digest.
    if (headers.contains("from") && headers.contains("roster")) {
        m_events.debug(method, "join response from {}", THChannel::headerString(headers, "from").value_or(""));
        return;
    }
    auto type = THChannel::headerString(packet.json(), "type");
    if (!type) {
        return;
    }
    auto sender = participantWithDeviceHashname(remote);
    // A sender need not be verified, so a host whose roster is still on its way can already be
    // heard.
    if (!sender || sender->isBlocked()) {
        m_events.warning(method, "participant for incoming chat not found");
        return;
    }
    if (*type == "chat") {
        handleMessage(channel, *sender, packet);
    } else if (*type == "state") {
        handleState(*sender, packet);
    }
}

// Stores a new message, acknowledges it and reports it. The message id decides what happens: an id
// known from the same device is only acknowledged again, and one that belongs to another device or
// to us is dropped without a receipt.
void ZLChatSession::handleMessage(THReliableChannel& channel, ZLChatSessionParticipant& sender, const ZLPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    std::string reason;
    auto record = ZLChatMessage::fromPacket(packet, now(), &reason);
    if (!record) {
        m_events.peerError(method, sender.deviceHashname, "{}", reason);
        return;
    }
    auto seen = m_seenSender.find(record->messageID);
    // Our own messages are in m_messages but have no entry in m_seenSender, which tells them from
    // received ones. If device A sent id X, then X from device B is dropped, and so is an id we
    // used ourselves.
    bool ownID = m_messages.count(record->messageID) && seen == m_seenSender.end();
    if (ownID || (seen != m_seenSender.end() && seen->second != sender.deviceHashname)) {
        m_events.warning(method, "message id {} already held from another sender; dropped", record->messageID);
        return;
    }
    clearTyping(sender);
    if (seen != m_seenSender.end()) {
        // A resend after a lost receipt: acknowledge again, change nothing.
        sendReceipt(channel, record->messageID, "received");
        return;
    }
    auto message = std::make_shared<ZLChatMessage>(std::move(*record));
    message->participant = participantWithDeviceHashname(sender.deviceHashname);
    // Recorded before the receipt goes out: once the peer has its receipt it stops resending, so
    // the id has to be known by then.
    m_seenSender[message->messageID] = sender.deviceHashname;
    if (m_store) {
        m_store->addSeen(m_fullChatIdentifier, { sender.deviceHashname, message->messageID });
    }
    storeMessage(message);
    m_events.debug(method, "message {} from {} ({} bytes of text, {} bytes of HTML)", message->messageID,
        sender.deviceHashname, message->text.size(), message->attributedTextHTML.size());
    sendReceipt(channel, message->messageID, "received");
    auto delegate = m_delegate.lock();
    if (delegate) {
        delegate->sessionMessage(*this, *message);
    }
    // With the chat in front of the user the message is marked read at once and the sender gets a
    // "read" receipt; otherwise it is reported as unread.
    if (m_hasFocus) {
        gotFocus();
    } else if (delegate) {
        delegate->sessionMessageUpdated(*this, *message, *m_myParticipant, "unread");
    }
}

// A state packet with an "id" is a receipt for that message; one without is a typing notice about
// the sender. A receipt with unknown text is ignored and not reported.
void ZLChatSession::handleState(ZLChatSessionParticipant& sender, const ZLPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    auto text = THChannel::headerString(packet.json(), "text").value_or("");
    auto delegate = m_delegate.lock();
    if (packet.json().contains("id")) {
        auto id = THChannel::headerString(packet.json(), "id");
        auto message = id && ZLChatIdentifiers::isMessageID(*id) ? messageWithID(*id) : nullptr;
        if (!message) {
            m_events.warning(method, "referenced message {} does not exist", id.value_or(""));
            return;
        }
        // Only receipts change a message.
        if (text == "received") {
            message->receivedBy(sender.deviceHashname);
            // Only "received" for a message of ours settles its delivery; "read" adds the device
            // to the readers but does not clear the outbox.
            if (message->participant == m_myParticipant) {
                auto& kept = m_undelivered[sender.deviceHashname];
                // erase returns how many ids it removed, so a repeated receipt does not go to the
                // store again.
                if (std::erase(kept, message->messageID) > 0 && m_store) {
                    m_store->removeUndelivered(m_fullChatIdentifier, sender.deviceHashname, message->messageID);
                }
                setDelivery(*message, sender, kDelivered);
            }
        } else if (text == "read") {
            message->readBy(sender.deviceHashname);
        } else {
            return;
        }
        if (delegate) {
            delegate->sessionMessageUpdated(*this, *message, sender, text);
        }
        return;
    }
    if (text == "composing") {
        bool wasTyping = sender.typing;
        sender.typing = true;
        auto& scheduler = m_services.app().node().scheduler();
        // Each notice restarts the expiry, so a peer that falls silent without "paused" stops
        // showing as typing after kTypingExpiryMillis. The delegate hears only about the first
        // notice.
        scheduler.cancelTimer(sender.typingTimer);
        std::weak_ptr<ZLChatSession> weak = weak_from_this();
        // The callback keeps the name and looks the participant up again, because it may have been
        // removed before the timer fires.
        std::string device = sender.deviceHashname;
        sender.typingTimer = scheduler.startTimer(kTypingExpiryMillis, [weak, device] {
            if (auto self = weak.lock()) {
                if (auto participant = self->participantWithDeviceHashname(device)) {
                    participant->typingTimer = THNoTimer;
                    self->clearTyping(*participant);
                }
            }
        });
        if (!wasTyping && delegate) {
            delegate->sessionParticipantStartedTyping(*this, sender);
        }
    } else if (text == "paused") {
        clearTyping(sender);
    }
}

// Used when a message arrives, on "paused", on expiry and when the channel goes. The delegate is
// told only if the participant was shown as typing.
void ZLChatSession::clearTyping(ZLChatSessionParticipant& participant)
{
    m_services.app().node().scheduler().cancelTimer(participant.typingTimer);
    participant.typingTimer = THNoTimer;
    if (!participant.typing) {
        return;
    }
    participant.typing = false;
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionParticipantStoppedTyping(*this, participant);
    }
}

// Does nothing unless the channel is open, and the receipt is not kept for later. A lost
// "received" is made good when the peer sends the message again.
void ZLChatSession::sendReceipt(THReliableChannel& channel, const std::string& messageID, const char* text)
{
    if (channel.state() != THChannelState::Open) {
        return;
    }
    ZLPacket receipt;
    receipt.setType(kChannelType);
    receipt.json() = { { "id", messageID }, { "type", "state" }, { "at", now() }, { "text", text } };
    sendOn(channel, receipt);
}

// The first message with an id stays and a later one is ignored. The map and the ordered list
// share the same object, and the list follows the order of storing, not the `at` times.
void ZLChatSession::storeMessage(const std::shared_ptr<ZLChatMessage>& message)
{
    auto it = m_messages.find(message->messageID);
    if (it != m_messages.end()) {
        return;
    }
    m_messages[message->messageID] = message;
    m_messageOrder.push_back(message);
}

std::shared_ptr<ZLChatMessage> ZLChatSession::messageWithID(const std::string& messageID) const
{
    auto it = m_messages.find(messageID);
    return it == m_messages.end() ? nullptr : it->second;
}

std::map<std::string, std::string> ZLChatSession::deliveryStates(const std::string& messageID) const
{
    auto it = m_deliveries.find(messageID);
    return it == m_deliveries.end() ? std::map<std::string, std::string> {} : it->second.states;
}

void ZLChatSession::setDelivery(
    const ZLChatMessage& message, ZLChatSessionParticipant& recipient, const std::string& state)
{
    // A device without a state yet starts with an empty string here, so its first real state is
    // reported as a change.
    auto& current = m_deliveries[message.messageID].states[recipient.deviceHashname];
    // Delivered is final. Before that a message may go from waiting to sent and back to waiting
    // when the channel is lost, and each change is reported once.
    if (current == state || current == kDelivered) {
        return;
    }
    current = state;
    if (auto delegate = m_delegate.lock()) {
        delegate->sessionMessageDelivery(*this, message, recipient, state);
    }
}

// Sends everything the device has not acknowledged, oldest first. The ids stay in the outbox,
// since only a "received" receipt removes them; a message that did arrive the first time is
// recognised by its id on the other side.
void ZLChatSession::resendTo(ZLChatSessionParticipant& participant)
{
    participant.needsResend = false;
    if (!participant.hasOpenChannel()) {
        return;
    }
    // A copy, so that a change to the outbox during sending does not disturb the loop.
    auto kept = m_undelivered[participant.deviceHashname];
    for (const auto& id : kept) {
        auto message = messageWithID(id);
        if (!message) {
            continue;
        }
        m_events.debug("resend", "resending message {} to {}", id, participant.deviceHashname);
        sendOn(*participant.channel, message->toPacket());
        setDelivery(*message, participant, kSent);
    }
}

// Writes the files into the chat's folder and returns one name per attachment in the same order,
// with an empty string where writing failed. htmlWithAttachments relies on the matching positions.
std::vector<std::string> ZLChatSession::writeAttachments(const std::vector<ZLChatMessage::Attachment>& attachments)
{
    static constexpr std::string_view method = "attributedStringToHTMLWithImages:";
    std::vector<std::string> stored;
    auto folder = m_services.attachmentFolder(m_chatIdentifier);
    for (const auto& attachment : attachments) {
        std::string name = ZLChatIdentifiers::isPlainFileName(attachment.name) ? attachment.name : "attachment";
        // A repeated name gets a name of its own: two pictures called the
        // same must both stay what they were.
        std::string unique = name;
        auto dot = name.rfind('.');
        // Splits at the last dot so the number lands before the extension. A dot at the very start
        // does not count: ".notes" has no extension and would become ".notes-2".
        std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        // For a second "photo.png" this tries "photo-2.png", then "photo-3.png". Both places are
        // checked: the list still reserves names whose file is gone, and the folder may hold files
        // that are not on the list.
        for (int n = 2; std::find(m_attachments.begin(), m_attachments.end(), unique) != m_attachments.end()
             || (folder && std::filesystem::exists(*folder / unique));
             ++n) {
            unique = fmt::format("{}-{}{}", stem, n, extension);
        }
        bool written = false;
        if (folder) {
            auto path = *folder / unique;
            // Written under a temporary name and renamed when complete, so a half-written file
            // does not appear under the final name.
            auto temporary = *folder / ("." + unique + ".part");
            m_events.info(method, "writing attachment to: {}", path.string());
            std::error_code error;
            bool copied = false;
            if (!attachment.file.empty()) {
                // Copied file to file: a large one never passes through memory.
                copied = std::filesystem::copy_file(
                    attachment.file, temporary, std::filesystem::copy_options::overwrite_existing, error);
            } else {
                std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(attachment.bytes.data()),
                    static_cast<std::streamsize>(attachment.bytes.size()));
                out.close();
                // Looked at after close(), which flushes the rest; a full disk may show only then.
                copied = static_cast<bool>(out);
            }
            if (copied) {
                std::filesystem::rename(temporary, path, error);
                written = !error;
            }
            if (!written) {
                std::filesystem::remove(temporary, error);
                m_events.error(method, "failed to write attachment to: {}", path.string());
            }
        }
        if (written) {
            // The list also decides which files thtpRequest hands out, so only completed files are
            // entered.
            m_attachments.push_back(unique);
            stored.push_back(unique);
        } else {
            stored.emplace_back();
        }
    }
    return stored;
}

// Stores, shows and sends a message of our own and returns its id, or nothing if the text is too
// long or the session was abandoned. With A connected, B offline and C blocked, A and B get outbox
// entries, A is marked sent, B waiting, and C gets nothing.
std::optional<std::string> ZLChatSession::sendMessage(
    const std::string& text, const std::vector<ZLChatMessage::Attachment>& attachments)
{
    static constexpr std::string_view method = "sendMessage:attributedText:";
    if (text.size() > ZLChatMessage::kMaxTextBytes || m_abandoned) {
        return std::nullopt;
    }
    auto self = shared_from_this();
    auto message = std::make_shared<ZLChatMessage>();
    // Takes the chain's current id and links to the previous one through "after"; the chain must
    // not move on before both have been read.
    message->messageID = m_chain.currentMessageID();
    if (!m_chain.lastMessageID().empty()) {
        message->afterID = m_chain.lastMessageID();
    }
    message->at = now();
    message->text = ZLChatMessage::validUTF8(text);
    // Has to come before the HTML, which refers to the names the files were really stored under.
    auto stored = writeAttachments(attachments);
    message->attributedTextHTML = ZLChatMessage::htmlWithAttachments(
        message->text, attachments, stored, m_services.myDeviceHashname(), m_chatIdentifier);
    message->participant = m_myParticipant;
    message->read = true;
    storeMessage(message);
    m_events.debug(method, "sending message {} ({} bytes of text)", message->messageID, message->text.size());
    auto delegate = m_delegate.lock();
    if (delegate) {
        delegate->sessionMessage(*this, *message);
    }
    auto packet = message->toPacket();
    for (const auto& participant : m_participants) {
        if (participant->isBlocked()) {
            continue;
        }
        // Entered into the outbox before sending, so that losing the channel or restarting before
        // the receipt does not lose the message.
        m_undelivered[participant->deviceHashname].push_back(message->messageID);
        if (m_store) {
            m_store->addUndelivered(m_fullChatIdentifier,
                { participant->deviceHashname, message->messageID, message->afterID.value_or(""), message->at,
                    message->text, message->attributedTextHTML });
        }
        if (!participant->verified) {
            // Not vouched for yet (a joiner's host until its roster
            // arrives): the message waits for it, and goes out once the
            // roster verifies it, rather than being lost to it.
            participant->needsResend = true;
            setDelivery(*message, *participant, kWaiting);
        } else if (participant->hasOpenChannel() && !participant->needsResend) {
            sendOn(*participant->channel, packet);
            setDelivery(*message, *participant, kSent);
        } else {
            m_events.warning(method, "not sending to participant, channel not open... keeping it");
            participant->needsResend = true;
            setDelivery(*message, *participant, kWaiting);
        }
    }
    m_chain.nextMessageID();
    // Stores the advanced chain and the new attachment names together; without it a restart would
    // use the same message id again.
    save();
    return message->messageID;
}

// Sends a state packet without an "id", which is how handleState tells it from a receipt. Notices
// are not kept: a member without an open channel misses them.
void ZLChatSession::sendTyping(const char* text)
{
    ZLPacket notice;
    notice.setType(kChannelType);
    notice.json() = { { "type", "state" }, { "at", now() }, { "text", text } };
    for (const auto& participant : m_participants) {
        if (!participant->verified || participant->isBlocked()) {
            continue;
        }
        if (participant->hasOpenChannel()) {
            sendOn(*participant->channel, notice);
        } else {
            m_events.warning("startedTyping", "not sending to participant, channel not open yet");
        }
    }
}

void ZLChatSession::startedTyping()
{
    sendTyping("composing");
}

void ZLChatSession::stoppedTyping()
{
    sendTyping("paused");
}

// Marks everything unread as read and tells each sender. Our own messages are read from the start
// and so are skipped. handleMessage calls this again for messages that arrive while the chat has
// focus.
void ZLChatSession::gotFocus()
{
    m_hasFocus = true;
    auto delegate = m_delegate.lock();
    for (const auto& message : m_messageOrder) {
        if (message->read) {
            continue;
        }
        // Set before the delegate is told, so a call back into gotFocus does not handle the same
        // message twice.
        message->read = true;
        if (delegate) {
            delegate->sessionMessageUpdated(*this, *message, *m_myParticipant, "read");
        }
        // A sender whose channel is closed gets no "read" receipt later either, because the
        // message is no longer unread.
        if (message->participant && message->participant->hasOpenChannel()) {
            sendReceipt(*message->participant->channel, message->messageID, "read");
        }
    }
}

std::size_t ZLChatSession::unreadMessageCount() const
{
    return static_cast<std::size_t>(std::count_if(
        m_messageOrder.begin(), m_messageOrder.end(), [](const auto& message) { return !message->read; }));
}

// THTP --------------------------------------------------------------------------------

std::optional<ZLTHTPChatResponder::Answer> ZLChatSession::thtpRequest(
    const std::string& path, const std::string& requesterDevice)
{
    static constexpr std::string_view method = "thtpRequest:";
    // Checked before the path, so a non-member gets the same empty answer for existing and missing
    // resources.
    if (requesterDevice != m_services.myDeviceHashname() && !isMember(requesterDevice)) {
        m_events.warning(method, "chat resource refused to non-member {}", requesterDevice);
        return std::nullopt;
    }
    auto components = ZLTHTPRouter::pathComponents(path);
    // The leading slash is a component of its own: "/chat/<id>/roster" gives "/", "chat", the id
    // and "roster", which is four. Both the short and the full identifier are accepted.
    if (components.size() < 4 || components[0] != "/" || components[1] != "chat"
        || (components[2] != m_chatIdentifier && components[2] != m_fullChatIdentifier)) {
        return std::nullopt;
    }
    ZLTHTPChatResponder::Answer answer;
    auto& json = answer.response.json();
    if (components[3] == "roster" && components.size() == 4) {
        for (const auto& [key, value] : roster()) {
            json[key] = value;
        }
        // Shares one object with the roster entries; ZLChatRoster::parse skips this key on the
        // other side.
        json["status"] = 200;
        return answer;
    }
    // Answers only for our present join id, so a question about any other id gets nothing.
    if (components[3] == "id" && components.size() == 5 && components[4] == m_joinID) {
        auto card = m_services.myIdCard();
        json["status"] = 200;
        json["id"] = m_joinID;
        json["at"] = m_joinedAt;
        // The card may lack a text or hold another type there; the answer then carries an empty
        // string.
        json["text"] = card.is_object() && card.contains("text") && card["text"].is_string() ? card["text"] : "";
        if (card.is_object() && card.contains("refs") && card["refs"].is_object() && !card["refs"].empty()) {
            json["refs"] = card["refs"];
        }
        return answer;
    }
    if (components[3] == "attachments" && components.size() == 5) {
        // Undoes escapeName. The name check has to come after decoding, because an escaped
        // separator such as "%2F" only then becomes visible.
        auto name = ZLChatIdentifiers::percentDecode(components[4]);
        // Only names this session wrote: nothing else in the folder (or
        // outside it) can be named.
        if (!name || !ZLChatIdentifiers::isPlainFileName(*name)
            || std::find(m_attachments.begin(), m_attachments.end(), *name) == m_attachments.end()) {
            return std::nullopt;
        }
        auto folder = m_services.attachmentFolder(m_chatIdentifier);
        if (!folder) {
            return std::nullopt;
        }
        // Opened before the answer is filled in, so a file that was listed but cannot be opened
        // gives no answer instead of a 200 without a body.
        auto source = ZLChatAttachmentSource::open(*folder / *name);
        if (!source) {
            return std::nullopt;
        }
        m_events.info(method, "loading contents of attachment: {}", (*folder / *name).string());
        json["status"] = 200;
        json["content-length"] = source->size();
        answer.bodySource = std::move(source);
        return answer;
    }
    return std::nullopt;
}
