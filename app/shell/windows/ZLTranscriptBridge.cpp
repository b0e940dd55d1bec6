#include "ZLTranscriptBridge.h"

#include <QEvent>

ZLTranscriptBridge::ZLTranscriptBridge(Log log, MetaFor metaFor, QObject* parent)
    : QObject(parent)
    , m_log(std::move(log))
    , m_metaFor(std::move(metaFor))
{
}

void ZLTranscriptBridge::log(const QString& text)
{
    m_log(text);
}

bool ZLTranscriptBridge::metaFor(const QString& url, const QString& messageID)
{
    return m_metaFor(url, messageID);
}

bool ZLTranscriptBridge::event(QEvent* event)
{
    // deleteLater is a slot every QObject publishes on the channel; only
    // the view deletes its bridge, directly.
    if (event->type() == QEvent::DeferredDelete) {
        return true;
    }
    return QObject::event(event);
}
