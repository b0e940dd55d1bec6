#pragma once

#include "ZLChatSessionDelegate.h"
#include "ZLChatTab.h"

#include <functional>
#include <memory>
#include <vector>

class ZLHTTPMetaResolver;

// A tab without a window: it is the session's delegate and hands every call
// on to the registry's observers (zolan-node's events, tests) and to the
// registry itself (history, dropping dead sessions).
//
// It owns the link lookups made for its chat's messages: leaving the chat
// or closing the tab destroys them, so a lookup still on the network
// answers nothing once its chat is gone.
class ZLHeadlessChatTab : public ZLChatTab,
                          public ZLChatSessionDelegate,
                          public std::enable_shared_from_this<ZLHeadlessChatTab>
{
public:
    // Observers are called in order; the list is the registry's and outlives
    // the tab's calls.
    explicit ZLHeadlessChatTab(const std::vector<ZLChatSessionDelegate*>& observers);
    ~ZLHeadlessChatTab() override;

    // Keeps a lookup for this chat until it is dropped or the chat closes.
    ZLHTTPMetaResolver& adoptLookup(std::unique_ptr<ZLHTTPMetaResolver> resolver);
    // A finished lookup goes (its delegate may call this from its answer).
    void dropLookup(const ZLHTTPMetaResolver* resolver);
    std::size_t lookupCount() const { return m_lookups.size(); }

    const std::shared_ptr<ZLChatSession>& session() const override { return m_session; }
    void attachChatSession(std::shared_ptr<ZLChatSession> session) override;
    void takeFocus() override;

    void sessionStarting(ZLChatSession& session) override;
    void sessionLocked(ZLChatSession& session) override;
    void sessionLeft(ZLChatSession& session) override;
    void sessionUnlocked(ZLChatSession& session) override;
    void sessionFailed(ZLChatSession& session) override;
    void sessionParticipantsUpdate(ZLChatSession& session) override;
    void sessionAlert(ZLChatSession& session, const ZLChatAlert& alert) override;
    void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) override;
    void sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state) override;
    void sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& recipient, const std::string& state) override;
    void sessionParticipantStartedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStoppedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStatus(
        ZLChatSession& session, const ZLChatSessionParticipant& participant, const std::string& state) override;

private:
    template <typename Call> void forward(Call call)
    {
        // A copy: an observer may add or remove observers.
        auto observers = m_observers;
        for (auto* observer : observers) {
            call(*observer);
        }
    }

    const std::vector<ZLChatSessionDelegate*>& m_observers;
    std::shared_ptr<ZLChatSession> m_session;
    std::vector<std::unique_ptr<ZLHTTPMetaResolver>> m_lookups;
};
