/*
 * Connects one chat session to a set of observers without any window. The tab makes itself the
 * session's delegate in attachChatSession(), and the session's calls then go through forward() to
 * the same method of the observers. It also owns the link lookups running for the chat, in
 * m_lookups, until dropLookup() removes one or sessionLeft() ends them all.
 */
#include "ZLHeadlessChatTab.h"

#include "ZLChatSession.h"
#include "ZLHTTPMetaResolver.h"

#include <algorithm>
#include <utility>

ZLHeadlessChatTab::ZLHeadlessChatTab(const std::vector<ZLChatSessionDelegate*>& observers)
    : m_observers(observers)
{
}

// Defaulted here because destroying the lookups needs the complete ZLHTTPMetaResolver type,
// included above.
ZLHeadlessChatTab::~ZLHeadlessChatTab() = default;

// The reference stays valid while the list grows, since the list holds pointers; it ends with
// dropLookup(), sessionLeft() or the tab.
ZLHTTPMetaResolver& ZLHeadlessChatTab::adoptLookup(std::unique_ptr<ZLHTTPMetaResolver> resolver)
{
    m_lookups.push_back(std::move(resolver));
    return *m_lookups.back();
}

// The pointer is only compared, so one that is no longer listed is ignored. A resolver's delegate
// may call this from its final call, but must not use the resolver afterwards.
void ZLHeadlessChatTab::dropLookup(const ZLHTTPMetaResolver* resolver)
{
    auto found = std::find_if(
        m_lookups.begin(), m_lookups.end(), [&](const auto& lookup) { return lookup.get() == resolver; });
    if (found != m_lookups.end()) {
        // Out of the list first: destroying it must not see the list move.
        auto gone = std::move(*found);
        m_lookups.erase(found);
    }
}

void ZLHeadlessChatTab::sessionLeft(ZLChatSession& s)
{
    // Destroying a resolver cancels its fetch: its delegate hears nothing.
    auto lookups = std::exchange(m_lookups, {});
    // m_lookups is already empty here, so nothing reached from a resolver's destruction can find a
    // half-destroyed list.
    lookups.clear();
    forward([&](ZLChatSessionDelegate& o) { o.sessionLeft(s); });
}

void ZLHeadlessChatTab::attachChatSession(std::shared_ptr<ZLChatSession> session)
{
    if (m_session && m_session != session) {
        // Others may still hold the old session; without this it would go on reporting to a tab
        // that shows another one.
        m_session->setDelegate({});
    }
    m_session = std::move(session);
    if (m_session) {
        // A weak pointer, since the tab already owns the session. It is empty unless a shared_ptr
        // owns the tab, so a session cannot be attached from the constructor.
        m_session->setDelegate(weak_from_this());
    }
}

void ZLHeadlessChatTab::takeFocus()
{
    if (m_session) {
        m_session->gotFocus();
    }
}

// The lambdas here and below capture the arguments by reference, so forward() must run them before
// it returns.
void ZLHeadlessChatTab::sessionStarting(ZLChatSession& s)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionStarting(s); });
}
void ZLHeadlessChatTab::sessionLocked(ZLChatSession& s)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionLocked(s); });
}
void ZLHeadlessChatTab::sessionUnlocked(ZLChatSession& s)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionUnlocked(s); });
}
void ZLHeadlessChatTab::sessionFailed(ZLChatSession& s)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionFailed(s); });
}
void ZLHeadlessChatTab::sessionParticipantsUpdate(ZLChatSession& s)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionParticipantsUpdate(s); });
}
void ZLHeadlessChatTab::sessionAlert(ZLChatSession& s, const ZLChatAlert& alert)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionAlert(s, alert); });
}
void ZLHeadlessChatTab::sessionMessage(ZLChatSession& s, const ZLChatMessage& message)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionMessage(s, message); });
}
void ZLHeadlessChatTab::sessionMessageUpdated(ZLChatSession& s, const ZLChatMessage& message,
    const ZLChatSessionParticipant& participant, const std::string& state)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionMessageUpdated(s, message, participant, state); });
}
// One message can come through several times, for different recipient devices and states; nothing
// is merged here.
void ZLHeadlessChatTab::sessionMessageDelivery(
    ZLChatSession& s, const ZLChatMessage& message, const ZLChatSessionParticipant& recipient, const std::string& state)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionMessageDelivery(s, message, recipient, state); });
}
void ZLHeadlessChatTab::sessionParticipantStartedTyping(ZLChatSession& s, const ZLChatSessionParticipant& participant)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionParticipantStartedTyping(s, participant); });
}
void ZLHeadlessChatTab::sessionParticipantStoppedTyping(ZLChatSession& s, const ZLChatSessionParticipant& participant)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionParticipantStoppedTyping(s, participant); });
}
void ZLHeadlessChatTab::sessionParticipantStatus(
    ZLChatSession& s, const ZLChatSessionParticipant& participant, const std::string& state)
{
    forward([&](ZLChatSessionDelegate& o) { o.sessionParticipantStatus(s, participant, state); });
}
