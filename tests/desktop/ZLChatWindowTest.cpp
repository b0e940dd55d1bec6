// Chat windows of two whole applications on the simulator, each with its
// window registry (transcripts recorded instead of drawn by the web view):
// messages, typing notices, unread counts and receipts, tabs closed and
// brought back, tabs moved between windows, and who may add people.

#include "ZLChatWindow.h"

#include "ZLAddParticipantDialog.h"
#include "ZLChatTabView.h"
#include "ZLChatTextEdit.h"
#include "ZLChatWindowRegistry.h"
#include "ZLDesktopTestSupport.h"
#include "ZLTranscriptProfile.h"
#include "ZLWindowMenu.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "chat/ZLHTTPFetcher.h"
#include "chat/ZLHeadlessChatTab.h"
#include "chat/ZLLinkProviderTable.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.16.41");
const std::uint32_t kAddressB = thSimIPv4("10.0.16.42");
const std::uint32_t kAddressC = thSimIPv4("10.0.16.43");
// Short, so the tests wait little for "paused".
constexpr int kTypingPauseMillis = 150;

// One line per transcript call.
class RecordedTranscript : public ZLTranscript
{
public:
    void incomingMessage(const ZLTranscriptMessage& m) override
    {
        lines.push_back("message " + m.identifier + " " + m.senderName + ": " + m.text);
    }
    void updateMessage(const std::string& id, const std::string& name, const std::string& state) override
    {
        lines.push_back("update " + id + " " + name + " " + state);
    }
    void incomingStatus(const std::string& name, const std::string& text) override
    {
        lines.push_back("status " + name + " " + text);
    }
    void showAlert(const std::string& text) override { lines.push_back("alert " + text); }
    void removeAlert() override { lines.push_back("alert removed"); }
    void incomingMetaData(const std::string& id, const std::string& url, const nlohmann::json&) override
    {
        lines.push_back("meta " + id + " " + url);
    }
    void attachmentProgress(
        const std::string& id, const std::string& name, std::uint64_t bytes, std::optional<std::uint64_t>) override
    {
        lines.push_back("progress " + id + " " + name + " " + std::to_string(bytes));
    }
    void scrollToBottom() override { }
    void clear() override { lines.clear(); }

    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    std::size_t count(const std::string& prefix) const
    {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    std::vector<std::string> lines;
};

class RecordingPane : public ZLTranscriptPane
{
public:
    QWidget* widget() override { return &m_widget; }
    ZLTranscript& transcript(const std::string& key, ZLTranscriptDelegate*) override
    {
        auto& slot = transcripts[key];
        if (!slot) {
            slot = std::make_unique<RecordedTranscript>();
        }
        return *slot;
    }
    void removeTranscript(const std::string& key) override { transcripts.erase(key); }
    void showTranscript(const std::string& key) override { shown = key; }
    bool copySelection() override { return false; }

