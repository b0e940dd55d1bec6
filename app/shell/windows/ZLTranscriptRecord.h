#pragma once

#include "ZLTranscript.h"

#include <deque>
#include <functional>

// A tab's transcript as drawn: every call goes on to the window's
// transcript the tab is shown in (when it is in one) and is kept, the last
// kLimit of them, so a tab moved to another window or brought back after
// closing draws the same conversation there.
class ZLTranscriptRecord : public ZLTranscript
{
public:
    static constexpr std::size_t kLimit = 1000;

    // Draws on `target` from now on (null: nowhere); with `replay` the kept
    // calls are drawn on it first.
    void setTarget(ZLTranscript* target, bool replay);
    ZLTranscript* target() const { return m_target; }
    std::size_t size() const { return m_calls.size(); }
    bool empty() const { return m_calls.empty(); }

    void incomingMessage(const ZLTranscriptMessage& message) override;
    void updateMessage(const std::string& identifier, const std::string& name, const std::string& state) override;
    void incomingStatus(const std::string& name, const std::string& text) override;
    void showAlert(const std::string& text) override;
    void removeAlert() override;
    void incomingMetaData(
        const std::string& identifier, const std::string& url, const nlohmann::json& metadata) override;
    void attachmentProgress(const std::string& identifier, const std::string& name, std::uint64_t bytes,
        std::optional<std::uint64_t> total) override;
    // Not kept: a replay ends at the bottom anyway.
    void scrollToBottom() override;
    void clear() override;

private:
    using Call = std::function<void(ZLTranscript&)>;
    void draw(Call call);

    std::deque<Call> m_calls;
    ZLTranscript* m_target = nullptr;
};
