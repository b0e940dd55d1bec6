#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>

class QWebEnginePage;
class ZLTranscript;
class ZLTranscriptDelegate;
class ZLTranscriptProfile;

// The web view of one window: a single page that holds the transcripts of
// all the window's tabs (one is shown at a time), so a window with many
// chats costs one page. The history window uses it for the logged messages.
class ZLTranscriptView : public QWidget
{
    Q_OBJECT

public:
    ZLTranscriptView(ZLTranscriptProfile& profile, QWidget* parent = nullptr);
    ~ZLTranscriptView() override;

    // The transcript under `key` (made on first use; the view owns it until
    // removeTranscript). `delegate` answers its page's "metaFor" calls; it
    // is not owned and must outlive the transcript or remove it first.
    ZLTranscript& transcript(const std::string& key, ZLTranscriptDelegate* delegate);
    void removeTranscript(const std::string& key);
    bool hasTranscript(const std::string& key) const;
    // Shows one transcript and hides the others.
    void showTranscript(const std::string& key);
    // Marks where `text` occurs in the shown transcript ("" clears).
    void highlight(const std::string& text);

    // True once the page has loaded and its bridge is up.
    bool isLoaded() const;
    // Tests: the page (to run probes).
    QWebEnginePage* page() const;

signals:
    void loaded();

protected:
    // The user's clicks and keys in the engine's widgets: only these let a
    // clicked link leave for the system's browser.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
