/*
 * Keeps the messages a window draws in plain vectors, one transcript per key, for a test to read
 * back. A window asks the surface for a transcript by key and writes to it; showTranscript only
 * remembers which key is on show, and current and shownTexts read through that key. New messages,
 * clears and highlights leave a trace, while the other transcript calls do nothing.
 */
#pragma once

// A transcript surface that records what a window draws, for tests that
// check the calls rather than the page.

#include "ZLTranscript.h"
#include "ZLTranscriptSurface.h"

#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZLDesktopTest {

class RecordingTranscript : public ZLTranscript
{
public:
    void incomingMessage(const ZLTranscriptMessage& message) override { messages.push_back(message); }
    // An update is dropped, so messages keeps the text each message first came with.
    void updateMessage(const std::string&, const std::string&, const std::string&) override { }
    void incomingStatus(const std::string&, const std::string&) override { }
    void showAlert(const std::string&) override { }
    void removeAlert() override { }
    void incomingMetaData(const std::string&, const std::string&, const nlohmann::json&) override { }
    void attachmentProgress(
        const std::string&, const std::string&, std::uint64_t, std::optional<std::uint64_t>) override
    {
    }
    void scrollToBottom() override { }
    void clear() override
    {
        messages.clear();
        // Counted because a transcript cleared and filled again can hold the same messages as one
        // left alone.
        ++clears;
    }

    std::vector<ZLTranscriptMessage> messages;
    int clears = 0;
};

class RecordingTranscriptSurface : public ZLTranscriptSurface
{
public:
    ZLTranscript& transcript(const std::string& key) override
    {
        // The first use of a key inserts an empty slot, which is filled below.
        auto& slot = transcripts[key];
        if (!slot) {
            slot = std::make_unique<RecordingTranscript>();
        }
        return *slot;
    }
    void showTranscript(const std::string& key) override { shown = key; }
    void highlight(const std::string& text) override { highlights.push_back(text); }
    QWidget* widget() override { return m_widget; }

    // The cast holds because the map stores only RecordingTranscript. Before any showTranscript
    // the key is empty, and this call makes a transcript under it.
    RecordingTranscript& current() { return static_cast<RecordingTranscript&>(transcript(shown)); }
    std::vector<std::string> shownTexts()
    {
        std::vector<std::string> texts;
        for (const auto& message : current().messages) {
            texts.push_back(message.text);
        }
        return texts;
    }

    std::map<std::string, std::unique_ptr<RecordingTranscript>> transcripts;
    std::string shown;
    std::vector<std::string> highlights;

    ~RecordingTranscriptSurface() override
    {
        // The window's layout takes the widget over and deletes it with the
        // window; one never laid out is deleted here.
        if (m_widget && !m_widget->parent()) {
            delete m_widget.data();
        }
    }

private:
    // The QPointer turns null if the window deletes the widget first, so the destructor does not
    // delete it twice.
    QPointer<QWidget> m_widget = new QWidget;
};

} // namespace ZLDesktopTest
