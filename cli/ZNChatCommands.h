#pragma once

#include "chat/ZLChatSessionDelegate.h"

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class ZLChatController;
class ZLController;
class ZNEventWriter;

// zolan-node's chat commands on a device (chat, invite, say, fetch, typing,
// read, leave, chats, history) and the events that report chats: "chat" when
// a chat's membership or locking changes, "message" for every message sent
// or received (with "safe", its sanitised tree), "progress" while an
// attachment is fetched, "attachment" when it was fetched (or could not
// be), "receipt", "delivery" and "typing".
//
// Message text goes to standard output in events and results only, never
// to the log.
class ZNChatCommands : public ZLChatSessionDelegate
{
public:
    // Files attached by one `say` (the size of each is the registry's
    // setting).
    static constexpr std::size_t kMaxAttachments = 16;
    // Friends named by one `chat`.
    static constexpr std::size_t kMaxFriends = 64;
    static constexpr std::size_t kMaxQueryBytes = 1024;
    // Rows a `history` answer holds at most.
    static constexpr int kHistoryLimit = 100;

    ZNChatCommands(ZLController& controller, std::shared_ptr<ZNEventWriter> writer);
    ~ZNChatCommands() override;

    ZNChatCommands(const ZNChatCommands&) = delete;
    ZNChatCommands& operator=(const ZNChatCommands&) = delete;

    // Whether `name` is one of these commands.
    static bool handles(const std::string& name);
    void dispatch(const std::string& name, const nlohmann::json& command, const nlohmann::json& id);

    // CHAT: {"chat","host","participants":[{"device","profile","joined",
    // "connected"}],"locked"}.
    static nlohmann::json describe(const ZLChatSession& session);

    // ZLChatSessionDelegate: the registry's observer.
    void sessionStarting(ZLChatSession& session) override { chatChanged(session); }
    void sessionLocked(ZLChatSession& session) override { chatChanged(session); }
    void sessionUnlocked(ZLChatSession& session) override { chatChanged(session); }
    void sessionFailed(ZLChatSession& session) override { chatChanged(session); }
    void sessionParticipantsUpdate(ZLChatSession& session) override { chatChanged(session); }
    void sessionAlert(ZLChatSession& session, const ZLChatAlert&) override { chatChanged(session); }
    void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) override;
    void sessionMessageUpdated(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& participant, const std::string& state) override;
    void sessionMessageDelivery(ZLChatSession& session, const ZLChatMessage& message,
        const ZLChatSessionParticipant& recipient, const std::string& state) override;
    void sessionParticipantStartedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStoppedTyping(ZLChatSession& session, const ZLChatSessionParticipant& participant) override;
    void sessionParticipantStatus(ZLChatSession& session, const ZLChatSessionParticipant&, const std::string&) override
    {
        chatChanged(session);
    }
    void sessionAttachmentSaved(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::filesystem::path& file) override;
    void sessionAttachmentProgress(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        std::size_t bytes, std::optional<std::size_t> total) override;
    void sessionAttachmentFailed(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::string& reason) override;

private:
    void chat(const nlohmann::json& command, const nlohmann::json& id);
    void invite(const nlohmann::json& command, const nlohmann::json& id);
    void say(const nlohmann::json& command, const nlohmann::json& id);
    void fetch(const nlohmann::json& command, const nlohmann::json& id);
    void typing(const nlohmann::json& command, const nlohmann::json& id);
    void read(const nlohmann::json& command, const nlohmann::json& id);
    void leave(const nlohmann::json& command, const nlohmann::json& id);
    void chats(const nlohmann::json& id);
    void history(const nlohmann::json& command, const nlohmann::json& id);
    // The session named by the command's "chat", or nothing (the command
    // was answered ok:false).
    std::shared_ptr<ZLChatSession> namedChat(
        const std::string& name, const nlohmann::json& command, const nlohmann::json& id);
    // Emits "chat" when what it says differs from the last one emitted.
    void chatChanged(ZLChatSession& session);

    ZLController& m_controller;
    ZLChatController& m_chats;
    std::shared_ptr<ZNEventWriter> m_writer;
    // chat -> the last "chat" event's members.
    std::map<std::string, nlohmann::json> m_shown;
};
