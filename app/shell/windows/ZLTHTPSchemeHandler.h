#pragma once

#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPURLResolver.h"

#include <QWebEngineUrlSchemeHandler>
#include <functional>
#include <string>

class ZLAppContext;

// Answers the transcript page's thtp loads (pictures, attachments) through
// the core's URL resolution. The page's URL has the device in two host
// labels; they are joined again here, and anything that is not such a URL is
// refused without reaching the core. The content type comes from the body's
// first bytes, so a peer can never make the page treat its bytes as HTML or
// SVG; a failed or silent device fails the load.
class ZLTHTPSchemeHandler : public QWebEngineUrlSchemeHandler
{
    Q_OBJECT

public:
    static constexpr const char* kScheme = "thtp";

    // The core's resolution, as ZLTHTPURLResolver::resolve (tests give a fake).
    using Resolve = std::function<void(const std::string& url, ZLTHTPURLResolver::Callback callback)>;

    ZLTHTPSchemeHandler(ZLAppContext& app, Resolve resolve, QObject* parent = nullptr);

    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    Resolve m_resolve;
    ZLEventSource m_events;
};