    std::map<std::string, std::unique_ptr<RecordedTranscript>> transcripts;
    std::string shown;

private:
    QWidget m_widget;
};

// The tab's label at the moment it enters a window (the offscreen platform
// activates every window it shows, which then reads the chat at once; a
// desktop's window manager leaves a window shown without activation in
// the background).
struct Arrival
{
    Arrival(ZLChatWindowRegistry& registry, ZLChatWindowTab& tab)
    {
        QObject::connect(&registry, &ZLChatWindowRegistry::openChatsChanged, &registry, [this, &tab] {
            if (tab.window() && label.isEmpty()) {
                label = tab.window()->tabBar()->tabText(tab.window()->tabCount() - 1);
                unread = tab.unreadCount();
                focused = tab.hasFocus();
            }
        });
    }
    QString label;
    std::size_t unread = 0;
    bool focused = false;
};

RecordedTranscript* recorded(ZLChatWindowTab& tab)
{
    if (!tab.window()) {
        return nullptr;
    }
    auto& pane = static_cast<RecordingPane&>(tab.window()->pane());
    auto found = pane.transcripts.find(tab.key());
    return found == pane.transcripts.end() ? nullptr : found->second.get();
}

// Link previews answered by the test.
class HeldFetcher : public ZLHTTPFetcher
{
public:
    Token fetch(ZLHTTPFetchRequest request, Callback callback) override
    {
        pending.push_back({ ++m_next, std::move(request), std::move(callback) });
        return m_next;
    }
    void cancel(Token token) override
    {
        std::erase_if(pending, [&](const Pending& p) { return p.token == token; });
    }
    struct Pending
    {
        Token token;
        ZLHTTPFetchRequest request;
        Callback callback;
    };
    std::vector<Pending> pending;

private:
    Token m_next = 0;
};

// One application's windows.
struct Desk
{
    explicit Desk(SimDevice& device)
        : providers(*ZLLinkProviderTable::fromJSON("{\"providers\":[]}"))
        , profile(*device.app, *device.controller->urlResolver())
        , registry(*device.controller, profile, services())
    {
    }
    ZLChatWindowRegistry::Services services()
    {
        ZLChatWindowRegistry::Services services;
        services.paneFactory = [] { return std::make_unique<RecordingPane>(); };
        services.typingPauseMillis = kTypingPauseMillis;
        services.fetcher = &fetcher;
        services.providers = &providers;
        return services;
    }
    HeldFetcher fetcher;
    ZLLinkProviderTable providers;
    ZLTranscriptProfile profile;
    ZLChatWindowRegistry registry;
};

class ZLChatWindowSim : public THSimSeedTest
{
protected:
    // a and b are friends, online, with a chat a started from its roster.
    void SetUp() override
    {
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(a.db().setMyProfile("Ada", "Lovelace", ""));
        ASSERT_TRUE(b.db().setMyProfile("Grace", "Hopper", ""));
        ASSERT_TRUE(bothOnline(sim, a, b));
        ASSERT_TRUE(makeFriends(sim, a, b));
        ASSERT_TRUE(sim.runUntil(
            [&] {
                auto bAtA = a.friendOf(b);
                auto aAtB = b.friendOf(a);
                return bAtA && aAtB && bAtA->status() != ZLPresence::Offline && aAtB->status() != ZLPresence::Offline
                    && !bAtA->displayName().empty() && !aAtB->displayName().empty();
            },
            60'000));
        deskA = std::make_unique<Desk>(a);
        deskB = std::make_unique<Desk>(b);
        tabA = deskA->registry.chatWithFriend(QString::fromStdString(b.profileHashname));
        ASSERT_TRUE(tabA);
        full = tabA->session()->fullChatIdentifier();
        ASSERT_TRUE(runWithEvents(sim, [&] {
            auto atB = b.controller->chatController()->sessionWithFullIdentifier(full);
            auto host = atB ? atB->participantWithDeviceHashname(a.deviceHashname) : nullptr;
            return atB && !atB->locked() && host && host->hasOpenChannel() && !tabA->session()->locked();
        }));
        tabB = deskB->registry.tabForChat(full);
        ASSERT_TRUE(tabB);
    }

    void TearDown() override
    {
        deskB.reset();
        deskA.reset();
    }

    // Types into a tab's input and presses Return.
    void say(ZLChatWindowTab& tab, const QString& text)
    {
        ZLChatTextEdit* input = tab.window()->viewOf(tab)->input();
        QTest::keyClicks(input, text);
        QTest::keyClick(input, Qt::Key_Return);
    }

    THSimulator sim { seed() };
    THSwitchSimNode seedNode { sim, "S", "seed", kSeedAddress };
    SimDevice a { sim, "a", kAddressA, "T", "A" };
    SimDevice b { sim, "b", kAddressB, "E", "B" };
    std::unique_ptr<Desk> deskA;
    std::unique_ptr<Desk> deskB;
    ZLChatWindowTab* tabA = nullptr;
    ZLChatWindowTab* tabB = nullptr;
    std::string full;
};

} // namespace

TEST_P(ZLChatWindowSim, MessageTypingUnreadAndReceiptsThroughTheWindows)
{
    ZLChatWindow* windowA = tabA->window();
    ASSERT_TRUE(windowA);
    EXPECT_EQ(windowA->windowTitle(), QStringLiteral("Chat with Grace Hopper"));
    // An incoming chat has a tab but no window until a message arrives.
    EXPECT_FALSE(tabB->window());
    EXPECT_TRUE(deskB->registry.windows().empty());

    QSignalSpy unreadB(&deskB->registry, &ZLChatWindowRegistry::unreadTotalChanged);
    Arrival arrival(deskB->registry, *tabB);
    ZLChatTextEdit* input = windowA->viewOf(*tabA)->input();
    QTest::keyClicks(input, QStringLiteral("Hello"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->typingText() == QStringLiteral("Ada Lovelace is typing."); }));
    QTest::keyClick(input, Qt::Key_Return);
    EXPECT_TRUE(input->toPlainText().isEmpty());
    ASSERT_EQ(tabA->session()->messages().size(), 1u);
    const std::string id = tabA->session()->messages().front()->messageID;

