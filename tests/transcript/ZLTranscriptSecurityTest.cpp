// Hostile message HTML, names and metadata reach the real page: nothing of
// it runs, nothing is fetched from anywhere but thtp, and its text is shown.

#include "ZLTranscriptTestSupport.h"
#include "chat/ZLMessageHTMLSanitizer.h"

using namespace ZLTranscriptTest;

namespace {

// What hostile content tries: any of these proves it ran.
const std::string kPwn = "window.__pwned=1;console.log('PWNED');alert('PWNED')";

// One piece of hostile HTML as a peer could send it, put through the sanitiser and then shown in
// the page.
struct HostileCase
{
    // Used as the test's name suffix, so letters, digits and underscores only, and unique in the
    // table.
    const char* name;
    std::string html;
    // Text the reader must still see.
    std::vector<std::string> keptText;
};

// Joins the page fixture with the table, so every row gets a fresh profile, view and log.
class HostileMessages : public TranscriptFixture, public testing::WithParamInterface<HostileCase>
{
protected:
    // Checks the traces that kPwn and the hostile URLs would leave: a global in the page, a
    // "PWNED" line that console.log would carry into the node's log, and a request outside qrc and
    // thtp. Call it after the wait for late loads, or it may look too early.
    void expectNothingRan()
    {
        // typeof gives "undefined" for a missing global without throwing, so the probe itself
        // cannot fail on a page where nothing ran.
        EXPECT_EQ(eval("typeof window.__pwned").toString(), "undefined");
        EXPECT_FALSE(logged("PWNED"));
        EXPECT_EQ(foreignRequests(), std::vector<std::string>());
        // The recorder did see the page's own loads, so silence means something.
        EXPECT_FALSE(requests.urls().empty());
    }
};

} // namespace

TEST_P(HostileMessages, RunNothingLoadNothingAndKeepTheirText)
{
    // The fixture's constructor can only record whether the page loaded, so each test has to check
    // it before using the page.
    ASSERT_TRUE(loaded);
    const auto& param = GetParam();
    ZLMessageHTMLSanitizer sanitizer({ kChat, kDevice });
    auto& transcript = view->transcript("chat", nullptr);
    view->showTranscript("chat");
    // The message carries the HTML twice: as the sanitised JSON tree that the page builds elements
    // from, and as plain text.
    transcript.incomingMessage(message("m1", sanitizer.sanitize(param.html), sanitizer.plainText(param.html)));
    transcript.scrollToBottom();
    // The message reaches the page asynchronously, so the checks below mean nothing until its
    // element exists.
    ASSERT_TRUE(waitInPage("document.querySelectorAll('.message').length === 1"));
    QTest::qWait(300); // time for anything that would load or run late
    const auto text = pageText();
    for (const auto& kept : param.keptText) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " missing from " << text;
    }
    // Counted over the whole document, so a script element surviving anywhere in the message makes
    // the number 3 or more, even if it never ran.
    EXPECT_EQ(eval("document.querySelectorAll('script').length").toInt(), 2) << "only the page's own scripts";
    expectNothingRan();
}

