#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// One message as a transcript shows it. `html` is the sanitised tree of the
// message (ZLMessageHTMLSanitizer, thtp hosts already split for the page),
// never markup; everything else is shown as text.
struct ZLTranscriptMessage
{
    std::string identifier;
    // The sending device (this device's for own messages).
    std::string senderHashname;
    std::string senderName;
    // "thtp://..." of the sender's picture, or "" for none.
    std::string pictureURL;
    std::string timestamp;
    nlohmann::json html = nlohmann::json::array();
    std::string text;
};

// What a chat tab (or the history window) draws its conversation on. The
// desktop's is a part of a window's web page; tests record the calls. Calls
// made before the page is ready are kept and made once it is.
class ZLTranscript
{
public:
    virtual ~ZLTranscript() = default;

    virtual void incomingMessage(const ZLTranscriptMessage& message) = 0;
    // `state`: "waiting", "sent", "delivered", "received", "read",
    // "unread", "error".
    virtual void updateMessage(const std::string& identifier, const std::string& name, const std::string& state) = 0;
    // A status line; `name` is "" for lines about the whole chat.
    virtual void incomingStatus(const std::string& name, const std::string& text) = 0;
    virtual void showAlert(const std::string& text) = 0;
    virtual void removeAlert() = 0;
    // A link preview for a message (plain data: ZLHTTPMetaResolver).
    virtual void incomingMetaData(const std::string& identifier, const std::string& url, const nlohmann::json& metadata)
        = 0;
    // An attachment of a message being sent or fetched: `bytes` of `total`.
    virtual void attachmentProgress(
        const std::string& identifier, const std::string& name, std::uint64_t bytes, std::optional<std::uint64_t> total)
        = 0;
    virtual void scrollToBottom() = 0;
    // Empties the transcript (the history window shows another selection).
    virtual void clear() = 0;
};
