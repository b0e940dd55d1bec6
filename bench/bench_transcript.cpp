// Adding a chat's history to the transcript page: 5,000 messages to one
// transcript, timed from the first call until the page reports all of them
// in its document (goal: under 2 s). Real browser engine, offscreen. The
// goal is printed, never asserted.
//
// Usage: bench_transcript [messages]

#include "ZLTranscript.h"
#include "ZLTranscriptView.h"
#include "desktop/ZLOffscreenWebEngine.h"
#include "events/ZLAppContext.h"
#include "telehash/THTestContext.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kGoalMillis = 2000;
constexpr int kRounds = 3;

bool waitFor(const std::function<bool()>& done, int timeoutMillis)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMillis) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// A message as a chat has them: a paragraph with some formatting, every
// tenth with a link (whose preview the page then asks for).
ZLTranscriptMessage messageNumber(int i)
{
    auto text = [](const std::string& value) { return nlohmann::json { { "text", value } }; };
    auto element
        = [](const std::string& tag, nlohmann::json children, nlohmann::json attributes = nlohmann::json::object()) {
              return nlohmann::json { { "t", tag }, { "a", std::move(attributes) }, { "s", nlohmann::json::object() },
                  { "c", std::move(children) } };
          };
    ZLTranscriptMessage m;
    m.identifier = std::to_string(i);
    m.senderHashname = std::string(64, i % 2 ? 'a' : 'b');
    m.senderName = i % 2 ? "Ana" : "Bo";
    m.timestamp = "10:" + std::to_string(10 + i % 50);
    auto paragraph = nlohmann::json::array({ text("Message " + std::to_string(i) + ": shall we meet at the "),
        element("b", nlohmann::json::array({ text("harbour") })), text(" after lunch? ") });
    if (i % 10 == 0) {
        paragraph.push_back(element("a", nlohmann::json::array({ text("the route") }),
            { { "href", "https://example.org/route/" + std::to_string(i) } }));
    }
    m.html = nlohmann::json::array({ element("p", paragraph) });
    m.text = "Message " + std::to_string(i);
    return m;
}

} // namespace

int main(int argc, char** argv)
{
    prepareOffscreenWebEngine();
    QApplication application(argc, argv);
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;

    THTestContext node(1);
    // Only errors are printed: the benchmark measures the page, not the log.
    ZLAppContext app(*node, { std::string(ZLErrorEvent) });
    ZLTranscriptProfile profile(app, [](const std::string&, ZLTHTPURLResolver::Callback callback) {
        callback({ 404, "application/octet-stream", {}, false });
    });
    std::vector<ZLTranscriptMessage> messages;
    for (int i = 0; i < count; ++i) {
        messages.push_back(messageNumber(i));
    }

    std::vector<double> rounds;
    {
        ZLTranscriptView view(profile);
        view.resize(800, 600);
        view.show();
        if (!waitFor([&] { return view.isLoaded(); }, 30'000)) {
            std::fprintf(stderr, "the page did not load\n");
            return 1;
        }
        for (int round = 0; round < kRounds; ++round) {
            const auto key = "chat" + std::to_string(round);
            QElapsedTimer timer;
            timer.start();
            auto& transcript = view.transcript(key, nullptr);
            view.showTranscript(key);
            for (const auto& message : messages) {
                transcript.incomingMessage(message);
                transcript.scrollToBottom();
            }
            // Runs after every call above: the page's calls keep their order.
            QCoreApplication::processEvents();
            int inDocument = -1;
            view.page()->runJavaScript(
                QStringLiteral("document.querySelectorAll('.transcript:not([hidden]) .message').length"),
                [&](const QVariant& value) { inDocument = value.toInt(); });
            if (!waitFor([&] { return inDocument >= 0; }, 120'000) || inDocument != count) {
                std::fprintf(stderr, "round %d: %d of %d messages in the page\n", round, inDocument, count);
                return 1;
            }
            rounds.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
            view.removeTranscript(key);
        }
    }
    std::sort(rounds.begin(), rounds.end());
    const double median = rounds[rounds.size() / 2];
    std::printf("transcript: %d messages added to one transcript until all are in the page's document\n", count);
    std::printf("   rounds  ");
    for (double r : rounds) {
        std::printf(" %.0f ms", r);
    }
    std::printf("\n   median   %.0f ms (%.1f us a message)\n", median, 1000 * median / count);
    std::printf("   ratio %.2f of the goal of %.0f ms (%s)\n", median / kGoalMillis, kGoalMillis,
        median < kGoalMillis ? "met" : "MISSED");
    return 0;
}
