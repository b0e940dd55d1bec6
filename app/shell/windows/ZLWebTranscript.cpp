#include "ZLWebTranscript.h"

#include "chat/ZLTHTPPageURL.h"
#include "ZLTranscriptCallQueue.h"

ZLWebTranscript::ZLWebTranscript(
    std::string key, ZLTranscriptCallQueue& calls, std::function<void(const std::string&)> messageAdded)
    : m_key(std::move(key))
    , m_calls(calls)
    , m_messageAdded(std::move(messageAdded))
{
}

void ZLWebTranscript::call(const std::string& function, nlohmann::json arguments)
{
    m_calls.callFor(m_key, function, std::move(arguments));
}

void ZLWebTranscript::incomingMessage(const ZLTranscriptMessage& message)
{
    m_messageAdded(message.identifier);
    const auto picture = ZLTHTPPageURL::forPage(message.pictureURL);
    call("incomingMessage",
        { message.identifier, message.senderHashname, message.senderName, picture.value_or(""), message.timestamp,
            ZLTHTPPageURL::rewriteTree(message.html), message.text });
}

void ZLWebTranscript::updateMessage(const std::string& identifier, const std::string& name, const std::string& state)
{
    call("updateMessage", { identifier, name, state });
}

void ZLWebTranscript::incomingStatus(const std::string& name, const std::string& text)
{
    call("incomingStatus", { name, text });
}

void ZLWebTranscript::showAlert(const std::string& text)
{
    call("showAlert", { text });
}

void ZLWebTranscript::removeAlert()
{
    call("removeAlert");
}

void ZLWebTranscript::incomingMetaData(
    const std::string& identifier, const std::string& url, const nlohmann::json& metadata)
{
    call("incomingMetaData", { identifier, url, ZLTHTPPageURL::rewriteMetadata(metadata) });
}

void ZLWebTranscript::attachmentProgress(
    const std::string& identifier, const std::string& name, std::uint64_t bytes, std::optional<std::uint64_t> total)
{
    call("attachmentProgress", { identifier, name, bytes, total ? nlohmann::json(*total) : nlohmann::json(nullptr) });
}

void ZLWebTranscript::scrollToBottom()
{
    call("scrollToBottom");
}

void ZLWebTranscript::clear()
{
    call("clearTranscript");
}
