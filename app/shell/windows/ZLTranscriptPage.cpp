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
    if (!m_clock.isValid()) {
        m_clock.start();
    }
    m_gestures.push_back(m_clock.elapsed());
    if (m_gestures.size() > kMaxPendingGestures) {
        m_gestures.pop_front();
    }
}

bool ZLTranscriptPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    m_events.methodCall("acceptNavigationRequest");
    const auto scheme = url.scheme().toLower();
    if (isMainFrame && url == kPageURL && type != NavigationTypeLinkClicked) {
        return true;
    }
    // The engine reports a script's navigation as a link click too: only one
    // that follows a real click or key press in the view counts, each
    // gesture once (two quick clicks may arrive before either navigation).
    while (!m_gestures.empty() && m_clock.elapsed() - m_gestures.front() > kUserGestureMillis) {
        m_gestures.pop_front();
    }
    const bool userGesture = !m_gestures.empty();
    if (isMainFrame && type == NavigationTypeLinkClicked && userGesture
        && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
        m_gestures.pop_front();
        m_profile.openLink(url);
        return false;
    }
    // A chat attachment: the tab fetches it (or shows the saved file); the
    // page stays.
    if (isMainFrame && type == NavigationTypeLinkClicked && userGesture && scheme == "thtp"
        && url.path().startsWith(QStringLiteral("/chat/")) && url.path().contains(QStringLiteral("/attachments/"))
        && m_attachmentHandler) {
        m_gestures.pop_front();
        m_attachmentHandler(url);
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
