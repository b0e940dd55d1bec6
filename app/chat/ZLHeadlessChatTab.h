#pragma once

#include "ZLChatSessionDelegate.h"
#include "ZLChatTab.h"

#include <functional>
#include <memory>
#include <vector>

// A tab without a window: it is the session's delegate and hands every call
// on to the registry's observers (zolan-node's events, tests) and to the
// registry itself (history, dropping dead sessions).
class ZLHeadlessChatTab : public ZLChatTab,
                          public ZLChatSessionDelegate,
                          public std::enable_shared_from_this<ZLHeadlessChatTab>
{
public:
    // Observers are called in order; the list is the registry's and outlives
    // the tab's calls.
    explicit ZLHeadlessChatTab(const std::vector<ZLChatSessionDelegate*>& observers);

    const std::shared_ptr<ZLChatSession>& session() const override { return m_session; }
    void attachChatSession(std::shared_ptr<ZLChatSession> session) override;
    void takeFocus() override;

    void sessionStarting(ZLChatSession& session) override;
    void sessionLocked(ZLChatSession& session) override;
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
};
