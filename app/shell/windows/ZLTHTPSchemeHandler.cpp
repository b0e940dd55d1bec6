#include "ZLTHTPSchemeHandler.h"

#include "chat/ZLTHTPPageURL.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLContentSniffer.h"

#include <QBuffer>
#include <QPointer>
#include <QWebEngineUrlRequestJob>

ZLTHTPSchemeHandler::ZLTHTPSchemeHandler(ZLAppContext& app, Resolve resolve, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent)
    , m_resolve(std::move(resolve))
    , m_events(app.notificationCenter(), "ZLTHTPSchemeHandler", this)
{
}

void ZLTHTPSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    m_events.methodCall("requestStarted");
    const auto pageURL = job->requestUrl().toString(QUrl::FullyEncoded).toStdString();
    m_events.debug("requestStarted", "request url: {}", pageURL);
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto coreURL = ZLTHTPPageURL::forCore(pageURL);
    if (!coreURL) {
        m_events.error("requestStarted", "failed to create valid identity");
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    // The engine may drop the job (page gone, load cancelled) before the
    // device answers; the answer then goes nowhere.
    QPointer<QWebEngineUrlRequestJob> pending(job);
    m_resolve(*coreURL, [pending](const ZLTHTPURLResolver::Result& result) {
        if (!pending) {
            return;
        }
        if (result.timedOut) {
            pending->fail(QWebEngineUrlRequestJob::RequestFailed);
            return;
        }
        if (result.status != 200) {
            pending->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Sniffed here again rather than trusted from the result: this is
        // the last place before the engine sees the bytes.
        const auto type = ZLContentSniffer::contentType(result.body);
        auto* body = new QBuffer(pending);
        body->setData(reinterpret_cast<const char*>(result.body.data()), static_cast<qsizetype>(result.body.size()));
        body->open(QIODevice::ReadOnly);
        pending->reply(QByteArray::fromStdString(type), body);
    });
}
