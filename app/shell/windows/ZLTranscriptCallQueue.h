#pragma once

#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>
#include <string>

class QWebEnginePage;

// The calls to the page's functions. Every call is a JSON array (function
// name, then the arguments as JSON values) and the page's dispatcher calls
// only the functions it knows: no text of a call is ever script. Calls are
// kept until the page has loaded, and those made in one turn of the event
// loop go to the page together (a chat's history is thousands of calls).
class ZLTranscriptCallQueue : public QObject
{
    Q_OBJECT

public:
    explicit ZLTranscriptCallQueue(QWebEnginePage& page, QObject* parent = nullptr);

    // `function` is one of the page's function names.
    void call(const std::string& function, nlohmann::json arguments = nlohmann::json::array());
    // The following calls are about transcript `key` (only said when it changes).
    void callFor(
        const std::string& key, const std::string& function, nlohmann::json arguments = nlohmann::json::array());

    // The page dropped the transcript the following calls were about.
    void forgetCurrentTranscript() { m_hasCurrentKey = false; }

    void setReady();
    bool isReady() const { return m_ready; }

private:
    void scheduleFlush();
    void flush();

    QPointer<QWebEnginePage> m_page;
    nlohmann::json m_pending = nlohmann::json::array();
    std::string m_currentKey;
    bool m_hasCurrentKey = false;
    bool m_ready = false;
    bool m_flushScheduled = false;
};
