/*
 * Sets up the web engine profile in two stages: the thtp scheme is declared to the engine first,
 * then the constructor makes an in-memory profile, narrows its settings and installs the handler
 * that answers thtp loads through the given function. Clicked links take a separate way out,
 * through an opener that can be replaced.
 */
#include "ZLTranscriptProfile.h"

#include "protocol/ZLTHTPURLResolver.h"

#include <QDesktopServices>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlScheme>

void ZLTranscriptProfile::registerScheme()
{
    // An unknown scheme comes back with an empty name, so a matching name means an earlier call
    // has already registered it.
    if (QWebEngineUrlScheme::schemeByName(ZLTHTPSchemeHandler::kScheme).name() == ZLTHTPSchemeHandler::kScheme) {
        return;
    }
    QWebEngineUrlScheme scheme(ZLTHTPSchemeHandler::kScheme);
    // "<32 hex>.<32 hex>" hosts, no port; secure like the page's own qrc
    // scheme, so pictures are not mixed content. No local access, no CORS,
    // no fetch: the page only ever shows these as images.
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

ZLTranscriptProfile::ZLTranscriptProfile(ZLAppContext& app, ZLTHTPURLResolver& resolver, QObject* parent)
    : ZLTranscriptProfile(
        app,
        [&resolver](const std::string& url, ZLTHTPURLResolver::Callback callback) {
            // The resolver is captured by reference, so it must outlive this profile and its
            // handler.
            resolver.resolve(url, std::move(callback));
        },
        parent)
{
}

ZLTranscriptProfile::ZLTranscriptProfile(ZLAppContext& app, ZLTHTPSchemeHandler::Resolve resolve, QObject* parent)
    : QObject(parent)
    , m_app(app)
    // No storage name: off the record, so the engine keeps cache, cookies
    // and local storage of the transcripts in memory only.
    , m_profile(std::make_unique<QWebEngineProfile>())
    , m_thtp(std::make_unique<ZLTHTPSchemeHandler>(app, std::move(resolve)))
{
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    m_profile->setSpellCheckEnabled(false);
    auto* settings = m_profile->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::XSSAuditingEnabled, true);
    settings->setAttribute(QWebEngineSettings::HyperlinkAuditingEnabled, false);
    // With no error page, a failed load is not answered with a page of the engine's own.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    settings->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    // The engine's profile does not take ownership of the handler; m_thtp keeps it alive for as
    // long as loads can arrive.
    m_profile->installUrlSchemeHandler(ZLTHTPSchemeHandler::kScheme, m_thtp.get());
}

ZLTranscriptProfile::~ZLTranscriptProfile() = default;

QWebEngineProfile* ZLTranscriptProfile::profile() const
{
    // Ownership stays here: pages made on this profile must be deleted before it is.
    return m_profile.get();
}

void ZLTranscriptProfile::setLinkOpener(std::function<void(const QUrl&)> opener)
{
    m_opener = std::move(opener);
}

void ZLTranscriptProfile::openLink(const QUrl& url) const
{
    // A set opener replaces the desktop's handler entirely; the URL is not passed to both.
    if (m_opener) {
        m_opener(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}
