#pragma once

#include "events/ZLEventSource.h"

#include <QElapsedTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <deque>
#include <functional>

class ZLTranscriptProfile;

// The transcript page: it loads its own resource and nothing else. A link
// the user clicks (web or mail) goes to the system's browser and the page
// stays; every other navigation, new window and script dialog is refused
// and logged. The engine reports a script's navigation as a link click too,
// so a link only leaves when the user has just clicked or pressed a key in
// the view.
class ZLTranscriptPage : public QWebEnginePage
{
    Q_OBJECT

public:
    static const QUrl kPageURL;

    // How recent the user's input must be for a link click to be theirs.
    static constexpr int kUserGestureMillis = 5000;
    // Clicks and key presses not yet used by a navigation (each lets one
    // through); older ones are forgotten.
    static constexpr std::size_t kMaxPendingGestures = 4;

    ZLTranscriptPage(ZLTranscriptProfile& profile, QObject* parent = nullptr);

    // The user clicked or pressed a key in the view showing this page.
    void noteUserGesture();
    // Where a user's click on a thtp link of a chat attachment goes (the
    // link itself never loads in the page).
    void setAttachmentHandler(std::function<void(const QUrl&)> handler) { m_attachmentHandler = std::move(handler); }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
    bool javaScriptPrompt(
        const QUrl& securityOrigin, const QString& msg, const QString& defaultValue, QString* result) override;
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel level, const QString& message, int lineNumber, const QString& sourceID) override;

private:
    ZLTranscriptProfile& m_profile;
    ZLEventSource m_events;
    QElapsedTimer m_clock;
    std::deque<qint64> m_gestures;
    std::function<void(const QUrl&)> m_attachmentHandler;
};
