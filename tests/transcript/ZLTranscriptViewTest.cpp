// The view's behaviour in the real engine: links leave for the system's
// browser and the page stays, nothing else navigates, dialogs are logged,
// thtp pictures and attachments load through the handler, and several
// transcripts share one page.

#include "ZLTranscriptTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QWebEngineView>

using namespace ZLTranscriptTest;

namespace {

const std::string kPicture = "thtp://" + kDevice + "/profile/thumbnail.png?timestamp=1700000000";
const std::string kAttachment = "thtp://" + kDevice + "/chat/" + kChat + "/attachments/";

QPoint centreOf(const nlohmann::json& rect)
{
    return QPoint(rect["x"].get<int>() + rect["w"].get<int>() / 2, rect["y"].get<int>() + rect["h"].get<int>() / 2);
}

} // namespace

TEST_F(TranscriptFixture, ClickedWebLinkOpensInTheSystemBrowserAndThePageStays)
{
    ASSERT_TRUE(loaded);
    view->transcript("chat", nullptr)
        .incomingMessage(message("m1",
            { element("a", { textNode("a web link") }, { { "href", "https://example.org/page?q=1" } }), element("br"),
                element("a", { textNode("mail") }, { { "href", "mailto:ana@example.org" } }) }));
    ASSERT_TRUE(waitInPage("document.querySelectorAll('a').length === 2"));
    eval("window.__stays = true");

    for (const auto* selector : { "a[href^=https]", "a[href^=mailto]" }) {
        auto rect = evalJSON(QStringLiteral("(function(){var r=document.querySelector('%1').getBoundingClientRect();"
                                            "return {x:Math.round(r.left),y:Math.round(r.top),"
                                            "w:Math.round(r.width),h:Math.round(r.height)};})()")
                                 .arg(selector));
        auto* input = view->findChild<QWebEngineView*>()->focusProxy();
        ASSERT_NE(input, nullptr);
        QTest::mouseClick(input, Qt::LeftButton, {}, centreOf(rect));
    }
    ASSERT_TRUE(waitFor([this] { return opened.size() == 2; }));
    EXPECT_EQ(opened[0], QUrl("https://example.org/page?q=1"));
    EXPECT_EQ(opened[1], QUrl("mailto:ana@example.org"));
    QTest::qWait(200);
    EXPECT_EQ(view->page()->url(), QUrl("qrc:/transcript/html/chat.html"));
    EXPECT_TRUE(eval("window.__stays").toBool());
    EXPECT_EQ(foreignRequests(), std::vector<std::string>());
}

TEST_F(TranscriptFixture, NavigationWithoutAClickAndNewWindowsAreRefused)
{
    ASSERT_TRUE(loaded);
    view->transcript("chat", nullptr)
        .incomingMessage(
            message("m1", { element("a", { textNode("link") }, { { "href", "https://example.org/s" } }) }));
    ASSERT_TRUE(waitInPage("document.querySelectorAll('a').length === 1"));
    eval("window.__stays = true");
    // A script's click is no user's click.
    for (const char* script : { "document.querySelector('a').click()", "location.href = 'https://example.org/'",
             "location.href = 'thtp://a.b/x'", "window.open('https://example.org/')",
             "location.href = 'file:///etc/passwd'", "location.href = 'data:text/html,<b>x</b>'" }) {
        eval(script);
    }
    QTest::qWait(300);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(view->page()->url(), QUrl("qrc:/transcript/html/chat.html"));
    EXPECT_TRUE(eval("window.__stays").toBool());
    EXPECT_TRUE(logged("refused navigation to https://example.org/s (type 0)"));
    EXPECT_TRUE(logged("refused navigation to https://example.org/ "));
    EXPECT_EQ(foreignRequests(), std::vector<std::string>());
}