// Each row takes another way to run code or cause a load. The second link in "javascriptLinks" has
// leading spaces, mixed case, a tab and a newline in its scheme, which browsers ignore when they
// parse a URL, so comparing the raw prefix would miss it. In "iframesObjects" only the text
// outside the frames and objects has to survive. "markupAsText" is the opposite check: escaped
// markup must come out as readable text and still not become elements.
INSTANTIATE_TEST_SUITE_P(Table, HostileMessages,
    testing::Values(HostileCase { "script", "hello<script>" + kPwn + "</script> world", { "hello", "world" } },
        HostileCase { "eventHandlers",
            "<p onclick=\"" + kPwn + "\" onmouseover='" + kPwn + "'>click</p><b onload=\"" + kPwn
                + "\">bold</b><img src=x onerror=\"" + kPwn + "\">",
            { "click", "bold" } },
        HostileCase { "javascriptLinks",
            "<a href=\"javascript:" + kPwn + "\">link text</a><a href=\"  JaVa\tScRiPt\n:" + kPwn + "\">x</a>",
            { "link text", "x" } },
        HostileCase { "svgOnload",
            "before<svg onload=\"" + kPwn + "\"><script>" + kPwn
                + "</script><image href=https://127.0.0.1:9/s.png/></svg>after",
            { "before", "after" } },
        HostileCase { "iframesObjects",
            "<iframe src=\"https://127.0.0.1:9/\" srcdoc=\"<script>" + kPwn
                + "</script>\">inner</iframe><object data=https://127.0.0.1:9/x.swf>fallback</object>"
                  "<embed src=https://127.0.0.1:9/x.swf>shown",
            { "shown" } },
        HostileCase { "cssExpressionsAndURLs",
            "<span style=\"color: red; width: expression(" + kPwn
                + "); background-image: url(https://127.0.0.1:9/bg.png)\">styled</span>"
                  "<div style=\"font-family: x; @import 'https://127.0.0.1:9/x.css'\">i</div>"
                  "<style>body{background:url(https://127.0.0.1:9/s.png)}</style>plain",
            { "styled", "i", "plain" } },
        HostileCase { "forms",
            "<form action=\"https://127.0.0.1:9/\" method=post><input name=q value=secret>"
            "<button formaction=\"javascript:"
                + kPwn + "\">send</button></form>",
            { "send" } },
        HostileCase { "metaRefreshAndBase",
            "<meta http-equiv=\"refresh\" content=\"0;url=https://127.0.0.1:9/\">stay"
            "<base href=\"https://127.0.0.1:9/\"><a href=\"relative\">rel</a>",
            { "stay", "rel" } },
        HostileCase { "dataURLs",
            "<a href=\"data:text/html;base64,PHNjcmlwdD53aW5kb3cuX19wd25lZD0xPC9zY3JpcHQ+\">data</a>"
            "<img class=attachment src=\"data:image/svg+xml,<svg onload='"
                + kPwn + "'/>\">",
            { "data" } },
        HostileCase { "webPicturesAndOtherDevices",
            "<img class=attachment src=\"https://127.0.0.1:9/pixel.png\">"
            "<img class=attachment src=\"thtp://fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210/chat/"
                + kChat + "/attachments/a.png\">seen",
            { "seen" } },
        HostileCase {
            "markupAsText", "&lt;script&gt;" + kPwn + "&lt;/script&gt; &amp; &lt;b&gt;", { "<script>", "<b>" } }),
    [](const auto& info) { return std::string(info.param.name); });

// The page checks the tree again: a tree that never came from the
// sanitiser (a fault there, or a caller that forgot it) still cannot act.
TEST_F(TranscriptFixture, UnsanitisedTreesCannotActEither)
{
    ASSERT_TRUE(loaded);
    // Built by hand with the same node helpers, so no sanitiser touches it. The last three entries
    // are not valid nodes at all: an object whose fields have the wrong types, a number and a
    // null. The page must get past them, since the message still has to appear.
    auto tree = nlohmann::json::array({
        element("script", { textNode(kPwn) }),
        element("img", {}, { { "src", "https://127.0.0.1:9/x.png" }, { "onerror", kPwn } }),
        element("img", {}, { { "src", "data:image/png;base64,AAAA" } }),
        element("a", { textNode("js link") }, { { "href", "javascript:" + kPwn }, { "onclick", kPwn } }),
        element("iframe", { textNode("framed") }, { { "src", "https://127.0.0.1:9/" } }),
        element("p", { textNode("styled") }, { { "style", "background:url(https://127.0.0.1:9/s.png)" } },
            { { "background-image", "url(https://127.0.0.1:9/s.png)" }, { "color", "red" },
                { "width", "expression(alert(1))" }, { "font-family", "'Helvetica Neue', Arial" } }),
        element("svg", { element("a", { textNode("svg text") }, { { "href", "javascript:" + kPwn } }) },
            { { "onload", kPwn } }),
        element("base", {}, { { "href", "https://127.0.0.1:9/" } }),
        { { "t", "b" }, { "a", "not an object" }, { "s", 3 }, { "c", "not an array" } },
        42,
        nullptr,
    });
    auto& transcript = view->transcript("chat", nullptr);
    transcript.incomingMessage(message("m1", tree));
    ASSERT_TRUE(waitInPage("document.querySelectorAll('.message').length === 1"));
    QTest::qWait(300);
    // Collects the state of the message body in one call. The selectors look for elements and
    // attributes that should be gone, and the p element's style is read back property by property
    // to see which values the page let through.
    auto shape = evalJSON("(function(){var b=document.querySelector('.message .body');"
                          "return {scripts:b.querySelectorAll('script,iframe,svg,base,img').length,"
                          "handlers:b.querySelectorAll('[onerror],[onclick],[onload],[style*=url]').length,"
                          "links:b.querySelectorAll('a').length,"
                          "color:b.querySelector('p').style.color,"
                          "background:b.querySelector('p').style.backgroundImage,"
                          "font:b.querySelector('p').style.fontFamily};})()");
    // img is in this selector, so both pictures must be dropped, the one with a data URL included.
    EXPECT_EQ(shape["scripts"], 0);
    EXPECT_EQ(shape["handlers"], 0);
    // Both links have javascript: addresses and lose their a element, but "js link" and "svg text"
    // are still expected in the page's text below.
    EXPECT_EQ(shape["links"], 0);
    // The harmless colour survives next to the refused background, so the style is filtered by
    // property and value and not thrown away whole.
    EXPECT_EQ(shape["color"], "red");
    EXPECT_EQ(shape["background"], "");
    // The browser writes the family name back with double quotes where the tree had single ones.
    EXPECT_EQ(shape["font"], "\"Helvetica Neue\", Arial");
    const auto text = pageText();
    for (const char* kept : { "js link", "framed", "styled", "svg text" }) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
    EXPECT_EQ(eval("typeof window.__pwned").toString(), "undefined");
    EXPECT_FALSE(logged("PWNED"));
    EXPECT_EQ(foreignRequests(), std::vector<std::string>());
}

