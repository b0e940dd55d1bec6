#include "ZLTranscriptView.h"

#include "chat/ZLTHTPPageURL.h"
#include "ZLTranscriptBridge.h"
#include "ZLTranscriptCallQueue.h"
#include "ZLTranscriptDelegate.h"
#include "ZLTranscriptPage.h"
#include "ZLTranscriptProfile.h"
#include "ZLWebTranscript.h"
#include "events/ZLAppContext.h"

#include <QChildEvent>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineSettings>
#include <QWebEngineView>

struct ZLTranscriptView::Impl
{
    struct Entry
    {
        std::unique_ptr<ZLWebTranscript> transcript;
        ZLTranscriptDelegate* delegate = nullptr;
    };

    Impl(ZLTranscriptProfile& profile, ZLTranscriptView& owner)
        : events(profile.app().notificationCenter(), "ZLTranscriptView", &owner)
        , view(new QWebEngineView(&owner))
        , page(new ZLTranscriptPage(profile, view))
        , calls(*page)
        , bridge([this](const QString& text) { events.debug("log", "js console: {}", text.toStdString()); },
              [this](const QString& url, const QString& messageID) {
                  return metaFor(url.toStdString(), messageID.toStdString());
              })
    {
    }

    ~Impl()
    {
        // The page goes before the bridge it publishes and the profile it
        // was made on.
        delete view;
    }

    bool metaFor(const std::string& url, const std::string& messageID)
    {
        events.methodCall("metaFor");
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
            return false;
        }
        auto holder = messageTranscripts.find(messageID);
        if (holder == messageTranscripts.end()) {
            return false;
        }
        auto entry = transcripts.find(holder->second);
        if (entry == transcripts.end() || !entry->second.delegate) {
            return false;
        }
        return entry->second.delegate->transcriptRequestsMetaData(url, messageID);
    }

    ZLEventSource events;
    QWebEngineView* view;
    ZLTranscriptPage* page;
    ZLTranscriptCallQueue calls;
    ZLTranscriptBridge bridge;
    QWebChannel channel;
    std::map<std::string, Entry> transcripts;
    // Which transcript holds a message: the page's "metaFor" names only
    // the message.
    std::map<std::string, std::string> messageTranscripts;
    // The transcript on screen: a click can only be on it.
    std::string shown;
    bool loaded = false;
};

ZLTranscriptView::ZLTranscriptView(ZLTranscriptProfile& profile, QWidget* parent)
    : QWidget(parent)
    , m_impl(std::make_unique<Impl>(profile, *this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_impl->view);

    auto& view = *m_impl->view;
    view.setPage(m_impl->page);
    view.setContextMenuPolicy(Qt::NoContextMenu);
    view.setAcceptDrops(false);
    // Typing belongs to the chat's input, never to the transcript.
    view.setFocusPolicy(Qt::NoFocus);
    auto* settings = m_impl->page->settings();
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);

    // One object under both names the page knows; the page's script keeps
    // only its "log" and "metaFor" and drops the channel's transport.
    m_impl->channel.registerObject(QStringLiteral("chat"), &m_impl->bridge);
    m_impl->channel.registerObject(QStringLiteral("console"), &m_impl->bridge);
    m_impl->page->setWebChannel(&m_impl->channel);
    m_impl->page->setAttachmentHandler([this](const QUrl& url) {
        auto entry = m_impl->transcripts.find(m_impl->shown);
        auto core = ZLTHTPPageURL::forCore(url.toString(QUrl::FullyEncoded).toStdString());
        if (entry != m_impl->transcripts.end() && entry->second.delegate && core) {
            entry->second.delegate->transcriptOpensAttachment(*core);
        }
    });

    connect(m_impl->page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        m_impl->events.debug("loadFinished", "transcript page loaded: {}", ok);
        if (!ok || m_impl->loaded) {
            return;
        }
        m_impl->loaded = true;
        m_impl->calls.call("clearDebug");
        m_impl->calls.setReady();
        emit loaded();
    });
    // The engine makes the widget that gets the input when the page is
    // shown; it is watched from then on.
    view.installEventFilter(this);
    for (auto* child : view.findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
    m_impl->page->load(ZLTranscriptPage::kPageURL);
}

bool ZLTranscriptView::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ChildAdded:
        if (watched == m_impl->view) {
            auto* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) {
                child->installEventFilter(this);
            }
        }
        break;
    // A click counts once (its release), as does a key press.
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
        m_impl->page->noteUserGesture();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

ZLTranscriptView::~ZLTranscriptView() = default;

ZLTranscript& ZLTranscriptView::transcript(const std::string& key, ZLTranscriptDelegate* delegate)
{
    auto& entry = m_impl->transcripts[key];
    entry.delegate = delegate;
    if (!entry.transcript) {
        entry.transcript = std::make_unique<ZLWebTranscript>(
            key, m_impl->calls, [this, key](const std::string& message) { m_impl->messageTranscripts[message] = key; });
    }
    return *entry.transcript;
}

void ZLTranscriptView::removeTranscript(const std::string& key)
{
    if (m_impl->transcripts.erase(key) == 0) {
        return;
    }
    for (auto it = m_impl->messageTranscripts.begin(); it != m_impl->messageTranscripts.end();) {
        it = it->second == key ? m_impl->messageTranscripts.erase(it) : std::next(it);
    }
    m_impl->calls.call("removeTranscript", { key });
    m_impl->calls.forgetCurrentTranscript();
}

bool ZLTranscriptView::hasTranscript(const std::string& key) const
{
    return m_impl->transcripts.count(key) > 0;
}

void ZLTranscriptView::showTranscript(const std::string& key)
{
    m_impl->shown = key;
    m_impl->calls.call("showTranscript", { key });
}

void ZLTranscriptView::highlight(const std::string& text)
{
    m_impl->calls.call("highlight", { text });
}

bool ZLTranscriptView::isLoaded() const
{
    return m_impl->loaded;
}

QWebEnginePage* ZLTranscriptView::page() const
{
    return m_impl->page;
}