TEST_F(TranscriptFixture, DialogsAreLoggedNeverShown)
{
    ASSERT_TRUE(loaded);
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    eval("alert('boo'); window.__confirmed = confirm('sure?'); window.__prompted = prompt('name?', 'x');");
    EXPECT_TRUE(waitFor([this] { return logged("js alert: boo") && logged("js alert: sure?"); }));
    EXPECT_TRUE(logged("js alert: name?"));
    EXPECT_EQ(evalJSON("[window.__confirmed, window.__prompted]"), nlohmann::json::parse("[false,null]"));
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(TranscriptFixture, ThtpPicturesAndAttachmentsLoadThroughTheHandler)
{
    ASSERT_TRUE(loaded);
    resolver.answer(kPicture, pngBytes(Qt::darkCyan, 40));
    resolver.answer(kAttachment + "photo.png", pngBytes(Qt::darkMagenta, 64));
    // Bytes that are a page or an SVG never reach the engine as such.
    resolver.answers[kAttachment + "trap.png"]
        = { 200, "text/html", textBytes("<svg xmlns='http://www.w3.org/2000/svg' onload='window.__pwned=1'/>"), false };
    resolver.answers[kAttachment + "slow.png"] = { 404, "application/octet-stream", {}, true };

    auto picture = [](const std::string& name) {
        return element("img", {}, { { "src", kAttachment + name }, { "class", "attachment" } });
    };
    ZLTranscriptMessage m
        = message("m1", { picture("photo.png"), picture("trap.png"), picture("slow.png"), picture("missing.png") });
    m.pictureURL = kPicture;
    view->transcript("chat", nullptr).incomingMessage(m);

    ASSERT_TRUE(waitInPage(
        "Array.prototype.every.call(document.querySelectorAll('#transcripts img'),"
        " function(i){ return i.complete; }) && document.querySelectorAll('#transcripts img').length === 5"));
    auto widths = evalJSON("Array.prototype.map.call(document.querySelectorAll('#transcripts img'),"
                           " function(i){ return [i.getAttribute('src'), i.naturalWidth]; })");
    const std::string pageHost = "thtp://" + kDeviceTwoLabels;
    const std::string pageAttachment = pageHost + "/chat/" + kChat + "/attachments/";
    EXPECT_EQ(widths,
        nlohmann::json::array({ nlohmann::json::array({ pageHost + "/profile/thumbnail.png?timestamp=1700000000", 40 }),
            nlohmann::json::array({ pageAttachment + "photo.png", 64 }),
            nlohmann::json::array({ pageAttachment + "trap.png", 0 }),
            nlohmann::json::array({ pageAttachment + "slow.png", 0 }),
            nlohmann::json::array({ pageAttachment + "missing.png", 0 }) }));
    // The core got the device's whole hashname back, the query included.
    std::sort(resolver.asked.begin(), resolver.asked.end());
    resolver.asked.erase(std::unique(resolver.asked.begin(), resolver.asked.end()), resolver.asked.end());
    EXPECT_EQ(resolver.asked,
        std::vector<std::string>({ kAttachment + "missing.png", kAttachment + "photo.png", kAttachment + "slow.png",
            kAttachment + "trap.png", kPicture }));
    EXPECT_EQ(eval("typeof window.__pwned").toString(), "undefined");
    EXPECT_EQ(foreignRequests(), std::vector<std::string>());
}

TEST_F(TranscriptFixture, MalformedThtpHostsNeverReachTheCore)
{
    ASSERT_TRUE(loaded);
    // Straight from page script: the page's own thtp URLs are the only
    // ones it builds, but a load of any other host must fail untouched.
    eval("['thtp://0123.4567/x.png', 'thtp://zz' + '0'.repeat(30) + '.' + '0'.repeat(32) + '/x.png',"
         " 'thtp://"
        + QString::fromStdString(kDevice.substr(0, 31)) + "." + QString::fromStdString(kDevice.substr(31))
        + "/x.png',"
          " 'thtp://localhost/x.png']"
          ".forEach(function(u){ var i = new Image(); i.src = u; document.body.appendChild(i); });");
    ASSERT_TRUE(waitInPage("Array.prototype.every.call(document.querySelectorAll('body > img'),"
                           " function(i){ return i.complete; })"));
    EXPECT_EQ(resolver.asked, std::vector<std::string>());
    EXPECT_EQ(eval("Array.prototype.filter.call(document.querySelectorAll('body > img'),"
                   " function(i){ return i.naturalWidth > 0; }).length")
                  .toInt(),
        0);
}

TEST_F(TranscriptFixture, AnswerAfterThePageIsGoneIsDropped)
{
    ASSERT_TRUE(loaded);
    resolver.hold = true;
    view->transcript("chat", nullptr)
        .incomingMessage(
            message("m1", { element("img", {}, { { "src", kAttachment + "late.png" }, { "class", "attachment" } }) }));
    ASSERT_TRUE(waitFor([this] { return !resolver.held.empty(); }));
    view.reset();
    QTest::qWait(200);
    // The job is gone with its page; the device's late answer touches nothing.
    for (auto& callback : resolver.held) {
        callback({ 200, "image/png", pngBytes(Qt::red), false });
    }
    QTest::qWait(50);
}

TEST_F(TranscriptFixture, OnePageHoldsManyTranscriptsOneShownAtATime)
{
    ASSERT_TRUE(loaded);
    auto& a = view->transcript("a", nullptr);
    auto& b = view->transcript("b", nullptr);
    a.incomingMessage(message("a1", { textNode("apples and pears") }));
    b.incomingMessage(message("b1", { textNode("bananas") }));
    a.incomingMessage(message("a2", { textNode("more Apples") }));
    a.showAlert("locked");
    b.updateMessage("b1", "Bo", "read");
    b.attachmentProgress("b1", "report.pdf", 512, 2048);
    view->showTranscript("a");
    ASSERT_TRUE(waitInPage("document.querySelectorAll('.message').length === 3"));
    auto visible = [this] { return pageText(); };
    EXPECT_NE(visible().find("apples and pears"), std::string::npos);
    EXPECT_NE(visible().find("locked"), std::string::npos);
    EXPECT_EQ(visible().find("bananas"), std::string::npos);

    view->highlight("apples");
    EXPECT_EQ(
        evalJSON("Array.prototype.map.call(document.querySelectorAll('mark'), function(m){ return m.textContent; })"),
        nlohmann::json({ "apples", "Apples" }));
    view->highlight("");
    EXPECT_EQ(eval("document.querySelectorAll('mark').length").toInt(), 0);
    EXPECT_NE(visible().find("apples and pears"), std::string::npos);

    view->showTranscript("b");
    EXPECT_NE(visible().find("bananas"), std::string::npos);
    EXPECT_NE(visible().find("Bo: read"), std::string::npos);
    EXPECT_NE(visible().find("report.pdf"), std::string::npos);
    EXPECT_EQ(visible().find("apples"), std::string::npos);

    a.clear();
    view->removeTranscript("b");
    EXPECT_FALSE(view->hasTranscript("b"));
    // A transcript made again under a removed key starts empty.
    view->transcript("b", nullptr).incomingMessage(message("b2", { textNode("fresh") }));
    view->showTranscript("b");
    ASSERT_TRUE(waitInPage("document.querySelectorAll('.message').length === 1"));
    EXPECT_NE(visible().find("fresh"), std::string::npos);
    EXPECT_EQ(visible().find("bananas"), std::string::npos);
}

// The README's picture of a conversation, when ZOLAN_SCREENSHOTS names a folder.
TEST_F(TranscriptFixture, Screenshot)
{
    const auto folder = qEnvironmentVariable("ZOLAN_SCREENSHOTS");
    if (folder.isEmpty()) {
        GTEST_SKIP() << "ZOLAN_SCREENSHOTS not set";
    }
    ASSERT_TRUE(loaded);
    const std::string bo = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    const std::string boPicture = "thtp://" + bo + "/profile/thumbnail.png?timestamp=1";
    resolver.answer(kPicture, pngBytes(QColor(0x3b, 0x82, 0xf6)));
    resolver.answer(boPicture, pngBytes(QColor(0xf5, 0x9e, 0x0b)));
    resolver.answer(kAttachment + "harbour.png", pngBytes(QColor(0x10, 0xb9, 0x81), 160));
    auto& t = view->transcript("chat", nullptr);
    view->showTranscript("chat");
    t.incomingStatus("", "establishing new session");
    auto m1 = message("m1", { element("p", { textNode("Morning! Are we still on for the harbour walk?") }) });
    m1.pictureURL = kPicture;
    t.incomingMessage(m1);
    t.updateMessage("m1", "Bo", "read");
    auto m2 = message("m2",
        { element("p", { textNode("Yes, "), element("b", { textNode("10 o'clock") }), textNode(". Route: ") }),
            element("a", { textNode("https://example.org/harbour-walk") },
                { { "href", "https://example.org/harbour-walk" } }) });
    m2.senderHashname = bo;
    m2.senderName = "Bo";
    m2.pictureURL = boPicture;
    m2.timestamp = "10:44";
    t.incomingMessage(m2);
    t.incomingMetaData("m2", "https://example.org/harbour-walk",
        { { "title", "Harbour walk" }, { "description", "A 6 km loop along the old quay." },
            { "site_name", "example.org" } });
    auto m3
        = message("m3", { element("img", {}, { { "src", kAttachment + "harbour.png" }, { "class", "attachment" } }) });
    m3.pictureURL = kPicture;
    m3.timestamp = "10:45";
    t.incomingMessage(m3);
    t.attachmentProgress("m3", "harbour.png", 48 * 1024, 96 * 1024);
    t.incomingStatus("Bo", " is now away");
    t.scrollToBottom();
    ASSERT_TRUE(waitInPage("Array.prototype.every.call(document.querySelectorAll('#transcripts img'),"
                           " function(i){ return i.complete && i.naturalWidth > 0; })"));
    QTest::qWait(300);
    QDir().mkpath(folder);
    EXPECT_TRUE(view->grab().save(QDir(folder).filePath("transcript.png")));
}
