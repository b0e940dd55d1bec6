#pragma once

#include <QObject>
#include <QString>
#include <functional>

// The one object the transcript page can reach (as "chat" and as
// "console"): logging and link metadata, nothing of the application. The
// page's script keeps only these two functions of it; deleting it from the
// page is refused here as well, so the page cannot take it away from the
// view that owns it.
class ZLTranscriptBridge : public QObject
{
    Q_OBJECT

public:
    using Log = std::function<void(const QString& text)>;
    using MetaFor = std::function<bool(const QString& url, const QString& messageID)>;

    ZLTranscriptBridge(Log log, MetaFor metaFor, QObject* parent = nullptr);

    Q_INVOKABLE void log(const QString& text);
    Q_INVOKABLE bool metaFor(const QString& url, const QString& messageID);

protected:
    bool event(QEvent* event) override;

private:
    Log m_log;
    MetaFor m_metaFor;
};
