#include "ZLTranscriptProfile.h"

#include <QDesktopServices>
#include <QWebEngineProfile>

void ZLTranscriptProfile::registerScheme() { }

ZLTranscriptProfile::ZLTranscriptProfile(ZLAppContext& app, ZLTHTPURLResolver& resolver, QObject* parent)
    : QObject(parent)
    , m_app(app)
    , m_resolver(resolver)
    , m_profile(std::make_unique<QWebEngineProfile>())
{
}

ZLTranscriptProfile::~ZLTranscriptProfile() = default;

QWebEngineProfile* ZLTranscriptProfile::profile() const
{
    return m_profile.get();
}

void ZLTranscriptProfile::setLinkOpener(std::function<void(const QUrl&)> opener)
{
    m_opener = std::move(opener);
}

void ZLTranscriptProfile::openLink(const QUrl& url) const
{
    if (m_opener) {
        m_opener(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}