    // b's tab enters a window in the background, with the count on it.
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    ZLChatWindow* windowB = tabB->window();
    EXPECT_TRUE(windowB->isVisible());
    EXPECT_EQ(arrival.label, QStringLiteral("Ada Lovelace (1)"));
    EXPECT_EQ(arrival.unread, 1u);
    EXPECT_FALSE(arrival.focused);
    ASSERT_GE(unreadB.count(), 1);
    EXPECT_EQ(unreadB.first().at(0).value<std::size_t>(), 1u);
    // Out of focus it stays unread.
    windowA->activateWindow();
    QCoreApplication::processEvents();
    tabB->lostFocus();
    sim.runFor(100);
    EXPECT_EQ(deskB->registry.unreadTotal(), tabB->unreadCount());
    // The message ended the typing line; the transcript shows it.
    EXPECT_TRUE(tabB->typingText().isEmpty());
    EXPECT_EQ(windowB->typingLabel()->text(), QString());
    ASSERT_TRUE(recorded(*tabB));
    EXPECT_TRUE(recorded(*tabB)->has("message " + id + " Ada Lovelace: Hello"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return recorded(*tabA)->has("update " + id + " Grace Hopper delivered"); }));

    // b looks at the chat: read, the badge's count drops, a hears of it.
    tabB->gotFocus();
    EXPECT_EQ(tabB->unreadCount(), 0u);
    EXPECT_EQ(deskB->registry.unreadTotal(), 0u);
    EXPECT_EQ(windowB->tabBar()->tabText(0), QStringLiteral("Ada Lovelace"));
    EXPECT_EQ(unreadB.last().at(0).value<std::size_t>(), 0u);
    EXPECT_EQ(b.controller->chatController()->unreadMessageCount(), 0u);
    ASSERT_TRUE(runWithEvents(sim, [&] { return recorded(*tabA)->has("update " + id + " Grace Hopper read"); }));

    // The Window menu lists the chat and brings it forward.
    QMenu menu;
    ZLWindowMenu windowMenu(deskB->registry, menu);
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions().front()->text(), QStringLiteral("Chat with Ada Lovelace"));
}

