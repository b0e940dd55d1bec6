#pragma once

#include "ZLTranscript.h"

#include <functional>
#include <string>

class ZLTranscriptCallQueue;

// One transcript of a window's page, under its key: each call becomes a
// call of the page's function of that name, with thtp URLs in the page's
// form.
class ZLWebTranscript : public ZLTranscript
{
public:
    // `messageAdded` hears every message identifier, so the page's
    // "metaFor" can be routed to the transcript that holds the message.
    ZLWebTranscript(
        std::string key, ZLTranscriptCallQueue& calls, std::function<void(const std::string&)> messageAdded);

    void incomingMessage(const ZLTranscriptMessage& message) override;
    void updateMessage(const std::string& identifier, const std::string& name, const std::string& state) override;
    void incomingStatus(const std::string& name, const std::string& text) override;
    void showAlert(const std::string& text) override;
    void removeAlert() override;
    void incomingMetaData(
        const std::string& identifier, const std::string& url, const nlohmann::json& metadata) override;
    void attachmentProgress(const std::string& identifier, const std::string& name, std::uint64_t bytes,
        std::optional<std::uint64_t> total) override;
    void scrollToBottom() override;
    void clear() override;

private:
    void call(const std::string& function, nlohmann::json arguments = nlohmann::json::array());

    std::string m_key;
    ZLTranscriptCallQueue& m_calls;
    std::function<void(const std::string&)> m_messageAdded;
};
