// Three whole desktop applications in one process, on 127.0.0.1 with a seed
// of their own, hold a group chat through their windows and the real
// transcript page: messages, a picture, a file with its progress, receipts,
// typing, and a link preview from an HTTP server on loopback. The README's
// pictures of a group chat, the history search and the debug window are
// taken here.

#include "ZLChatHistoryWindow.h"
#include "ZLChatTabView.h"
#include "ZLChatTextEdit.h"
#include "ZLChatWindow.h"
#include "ZLChatWindowRegistry.h"
#include "ZLDebugWindow.h"
#include "ZLDesktopTestSupport.h"
#include "ZLLoopbackDesktops.h"
#include "ZLTranscriptProfile.h"
#include "ZLTranscriptView.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "storage/ZLDatabaseController.h"

#include <QFile>
#include <QHostAddress>
#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

using namespace ZLDesktopTest;

namespace {

// A web page with OpenGraph tags on 127.0.0.2, the one address the link
// preview fetcher of a test treats as public.
class PreviewServer : public QObject
{
public:
    PreviewServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_request += socket->readAll();
                    if (!m_request.contains("\r\n\r\n")) {
                        return;
                    }
                    ++requests;
                    m_request.clear();
                    const QByteArray page = "<html><head><meta property=\"og:title\" content=\"Loopback Preview\">"
                                            "<meta property=\"og:description\" content=\"Served on 127.0.0.2\">"
                                            "</head><body>article</body></html>";
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                        + QByteArray::number(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        listening = m_server.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.2:%1%2").arg(m_server.serverPort()).arg(path);
    }
    bool listening = false;
    int requests = 0;

private:
    QTcpServer m_server;
    QByteArray m_request;
};

ZLTranscriptView* viewOf(ZLChatWindow& window)
{
    return qobject_cast<ZLTranscriptView*>(window.pane().widget());
}

QVariant evaluate(ZLChatWindow& window, const QString& script)
{
    ZLTranscriptView* view = viewOf(window);
    if (!view || !view->page()) {
        return {};
    }
    std::optional<QVariant> result;
    view->page()->runJavaScript(script, [&result](const QVariant& value) { result = value; });
    runLoopUntil([&] { return result.has_value(); }, 10'000);
    return result.value_or(QVariant());
}

// Until the page's shown transcript has `text` in its visible text.
bool pageShows(ZLChatWindow& window, const QString& text, int timeoutMillis = 30'000)
{
    const QString script = QStringLiteral("document.body.innerText.includes(%1)")
                               .arg(QString::fromStdString(nlohmann::json(text.toStdString()).dump()));
    return runLoopUntil([&] { return evaluate(window, script).toBool(); }, timeoutMillis);
}

void say(ZLChatWindow& window, ZLChatWindowTab& tab, const QString& text)
{
    ZLChatTextEdit* input = window.viewOf(tab)->input();
    QTest::keyClicks(input, text);
    QTest::keyClick(input, Qt::Key_Return);
}

class ZLLoopbackChat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(seed.isListening());
        ASSERT_TRUE(server.listening);
        for (auto* desk : { &ada, &grace, &alan }) {
            desk->allowTestAddress = true;
            ASSERT_TRUE(desk->start());
        }
        ASSERT_TRUE(ada.controller().databaseController()->setMyProfile("Ada", "Lovelace", ""));
        ASSERT_TRUE(grace.controller().databaseController()->setMyProfile("Grace", "Hopper", ""));
        ASSERT_TRUE(alan.controller().databaseController()->setMyProfile("Alan", "Turing", ""));
        // Grace's page previews every web link.
        ASSERT_TRUE(grace.controller().databaseController()->setConfigValue("YES", "resolveURLMetadata"));
        ASSERT_TRUE(ada.befriend(grace));
        ASSERT_TRUE(ada.befriend(alan));
    }

    LoopbackSeed seed;
    PreviewServer server;
    LoopbackDesktop ada { "ada", seed, "F1", "A" };
    LoopbackDesktop grace { "grace", seed, "F2", "B" };
    LoopbackDesktop alan { "alan", seed, "F3", "T" };
};

} // namespace

