#pragma once

#include "events/ZLEventSource.h"

#include <QElapsedTimer>
#include <QUrl>
#include <QWebEnginePage>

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
    static constexpr int kUserGestureMillis = 1500;

    ZLTranscriptPage(ZLTranscriptProfile& profile, QObject* parent = nullptr);

    // The user clicked or pressed a key in the view showing this page.
    void noteUserGesture();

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
    QElapsedTimer m_lastGesture;
};
