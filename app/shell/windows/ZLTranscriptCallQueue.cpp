#include "ZLTranscriptCallQueue.h"

#include <QTimer>
#include <QWebEnginePage>

ZLTranscriptCallQueue::ZLTranscriptCallQueue(QWebEnginePage& page, QObject* parent)
    : QObject(parent)
    , m_page(&page)
{
}

void ZLTranscriptCallQueue::call(const std::string& function, nlohmann::json arguments)
{
    nlohmann::json entry = nlohmann::json::array({ function });
    for (auto& argument : arguments) {
        entry.push_back(std::move(argument));
    }
    m_pending.push_back(std::move(entry));
    scheduleFlush();
}

void ZLTranscriptCallQueue::callFor(const std::string& key, const std::string& function, nlohmann::json arguments)
{
    if (!m_hasCurrentKey || m_currentKey != key) {
        call("useTranscript", { key });
        m_currentKey = key;
        m_hasCurrentKey = true;
    }
    call(function, std::move(arguments));
}

void ZLTranscriptCallQueue::setReady()
{
    m_ready = true;
    scheduleFlush();
}

void ZLTranscriptCallQueue::scheduleFlush()
{
    if (!m_ready || m_flushScheduled || m_pending.empty()) {
        return;
    }
    m_flushScheduled = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void ZLTranscriptCallQueue::flush()
{
    m_flushScheduled = false;
    if (!m_page || m_pending.empty()) {
        return;
    }
    // Peer text may hold invalid UTF-8: replaced, never a reason to throw.
    const auto calls = m_pending.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_pending = nlohmann::json::array();
    // Handed over as one JSON text the page parses: the engine reads that
    // far faster than the same data written as a script literal.
    const auto literal = nlohmann::json(calls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_page->runJavaScript(QStringLiteral("transcriptCalls(JSON.parse(%1));").arg(QString::fromStdString(literal)));
}
