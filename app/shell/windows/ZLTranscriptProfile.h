#pragma once

#include "ZLTHTPSchemeHandler.h"

#include <QObject>
#include <QUrl>
#include <functional>
#include <memory>

class QWebEngineProfile;
class ZLAppContext;
class ZLTHTPURLResolver;

// The browser profile every transcript page of the application shares: off
// the record (nothing of a conversation reaches the disk), with the thtp
// scheme answered by the application core, and the one place where a link
// the user clicked leaves for the system's browser.
class ZLTranscriptProfile : public QObject
{
    Q_OBJECT

public:
    // Registers the thtp scheme with the browser engine; must run before the
    // QApplication is made (main, test mains). Later calls do nothing.
    static void registerScheme();

    ZLTranscriptProfile(ZLAppContext& app, ZLTHTPURLResolver& resolver, QObject* parent = nullptr);
    // thtp loads answered by `resolve` instead of a resolver (tests).
    ZLTranscriptProfile(ZLAppContext& app, ZLTHTPSchemeHandler::Resolve resolve, QObject* parent = nullptr);
    ~ZLTranscriptProfile() override;

    QWebEngineProfile* profile() const;
    ZLAppContext& app() const { return m_app; }

    // Where clicked links go; by default the system's handler for the
    // scheme (tests record them instead).
    void setLinkOpener(std::function<void(const QUrl&)> opener);
    void openLink(const QUrl& url) const;

private:
    ZLAppContext& m_app;
    std::function<void(const QUrl&)> m_opener;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<ZLTHTPSchemeHandler> m_thtp;
};
