/*
 * Sets up one browser view for each test and gives it ways to look inside the page. The fixture
 * builds a node context, a profile fed by the scripted resolver and a view, then pumps the Qt
 * event loop until the page has loaded. A test hands messages to a transcript and checks the
 * outcome by running scripts in the page or by reading the recorded requests, questions, opened
 * links and log. Page work is asynchronous, so checks should follow one of the waits, and a
 * running QCoreApplication is needed for them to make progress.
 */
#pragma once

// A transcript view on its own profile, in the real browser engine
// offscreen: thtp answered by a scripted resolver, clicked links and every
// request the engine makes recorded, and probes run in the page.

#include "ZLTranscript.h"
#include "ZLTranscriptDelegate.h"
#include "ZLTranscriptProfile.h"
#include "ZLTranscriptView.h"
#include "events/ZLAppContext.h"
#include "telehash/THTestContext.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QMutex>
#include <QPainter>
#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace ZLTranscriptTest {

inline const std::string kDevice = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// A host name label may hold at most 63 characters, so the 64 digits are split into two labels of
// 32.
inline const std::string kDeviceTwoLabels = kDevice.substr(0, 32) + "." + kDevice.substr(32);
inline const std::string kChat = "0000002a@" + kDevice;

// Runs the event loop between checks, so the work being waited for can happen on this thread. The
// condition is tested before the clock, so one that already holds returns true at once, even with
// a timeout of 0.
inline bool waitFor(const std::function<bool()>& done, int timeoutMillis = 15'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMillis) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

// A filled square with a white ellipse inset by 4 pixels on each side, so size should be above 8;
// at 48 the ellipse is 40 wide.
inline THBytes pngBytes(QColor colour, int size = 48)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setPen(Qt::white);
    painter.drawEllipse(4, 4, size - 8, size - 8);
    // The painter has to be finished before the image is saved.
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return THBytes(png.begin(), png.end());
}

inline THBytes textBytes(const std::string& text)
{
    return THBytes(text.begin(), text.end());
}

// Answers thtp loads from a table (404 for the rest), or holds them.
struct ScriptedResolver
{
    std::map<std::string, ZLTHTPURLResolver::Result> answers;
    std::vector<std::string> asked;
    bool hold = false;
    std::vector<ZLTHTPURLResolver::Callback> held;

    ZLTHTPSchemeHandler::Resolve function()
    {
        // Captures this, so the resolver must outlive whatever holds the function. Each URL is
        // noted before the answer is chosen, so held and unknown ones are recorded too.
        return [this](const std::string& url, ZLTHTPURLResolver::Callback callback) {
            asked.push_back(url);
            if (hold) {
                // The test takes over the callback and has to call it itself; nothing here answers
                // it later.
                held.push_back(std::move(callback));
                return;
            }
            auto found = answers.find(url);
            if (found == answers.end()) {
                callback({ 404, "application/octet-stream", textBytes("File not found... yo"), false });
            } else {
                callback(found->second);
            }
        };
    }

    // Replaces an earlier answer for the same URL and calls the body image/png whatever it holds.
    void answer(const std::string& url, THBytes body) { answers[url] = { 200, "image/png", std::move(body), false }; }
};

// Every URL the engine requests for the page (the engine's IO thread calls it).
class RequestRecorder : public QWebEngineUrlRequestInterceptor
{
public:
    // Only notes the URL and leaves the request as it is, so recording does not block a load.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override
    {
        QMutexLocker lock(&m_mutex);
        m_urls.push_back(info.requestUrl());
    }
    // Returns a copy made under the lock, so the caller can walk it while the engine adds more.
    std::vector<QUrl> urls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_urls;
    }

private:
    mutable QMutex m_mutex;
    std::vector<QUrl> m_urls;
};

struct RecordingDelegate : ZLTranscriptDelegate
{
    // The tab's answer with "resolveURLMetadata" "NO".
    bool answer = false;
    std::vector<std::pair<std::string, std::string>> asked;

    bool transcriptRequestsMetaData(const std::string& url, const std::string& messageIdentifier) override
    {
        // Repeated questions are kept, so a test can count how often the page asked.
        asked.emplace_back(url, messageIdentifier);
        return answer;
    }
};