TEST_F(ZLLoopbackChat, GroupChatThroughTheWindows)
{
    // Ada starts a chat with Grace from her roster and adds Alan.
    ZLChatWindowRegistry& adaWindows = *ada.desktop->chatWindows();
    ZLChatWindowTab* adaTab = adaWindows.chatWithFriend(QString::fromStdString(grace.profileHashname));
    ASSERT_TRUE(adaTab);
    const std::shared_ptr<ZLChatSession> session = adaTab->session();
    const std::string full = session->fullChatIdentifier();
    ASSERT_TRUE(ada.controller().chatController()->invite(*session, *ada.friendOf(alan)));
    auto joined = [&](LoopbackDesktop& desk) {
        auto there = desk.controller().chatController()->sessionWithFullIdentifier(full);
        return there && !there->locked() && desk.desktop->chatWindows()->tabForChat(full);
    };
    ASSERT_TRUE(runLoopUntil([&] { return joined(grace) && joined(alan) && !session->locked(); }, 60'000));
    // Grace and Alan reach each other through the seed.
    ASSERT_TRUE(runLoopUntil(
        [&] {
            auto atGrace = grace.controller().chatController()->sessionWithFullIdentifier(full);
            auto alanThere = atGrace->participantWithDeviceHashname(alan.deviceHashname);
            return alanThere && alanThere->hasOpenChannel();
        },
        60'000));

    ZLChatWindow& adaWindow = *adaTab->window();
    say(adaWindow, *adaTab, QStringLiteral("Hello everyone"));
    ZLChatWindowTab* graceTab = grace.desktop->chatWindows()->tabForChat(full);
    ZLChatWindowTab* alanTab = alan.desktop->chatWindows()->tabForChat(full);
    ASSERT_TRUE(runLoopUntil([&] { return graceTab->window() && alanTab->window(); }));
    ZLChatWindow& graceWindow = *graceTab->window();
    ZLChatWindow& alanWindow = *alanTab->window();
    EXPECT_TRUE(pageShows(graceWindow, QStringLiteral("Hello everyone")));
    EXPECT_TRUE(pageShows(alanWindow, QStringLiteral("Hello everyone")));
    EXPECT_TRUE(pageShows(graceWindow, QStringLiteral("Ada Lovelace")));

    // Receipts: read once Grace looks at the chat.
    graceTab->gotFocus();
    EXPECT_TRUE(pageShows(adaWindow, QStringLiteral("Grace Hopper: read")));

    // Typing: Grace types, Ada sees it, then Grace empties her input.
    ZLChatTextEdit* graceInput = graceWindow.viewOf(*graceTab)->input();
    QTest::keyClicks(graceInput, QStringLiteral("Nice"));
    ASSERT_TRUE(runLoopUntil([&] { return adaTab->typingText() == QStringLiteral("Grace Hopper is typing."); }));
    graceInput->selectAll();
    QTest::keyClick(graceInput, Qt::Key_Delete);
    ASSERT_TRUE(runLoopUntil([&] { return adaTab->typingText().isEmpty(); }));

    // A picture sits inline and loads through thtp on the others' pages.
    ZLChatTextEdit* adaInput = adaWindow.viewOf(*adaTab)->input();
    const THBytes portrait = avatar(QStringLiteral("AL"), QColor(40, 110, 200));
    adaInput->addImage(
        QImage::fromData(portrait.data(), static_cast<int>(portrait.size())), QStringLiteral("portrait.png"));
    say(adaWindow, *adaTab, QStringLiteral("A picture"));
    const QString pictureLoaded = QStringLiteral(
        "Array.from(document.images).some(function(i){return i.src.indexOf('/attachments/')>0&&i.complete"
        "&&i.naturalWidth>0;})");
    EXPECT_TRUE(runLoopUntil([&] { return evaluate(graceWindow, pictureLoaded).toBool(); }, 30'000));

    // A file: its size and progress on Ada's page; Grace fetches it by
    // clicking its link, watches the progress, and gets its folder shown.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notesPath = folder.filePath(QStringLiteral("notes.txt"));
    {
        QFile notes(notesPath);
        ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
        notes.write(QByteArray(600 * 1024, 'n'));
    }
    adaInput->addFile(notesPath);
    say(adaWindow, *adaTab, QStringLiteral("The notes"));
    EXPECT_TRUE(pageShows(adaWindow, QStringLiteral("notes.txt (")));
    std::vector<QUrl> shownAtGrace;
    grace.desktop->transcriptProfile()->setLinkOpener([&](const QUrl& url) { shownAtGrace.push_back(url); });
    ASSERT_TRUE(runLoopUntil([&] {
        return evaluate(graceWindow, QStringLiteral("!!document.querySelector('a[href*=\"notes.txt\"]')")).toBool();
    }));
    QWidget* graceInputWidget = viewOf(graceWindow)->findChild<QWebEngineView*>()->focusProxy();
    ASSERT_TRUE(graceInputWidget);
    // A real click on the link (again if the page was still scrolling).
    bool fetching = false;
    for (int attempt = 0; attempt < 5 && !fetching; ++attempt) {
        const auto rect = evaluate(graceWindow,
            QStringLiteral("(function(){var a=document.querySelector('a[href*=\"notes.txt\"]');a.scrollIntoView();"
                           "var r=a.getBoundingClientRect();return [Math.round(r.left+r.width/2),"
                           "Math.round(r.top+r.height/2)];})()"))
                              .toList();
        ASSERT_EQ(rect.size(), 2);
        QTest::mouseClick(graceInputWidget, Qt::LeftButton, {}, QPoint(rect[0].toInt(), rect[1].toInt()));
        fetching = pageShows(graceWindow, QStringLiteral("notes.txt ("), 3'000);
    }
    ASSERT_TRUE(fetching);
    EXPECT_TRUE(pageShows(graceWindow, QStringLiteral("notes.txt saved"), 60'000));
    ASSERT_TRUE(runLoopUntil([&] { return !shownAtGrace.empty(); }));
    EXPECT_TRUE(shownAtGrace.front().isLocalFile());

    // A web link: Grace's page asks for its preview, fetched from the
    // loopback server and shown as text.
    say(adaWindow, *adaTab, QStringLiteral("Read %1").arg(server.url(QStringLiteral("/article"))));
    EXPECT_TRUE(pageShows(graceWindow, QStringLiteral("Loopback Preview"), 60'000));
    EXPECT_GE(server.requests, 1);

    // Grace's window: the preview, the picture and the fetched file.
    graceWindow.resize(760, 600);
    QTest::qWait(800);
    screenshot(graceWindow, QStringLiteral("group-chat.png"));

    ada.desktop->showChatHistory();
    ZLChatHistoryWindow* history = ada.desktop->chatHistoryWindow();
    ASSERT_TRUE(history);
    history->resize(820, 520);
    history->searchField()->setText(QStringLiteral("picture"));
    QTest::keyClick(history->searchField(), Qt::Key_Return);
    auto* historyView = history->findChild<ZLTranscriptView*>();
    ASSERT_TRUE(historyView);
    EXPECT_TRUE(runLoopUntil([&] {
        std::optional<bool> marked;
        historyView->page()->runJavaScript(QStringLiteral("document.querySelectorAll('mark').length > 0"),
            [&](const QVariant& value) { marked = value.toBool(); });
        runLoopUntil([&] { return marked.has_value(); }, 5'000);
        return marked.value_or(false);
    }));
    QTest::qWait(800);
    screenshot(*history, QStringLiteral("chat-history-search.png"));

    ada.desktop->showDebugWindow();
    ZLDebugWindow* debug = ada.desktop->debugWindow();
    ASSERT_TRUE(debug);
    debug->resize(900, 560);
    QTest::qWait(300);
    screenshot(*debug, QStringLiteral("debug-window.png"));
}