TEST_P(ZLChatWindowSim, TypingNoticesComposingOncePausedAfterThePause)
{
    ZLChatTextEdit* input = tabA->window()->viewOf(*tabA)->input();
    QSignalSpy started(tabA, &ZLChatWindowTab::typingStarted);
    QSignalSpy stopped(tabA, &ZLChatWindowTab::typingStopped);

    struct Step
    {
        const char* what;
        std::function<void()> act;
        int started;
        int stopped;
    };
    const std::vector<Step> steps {
        { "first key", [&] { QTest::keyClicks(input, QStringLiteral("a")); }, 1, 0 },
        { "more keys soon after",
            [&] {
                QTest::qWait(kTypingPauseMillis / 3);
                QTest::keyClicks(input, QStringLiteral("bc"));
            },
            1, 0 },
        { "a pause", [&] { QTest::qWait(kTypingPauseMillis * 3); }, 1, 1 },
        { "typing again", [&] { QTest::keyClicks(input, QStringLiteral("d")); }, 2, 1 },
        { "emptied at once",
            [&] {
                input->selectAll();
                QTest::keyClick(input, Qt::Key_Backspace);
            },
            2, 2 },
        { "nothing after emptying", [&] { QTest::qWait(kTypingPauseMillis * 3); }, 2, 2 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(started.count(), step.started);
        EXPECT_EQ(stopped.count(), step.stopped);
    }
    // The other side saw the typing end.
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->typingText().isEmpty(); }));
}

TEST_P(ZLChatWindowSim, ClosingTheLastTabClosesTheWindowAndTheChatComesBack)
{
    say(*tabA, QStringLiteral("first"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    QPointer<ZLChatWindow> windowB = tabB->window();
    const std::string keyBefore = tabB->key();

    // Ctrl+W in the input closes the only tab, and with it the window.
    QTest::keyClick(windowB->viewOf(*tabB)->input(), Qt::Key_W, Qt::ControlModifier);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(windowB.isNull());
    EXPECT_TRUE(deskB->registry.windows().empty());
    // The chat is live: its tab is kept, in no window.
    ASSERT_EQ(deskB->registry.tabForChat(full), tabB);
    EXPECT_FALSE(tabB->window());

    Arrival arrival(deskB->registry, *tabB);
    say(*tabA, QStringLiteral("second"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    EXPECT_EQ(tabB->key(), keyBefore);
    EXPECT_GE(arrival.unread, 1u);
    EXPECT_EQ(arrival.label, QStringLiteral("Ada Lovelace (%1)").arg(arrival.unread));
    EXPECT_FALSE(arrival.focused);
    // The new window's transcript got the whole conversation.
    RecordedTranscript* shown = recorded(*tabB);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->count("message "), 2u);
    EXPECT_TRUE(shown->has("message " + tabA->session()->messages().back()->messageID + " Ada Lovelace: second"));
}

TEST_P(ZLChatWindowSim, MovingATabDrawsItsConversationInTheOtherWindow)
{
    say(*tabA, QStringLiteral("before the move"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return recorded(*tabA)->count("update ") > 0; }));
    const auto drawn = recorded(*tabA)->lines;
    QPointer<ZLChatWindow> first = tabA->window();

    // Into a new window (a tab dragged out of the bar): the old one, empty,
    // closes.
    ZLChatWindow* second = deskA->registry.moveTab(*tabA, nullptr, QPoint(40, 40));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(tabA->window(), second);
    ASSERT_TRUE(recorded(*tabA));
    EXPECT_EQ(recorded(*tabA)->lines, drawn);
    EXPECT_EQ(static_cast<RecordingPane&>(second->pane()).shown, tabA->key());

    // Onto another window's bar, next to what it shows; new calls follow.
    ZLChatWindow& third = deskA->registry.newWindow();
    EXPECT_EQ(deskA->registry.moveTab(*tabA, &third), &third);
    EXPECT_EQ(third.tabCount(), 1);
    EXPECT_EQ(recorded(*tabA)->lines, drawn);
    say(*tabA, QStringLiteral("after the move"));
    EXPECT_EQ(recorded(*tabA)->count("message "), 2u);
    EXPECT_EQ(third.windowTitle(), QStringLiteral("Chat with Grace Hopper"));
}

TEST_P(ZLChatWindowSim, OnlyTheHostAddsParticipants)
{
    say(*tabA, QStringLiteral("hi"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    struct Case
    {
        const char* who;
        ZLChatWindowTab* tab;
        bool dialog;
    };
    const Case cases[] = { { "guest", tabB, false }, { "host", tabA, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ZLChatTabView* view = c.tab->window()->viewOf(*c.tab);
        view->addParticipantsButton()->click();
        EXPECT_EQ(view->addParticipantDialog() != nullptr, c.dialog);
        EXPECT_EQ(view->lastAlert() != nullptr, !c.dialog);
        if (view->lastAlert()) {
            EXPECT_EQ(view->lastAlert()->text(), QStringLiteral("Unable to add participants"));
            EXPECT_EQ(view->lastAlert()->informativeText(),
                QStringLiteral("Only the person that initiated the chat can add new participants."));
        }
    }
    // The host's dialog offers the friends online.
    auto* dialog = tabA->window()->viewOf(*tabA)->addParticipantDialog();
    ASSERT_TRUE(dialog);
    EXPECT_GE(dialog->friendsList()->count(), 1);
}

// A dropped file and a pasted picture go with the message: the file listed
// with its size on the sender's side, both as attachments of the message
// the other side shows.
TEST_P(ZLChatWindowSim, AttachmentsGoWithTheMessage)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString notes = folder.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(notes);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(3000, 'n'));
    }
    ZLChatTabView* view = tabA->window()->viewOf(*tabA);
    QMimeData dropped;
    dropped.setUrls({ QUrl::fromLocalFile(notes) });
    view->input()->insertFromMimeData(&dropped);
    QImage picture(16, 16, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QMimeData pasted;
    pasted.setImageData(picture);
    view->input()->insertFromMimeData(&pasted);
    EXPECT_TRUE(view->attachmentsLabel()->isVisibleTo(tabA->window()));
    EXPECT_TRUE(view->attachmentsLabel()->text().startsWith(QStringLiteral("notes.txt (")));

    // Pictures alone make a message; Return sends it.
    QTest::keyClick(view->input(), Qt::Key_Return);
    ASSERT_EQ(tabA->session()->messages().size(), 1u);
    EXPECT_TRUE(view->input()->attachments().empty());
    EXPECT_FALSE(view->attachmentsLabel()->isVisibleTo(tabA->window()));
    const auto& sent = *tabA->session()->messages().front();
    EXPECT_TRUE(recorded(*tabA)->has("progress " + sent.messageID + " notes.txt 3000"));

    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() && recorded(*tabB); }));
    auto atB = tabB->session()->messageWithID(sent.messageID);
    ASSERT_TRUE(atB);
    EXPECT_NE(atB->htmlText().find("notes.txt"), std::string::npos);
    EXPECT_NE(atB->htmlText().find("image.png"), std::string::npos);
}