// Names, times, states, status lines, alerts and link metadata are text.
TEST_F(TranscriptFixture, MarkupInEveryTextFieldStaysText)
{
    ASSERT_TRUE(loaded);
    // Two attempts in one string: an image whose load fails and fires its handler, and a plain
    // script element.
    const std::string markup = "<img src=x onerror=\"" + kPwn + "\"><script>" + kPwn + "</script>";
    auto& transcript = view->transcript("chat", nullptr);
    // The identifier is markup as well. The later calls use the same string to find this message,
    // so it must be matched exactly and never be pasted into HTML or a selector unescaped.
    ZLTranscriptMessage m = message("<b id=x>", nlohmann::json::array({ textNode("body") }));
    m.senderName = "name" + markup;
    m.timestamp = "time" + markup;
    m.pictureURL = "javascript:" + kPwn;
    transcript.incomingMessage(m);
    // Both "name" and "who" are looked for below, so the update must not remove the original
    // sender name from the document.
    transcript.updateMessage("<b id=x>", "who" + markup, "state" + markup);
    transcript.incomingStatus("status" + markup, " is now " + markup);
    transcript.showAlert("alert" + markup);
    transcript.incomingMetaData("<b id=x>", "https://example.org/",
        { { "title", "title" + markup }, { "description", "description" + markup }, { "site_name", "site" + markup },
            { "image", "https://127.0.0.1:9/i.png" }, { "thumbnail_url", "javascript:" + kPwn } });
    // Metadata that is not an object must be ignored without wiping the title and description set
    // by the call before it.
    transcript.incomingMetaData("<b id=x>", "https://example.org/", "not an object");
    transcript.attachmentProgress("<b id=x>", "file" + markup, 10, 100);
    // Invalid UTF-8 from a peer is replaced, not a reason to drop the call.
    transcript.incomingStatus("", std::string("bad \xff\xfe bytes"));
    // The two status lines come from the two incomingStatus calls. The second of them is the last
    // call made, so seeing both means that the invalid bytes did not stop it.
    ASSERT_TRUE(waitInPage("document.querySelectorAll('.status').length === 2"));
    QTest::qWait(300);
    const auto text = pageText();
    for (const auto& field :
        { "name", "time", "who", "state", "status", "alert", "title", "description", "site", "file" }) {
        // Looks for the field's word directly followed by the complete markup, so stripping or
        // shortening the markup fails just as running it would.
        EXPECT_NE(text.find(std::string(field) + markup), std::string::npos) << field << " in " << text;
    }
    // Only the readable part is checked; how the invalid bytes are shown is left open.
    EXPECT_NE(text.find("bad "), std::string::npos);
    // Counts inside #transcripts, away from the page's own elements. The b in the selector would
    // catch the identifier turning into an element.
    EXPECT_EQ(
        eval("document.querySelectorAll('#transcripts img, #transcripts script, #transcripts b').length").toInt(), 0);
    EXPECT_EQ(eval("typeof window.__pwned").toString(), "undefined");
    EXPECT_FALSE(logged("PWNED"));
    EXPECT_EQ(foreignRequests(), std::vector<std::string>());
}

