/*
 * Passes transcript calls on to the current target and keeps them as closures, so that setTarget
 * can run them again on another one. Scrolling is only passed on, and clearing empties the record
 * as well.
 */
#include "ZLTranscriptRecord.h"

void ZLTranscriptRecord::setTarget(ZLTranscript* target, bool replay)
{
    m_target = target;
    if (!m_target || !replay) {
        return;
    }
    // Oldest first, and straight on the target rather than through draw, which would record each
    // call a second time.
    for (const auto& call : m_calls) {
        call(*m_target);
    }
    m_target->scrollToBottom();
}

void ZLTranscriptRecord::draw(Call call)
{
    // Drawn before it is stored, because the move below leaves `call` unusable.
    if (m_target) {
        call(*m_target);
    }
    m_calls.push_back(std::move(call));
    // The 1001st call pushes out the oldest, so a kept update may refer to a message whose own
    // call is gone.
    if (m_calls.size() > kLimit) {
        m_calls.pop_front();
    }
}

void ZLTranscriptRecord::incomingMessage(const ZLTranscriptMessage& message)
{
    // The message is captured by value, since a replay may run long after the caller's object is
    // gone.
    draw([message](ZLTranscript& t) { t.incomingMessage(message); });
}

void ZLTranscriptRecord::updateMessage(const std::string& identifier, const std::string& name, const std::string& state)
{
    draw([identifier, name, state](ZLTranscript& t) { t.updateMessage(identifier, name, state); });
}

void ZLTranscriptRecord::incomingStatus(const std::string& name, const std::string& text)
{
    draw([name, text](ZLTranscript& t) { t.incomingStatus(name, text); });
}

void ZLTranscriptRecord::showAlert(const std::string& text)
{
    draw([text](ZLTranscript& t) { t.showAlert(text); });
}

void ZLTranscriptRecord::removeAlert()
{
    draw([](ZLTranscript& t) { t.removeAlert(); });
}

void ZLTranscriptRecord::incomingMetaData(
    const std::string& identifier, const std::string& url, const nlohmann::json& metadata)
{
    draw([identifier, url, metadata](ZLTranscript& t) { t.incomingMetaData(identifier, url, metadata); });
}

void ZLTranscriptRecord::attachmentProgress(
    const std::string& identifier, const std::string& name, std::uint64_t bytes, std::optional<std::uint64_t> total)
{
    draw([identifier, name, bytes, total](ZLTranscript& t) { t.attachmentProgress(identifier, name, bytes, total); });
}

void ZLTranscriptRecord::scrollToBottom()
{
    if (m_target) {
        m_target->scrollToBottom();
    }
}

void ZLTranscriptRecord::clear()
{
    m_calls.clear();
    if (m_target) {
        m_target->clear();
    }
}
