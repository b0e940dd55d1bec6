#include "ZLTranscriptPage.h"

#include "ZLTranscriptProfile.h"
#include "events/ZLAppContext.h"

#include <QWebEngineProfile>

// The page lives in a static library: its resource initialiser would be
// dropped by the linker unless something calls it. Q_INIT_RESOURCE declares
// the initialiser where it is used, so this stays outside any namespace.
static void ensureResources()
{
    static const bool loaded = [] {
        Q_INIT_RESOURCE(transcript);
        return true;
    }();
    (void)loaded;
}

const QUrl ZLTranscriptPage::kPageURL(QStringLiteral("qrc:/transcript/html/chat.html"));

ZLTranscriptPage::ZLTranscriptPage(ZLTranscriptProfile& profile, QObject* parent)
    : QWebEnginePage(profile.profile(), parent)
    , m_profile(profile)
    , m_events(profile.app().notificationCenter(), "ZLTranscriptPage", this)
{
    ensureResources();
}

void ZLTranscriptPage::noteUserGesture()
{
    m_lastGesture.start();
}

bool ZLTranscriptPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    m_events.methodCall("acceptNavigationRequest");
    const auto scheme = url.scheme().toLower();
    if (isMainFrame && url == kPageURL && type != NavigationTypeLinkClicked) {
        return true;
    }
    const bool userGesture = m_lastGesture.isValid() && m_lastGesture.elapsed() <= kUserGestureMillis;
    if (isMainFrame && type == NavigationTypeLinkClicked && userGesture
        && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
        m_lastGesture.invalidate();
        m_profile.openLink(url);
        return false;
    }
    m_events.warning("acceptNavigationRequest", "refused navigation to {} (type {})",
        url.toString(QUrl::FullyEncoded).toStdString(), static_cast<int>(type));
    return false;
}

QWebEnginePage* ZLTranscriptPage::createWindow(WebWindowType)
{
    m_events.warning("createWindow", "refused a new window");
    return nullptr;
}

void ZLTranscriptPage::javaScriptAlert(const QUrl&, const QString& msg)
{
    m_events.warning("javaScriptAlert", "js alert: {}", msg.toStdString());
}

bool ZLTranscriptPage::javaScriptConfirm(const QUrl&, const QString& msg)
{
    m_events.warning("javaScriptConfirm", "js alert: {}", msg.toStdString());
    return false;
}

bool ZLTranscriptPage::javaScriptPrompt(const QUrl&, const QString& msg, const QString&, QString*)
{
    m_events.warning("javaScriptPrompt", "js alert: {}", msg.toStdString());
    return false;
}

void ZLTranscriptPage::javaScriptConsoleMessage(
    JavaScriptConsoleMessageLevel, const QString& message, int lineNumber, const QString& sourceID)
{
    m_events.debug("javaScriptConsoleMessage", "js console: {} ({}:{})", message.toStdString(), sourceID.toStdString(),
        lineNumber);
}