// The one object the page reaches has "log" and "metaFor" and nothing of
// QObject; the channel it came through is gone from the page.
TEST_F(TranscriptFixture, TheBridgeOffersOnlyLogAndMetaFor)
{
    ASSERT_TRUE(loaded);
    // Seven answers in a fixed order: the names on chat and on console, whether the two are one
    // object, whether it is frozen, what is left on the transport, the type of QWebChannel, and
    // which QObject names can be reached. The last uses "in", which also follows the prototype
    // chain, so an inherited member would show up too.
    auto seen = evalJSON("[Object.getOwnPropertyNames(window.chat).sort(),"
                         " Object.getOwnPropertyNames(window.console).sort(),"
                         " window.chat === window.console, Object.isFrozen(window.chat),"
                         " Object.getOwnPropertyNames(window.qt.webChannelTransport), typeof window.QWebChannel,"
                         " ['deleteLater','objectName','destroyed','objectNameChanged','__id__','__objectSignals__']"
                         "   .filter(function(k){return k in window.chat;})]");
    EXPECT_EQ(seen, nlohmann::json::parse(R"([["log","metaFor"],["log","metaFor"],true,true,
        ["onmessage"],"undefined",[]])"));
    // Nor can the page replace them, or send on the channel's transport.
    eval("try { window.chat = {}; window.chat.log = null; delete window.chat; } catch (e) {}"
         "try { window.qt = { webChannelTransport: {} }; delete window.qt; } catch (e) {}");
    EXPECT_EQ(
        evalJSON("Object.getOwnPropertyNames(window.chat).sort()"), nlohmann::json::parse(R"(["log","metaFor"])"));

    // If window.qt had been replaced or deleted, this would give an error and an empty string or
    // another type, so it also shows that the original transport object is still in place.
    EXPECT_EQ(eval("typeof window.qt.webChannelTransport.send").toString(), "undefined");
    eval("console.log('hello from the page'); chat.log('and from chat')");
    // Both calls end in the same log with the same prefix, and they cross to the application
    // asynchronously, hence the wait.
    EXPECT_TRUE(
        waitFor([this] { return logged("js console: hello from the page") && logged("js console: and from chat"); }));
}

TEST_F(TranscriptFixture, MetaForGoesToTheTranscriptHoldingTheMessage)
{
    ASSERT_TRUE(loaded);
    RecordingDelegate a, b;
    // Only b says yes, so an answer that came from the wrong delegate would show.
    b.answer = true;
    // Two links with one address and one mail link: a must be asked once, not two or three times.
    view->transcript("a", &a).incomingMessage(message("ma",
        { element("a", { textNode("web") }, { { "href", "https://example.org/a" } }),
            element("a", { textNode("again") }, { { "href", "https://example.org/a" } }),
            element("a", { textNode("mail") }, { { "href", "mailto:ana@example.org" } }) }));
    view->transcript("b", &b).incomingMessage(
        message("mb", { element("a", { textNode("plain") }, { { "href", "http://example.org/b" } }) }));
    // The page asks once per web link of a new message, never for mail.
    ASSERT_TRUE(waitFor([&] { return a.asked.size() == 1 && b.asked.size() == 1; }));
    EXPECT_EQ(a.asked[0], std::make_pair(std::string("https://example.org/a"), std::string("ma")));
    EXPECT_EQ(b.asked[0], std::make_pair(std::string("http://example.org/b"), std::string("mb")));

    // The answers: the delegate's ("resolveURLMetadata" "NO": false), and
    // false for a message no transcript holds or a link that is not web.
    eval("window.__answers = {};"
         "['ma','mb','unknown'].forEach(function(id){"
         "  chat.metaFor('https://example.org/x', id, function(r){ window.__answers[id] = r; }); });"
         "chat.metaFor('thtp://a.b/x', 'mb', function(r){ window.__answers.thtp = r; });");
    ASSERT_TRUE(waitInPage("Object.keys(window.__answers).length === 4"));
    EXPECT_EQ(
        evalJSON("window.__answers"), nlohmann::json::parse(R"({"ma":false,"mb":true,"unknown":false,"thtp":false})"));
    // One question came from showing the message and one from the script. The thtp question named
    // "mb" but must be refused before it gets to b, or b would have 3.
    EXPECT_EQ(a.asked.size(), 2u);
    EXPECT_EQ(b.asked.size(), 2u);

    // Once its transcript is gone, "mb" is an identifier nobody holds: the page gets false and b,
    // which would have said true, is not asked again.
    view->removeTranscript("b");
    // Starts as null so that a false answer can be told from no answer yet.
    eval("window.__after = null; chat.metaFor('https://example.org/y', 'mb', function(r){ window.__after = r; });");
    ASSERT_TRUE(waitInPage("window.__after !== null"));
    EXPECT_EQ(eval("window.__after").toBool(), false);
    EXPECT_EQ(b.asked.size(), 2u);
}