// The page's "metaFor": nothing when the user turned previews off; else a
// lookup kept by the chat, whose answer reaches the transcript.
TEST_P(ZLChatWindowSim, LinkPreviewsFollowTheSetting)
{
    const std::string url = "https://example.org/notes";
    say(*tabA, QString::fromStdString("see " + url));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    const std::string id = tabA->session()->messages().front()->messageID;
    auto headless = b.controller->chatController()->tabWithFullIdentifier(full);
    ASSERT_TRUE(headless);

    struct Case
    {
        const char* setting;
        bool started;
    };
    const Case cases[] = { { "NO", false }, { "YES", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ASSERT_TRUE(b.db().setConfigValue(c.setting, "resolveURLMetadata"));
        EXPECT_EQ(tabB->transcriptRequestsMetaData(url, id), c.started);
        EXPECT_EQ(deskB->fetcher.pending.size(), c.started ? 1u : 0u);
        EXPECT_EQ(headless->lookupCount(), c.started ? 1u : 0u);
    }
    ZLHTTPFetchResult page;
    page.ok = true;
    page.status = 200;
    page.finalURL = url;
    page.contentType = "text/html";
    page.body = "<html><head><meta property=\"og:title\" content=\"Notes on the engine\"></head></html>";
    auto answer = std::move(deskB->fetcher.pending.front().callback);
    deskB->fetcher.pending.clear();
    answer(page);
    EXPECT_TRUE(recorded(*tabB)->has("meta " + id + " " + url));
    EXPECT_EQ(headless->lookupCount(), 0u);

    // A lookup still out when the windows go answers nobody.
    ASSERT_TRUE(tabB->transcriptRequestsMetaData(url, id));
    EXPECT_EQ(headless->lookupCount(), 1u);
    deskB.reset();
    EXPECT_EQ(headless->lookupCount(), 0u);
}

// A chat reopened after a restart shows its logged history before what
// comes next.
TEST_P(ZLChatWindowSim, AReopenedChatShowsItsLoggedHistoryFirst)
{
    say(*tabA, QStringLiteral("logged before"));
    ASSERT_TRUE(runWithEvents(sim, [&] { return tabB->window() != nullptr; }));
    deskB.reset();
    tabB = nullptr;
    b.stop();
    sim.runFor(5'000);
    ASSERT_TRUE(b.start());
    deskB = std::make_unique<Desk>(b);
    ASSERT_TRUE(runWithEvents(
        sim, [&] { return b.controller->chatController()->sessionWithFullIdentifier(full) != nullptr; }, 60'000));
    // b's restored chat has its channel to a again.
    ASSERT_TRUE(runWithEvents(
        sim,
        [&] {
            auto atB = b.controller->chatController()->sessionWithFullIdentifier(full);
            auto host = atB ? atB->participantWithDeviceHashname(a.deviceHashname) : nullptr;
            return atB && !atB->locked() && host && host->hasOpenChannel() && tabA->inputEnabled();
        },
        10 * 60'000));
    ZLChatTextEdit* inputA = tabA->window()->viewOf(*tabA)->input();
    EXPECT_TRUE(inputA->isEnabled());
    say(*tabA, QStringLiteral("after the restart"));
    ASSERT_EQ(tabA->session()->messages().size(), 2u) << inputA->toPlainText().toStdString();
    ASSERT_TRUE(runWithEvents(
        sim,
        [&] {
            auto* tab = deskB->registry.tabForChat(full);
            return tab && tab->window() && recorded(*tab) && recorded(*tab)->count("message ") >= 2;
        },
        10 * 60'000))
        << [&] {
               auto* tab = deskB->registry.tabForChat(full);
               std::string state = tab ? (tab->window() ? "in a window" : "no window") : "no tab";
               if (tab && tab->window() && recorded(*tab)) {
                   for (const auto& line : recorded(*tab)->lines) {
                       state += "\n" + line;
                   }
               }
               auto session = b.controller->chatController()->sessionWithFullIdentifier(full);
               return state + "\nheld: " + std::to_string(session ? session->messages().size() : 0)
                   + " sent: " + std::to_string(tabA->session()->messages().size()) + " input "
                   + (tabA->inputEnabled() ? "enabled" : "locked") + " session "
                   + (tabA->session()->locked() ? "locked" : "open") + " "
                   + (session ? (session->locked() ? "b locked" : "b open") : "");
           }();
    auto& lines = recorded(*deskB->registry.tabForChat(full))->lines;
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        if (line.rfind("message ", 0) == 0) {
            messages.push_back(line.substr(line.find(' ', 8) + 1));
        }
    }
    EXPECT_EQ(
        messages, (std::vector<std::string> { "Ada Lovelace: logged before", "Ada Lovelace: after the restart" }));
}

class ZLChatGroupWindowSim : public THSimSeedTest
{
protected:
    bool friendsOnline(SimDevice& x, SimDevice& y)
    {
        return sim.runUntil(
            [&] {
                auto yAtX = x.friendOf(y);
                auto xAtY = y.friendOf(x);
                return yAtX && xAtY && yAtX->status() != ZLPresence::Offline && xAtY->status() != ZLPresence::Offline
                    && !yAtX->displayName().empty();
            },
            60'000);
    }

    THSimulator sim { seed() };
    THSwitchSimNode seedNode { sim, "S", "seed", kSeedAddress };
    SimDevice a { sim, "a", kAddressA, "T", "A" };
    SimDevice b { sim, "b", kAddressB, "E", "B" };
    SimDevice c { sim, "c", kAddressC, "F3", "F4" };
};

// a talks with b and c in two tabs of one window, switches between them
// with the keys, then brings c into the chat with b by c's device ID: the
// header shows the group's people, whose menu starts a chat.
TEST_P(ZLChatGroupWindowSim, TwoTabsKeysAndAGroupHeader)
{
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(a.db().setMyProfile("Ada", "Lovelace", ""));
    ASSERT_TRUE(b.db().setMyProfile("Grace", "Hopper", ""));
    ASSERT_TRUE(c.db().setMyProfile("Edsger", "Dijkstra", ""));
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(sim.runUntil([&] { return c.online(); }, 60'000));
    ASSERT_TRUE(makeFriends(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, c));
    ASSERT_TRUE(friendsOnline(a, b));
    ASSERT_TRUE(friendsOnline(a, c));
    Desk deskA(a);
    Desk deskB(b);
    Desk deskC(c);

    ZLChatWindowTab* withB = deskA.registry.chatWithFriend(QString::fromStdString(b.profileHashname));
    ZLChatWindowTab* withC = deskA.registry.chatWithFriend(QString::fromStdString(c.profileHashname));
    ASSERT_TRUE(withB && withC);
    ZLChatWindow* window = withB->window();
    ASSERT_EQ(withC->window(), window);
    ASSERT_EQ(window->tabCount(), 2);
    EXPECT_EQ(window->currentTab(), withC);

    struct Key
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        ZLChatWindowTab* selected;
    };
    const Key keys[] = {
        { Qt::Key_Tab, Qt::ControlModifier, withB },
        { Qt::Key_Tab, Qt::ControlModifier, withC },
        { Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, withB },
        { Qt::Key_PageDown, Qt::ControlModifier, withC },
        { Qt::Key_PageUp, Qt::ControlModifier, withB },
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        QTest::keyClick(window->viewOf(*window->currentTab())->input(), k.key, k.modifiers);
        EXPECT_EQ(window->currentTab(), k.selected);
        EXPECT_EQ(window->windowTitle(), k.selected->windowTitle());
    }

    // The host adds c's device to the chat with b.
    ASSERT_TRUE(runWithEvents(sim, [&] { return !withB->session()->locked(); }));
    ZLChatTabView* view = window->viewOf(*withB);
    view->addParticipantsButton()->click();
    ZLAddParticipantDialog* dialog = view->addParticipantDialog();
    ASSERT_TRUE(dialog);
    dialog->hashnameField()->setText(QString::fromStdString(c.deviceHashname).toUpper());
    ASSERT_TRUE(dialog->addHashnameButton()->isEnabled());
    dialog->addHashnameButton()->click();
    ASSERT_TRUE(runWithEvents(sim, [&] { return withB->shownParticipants().size() == 2; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(withB->isMultiParty());
    EXPECT_EQ(window->windowTitle(), withB->displayName());

    auto tokens = view->participantsBar()->findChildren<QToolButton*>();
    ASSERT_EQ(tokens.size(), 2);
    QStringList names;
    for (auto* token : tokens) {
        names << token->text();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList { QStringLiteral("Edsger Dijkstra"), QStringLiteral("Grace Hopper") }));
    EXPECT_FALSE(view->statusLabel()->isVisibleTo(window));
    screenshot(*window, QStringLiteral("chat-tabs.png"));
    // "Start Chat" on c goes to the tab of the chat with c.
    QToolButton* edsger = tokens[0]->text() == QStringLiteral("Edsger Dijkstra") ? tokens[0] : tokens[1];
    ASSERT_EQ(edsger->menu()->actions().size(), 3);
    edsger->menu()->actions()[0]->trigger();
    EXPECT_EQ(window->currentTab(), withC);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatGroupWindowSim, ::testing::ValuesIn(simSeeds()), simSeedName);

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatWindowSim, ::testing::ValuesIn(simSeeds()), simSeedName);