class TranscriptFixture : public testing::Test
{
protected:
    TranscriptFixture()
        : node(7)
        , app(*node)
        , profile(app, resolver.function())
    {
        // Installed before the view exists, so the page's very first loads are recorded as well.
        profile.profile()->setUrlRequestInterceptor(&requests);
        profile.setLinkOpener([this](const QUrl& url) { opened.push_back(url); });
        view = std::make_unique<ZLTranscriptView>(profile);
        view->resize(720, 540);
        view->show();
        loaded = waitFor([this] { return view->isLoaded(); });
    }

    ~TranscriptFixture() override
    {
        if (HasFailure() || qEnvironmentVariableIsSet("ZOLAN_TRANSCRIPT_LOG")) {
            for (const auto& line : node.log->lines()) {
                std::fprintf(stderr, "log: %s\n", line.text.c_str());
            }
        }
        // The view goes first, so its page is gone before the profile loses its interceptor.
        view.reset();
        profile.profile()->setUrlRequestInterceptor(nullptr);
    }

    // Runs `script` in the page after every call made so far.
    QVariant eval(const QString& script)
    {
        QCoreApplication::processEvents();
        // Shared with the callback, which may still arrive after the wait below has given up and
        // this function has returned.
        auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
        view->page()->runJavaScript(script, [result](const QVariant& value) {
            result->first = true;
            result->second = value;
        });
        waitFor([result] { return result->first; });
        // An invalid QVariant if no result came in time; it converts to an empty string, 0 or
        // false.
        return result->second;
    }

    // Waits until `condition` (a script expression) is true in the page.
    bool waitInPage(const QString& condition, int timeoutMillis = 15'000)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMillis) {
            // The double negation turns any value into a boolean. A script that throws counts as
            // not yet true and is tried again.
            if (eval(QStringLiteral("!!(%1)").arg(condition)).toBool()) {
                return true;
            }
            QTest::qWait(20);
        }
        return false;
    }

    nlohmann::json evalJSON(const QString& expression)
    {
        auto text = eval(QStringLiteral("JSON.stringify(%1)").arg(expression)).toString().toStdString();
        // Parses without exceptions: text that is not JSON gives a discarded value, so a
        // comparison fails instead of the test aborting.
        return nlohmann::json::parse(text, nullptr, false);
    }

    // The text of the transcript shown (long histories are laid out only
    // where seen, so the text is read from the document, not the layout).
    std::string pageText()
    {
        return eval(QStringLiteral("Array.prototype.map.call("
                                   "document.querySelectorAll('.transcript:not([hidden])'),"
                                   " function(t){ return t.textContent; }).join('\\n')"))
            .toString()
            .toStdString();
    }

    bool logged(std::string_view fragment) const { return node.log->contains(fragment); }

    // Requests for anything but the page's resources or thtp.
    std::vector<std::string> foreignRequests() const
    {
        std::vector<std::string> out;
        for (const auto& url : requests.urls()) {
            // A data: or https: URL counts as foreign here; qrc holds the page's own files.
            const auto scheme = url.scheme().toLower();
            if (scheme != "qrc" && scheme != "thtp") {
                out.push_back(url.toString().toStdString());
            }
        }
        return out;
    }

    ZLTranscriptMessage message(const std::string& id, nlohmann::json tree, const std::string& text = "")
    {
        ZLTranscriptMessage m;
        m.identifier = id;
        m.senderHashname = kDevice;
        m.senderName = "Ana";
        m.timestamp = "10:42";
        m.html = std::move(tree);
        m.text = text;
        return m;
    }

    // The order matters: members are built from the top and destroyed from the bottom, so the
    // resolver and the recorder outlive the profile that refers to them, and the profile outlives
    // the view.
    THTestContext node;
    ZLAppContext app;
    ScriptedResolver resolver;
    RequestRecorder requests;
    ZLTranscriptProfile profile;
    std::vector<QUrl> opened;
    std::unique_ptr<ZLTranscriptView> view;
    bool loaded = false;
};

inline nlohmann::json textNode(const std::string& text)
{
    return { { "text", text } };
}

// Builds an element node: tag in "t", attributes in "a", style in "s", children in "c". Leaving
// children out gives an empty array, while passing {} gives null.
inline nlohmann::json element(const std::string& tag, nlohmann::json children = nlohmann::json::array(),
    nlohmann::json attributes = nlohmann::json::object(), nlohmann::json style = nlohmann::json::object())
{
    return { { "t", tag }, { "a", std::move(attributes) }, { "s", std::move(style) }, { "c", std::move(children) } };
}

} // namespace ZLTranscriptTest
