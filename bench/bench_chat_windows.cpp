// The memory of the whole process tree with 20 open chat tabs in 2 windows
// (goal: under 600 MB). Two applications on the simulator, friends through
// a seed; the first opens 20 chats with the second, 10 tabs in one window
// and 10 moved into a second, and each chat gets 50 short messages (half
// sent, half received). The windows draw their transcripts in the real
// browser engine (one web view a window), offscreen. Only the first
// application has windows; the second takes part without any.
//
// What is measured: this process and every descendant (the engine's
// helper processes), Pss from /proc/<pid>/smaps_rollup (shared pages
// counted once across the tree) and VmRSS from /proc/<pid>/status (shared
// pages counted in every process). Baseline in the same run: the same tree
// with both applications up and no chat window yet. The headline is the
// Pss total.
//
// Sanitizer builds inflate this process (shadow memory, redzones, and above
// all the quarantine of freed blocks, a few hundred MB by default; the
// engine's helper processes are not instrumented): this process, its
// anonymous and file-backed shares, and the helpers' subtotal are printed
// apart. Read the goal against a release build; in a sanitizer build,
// ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0
// removes the largest part of the inflation.
//
// Usage: bench_chat_windows [tabs] [messages-per-chat]
//
// Prints figures only; nothing is asserted.

#include "ZLChatWindow.h"
#include "ZLChatWindowRegistry.h"
#include "ZLChatWindowTab.h"
#include "ZLTranscriptView.h"
#include "chat/ZLChatController.h"
#include "chat/ZLChatRateLimiter.h"
#include "chat/ZLChatSession.h"
#include "chat/ZLChatSessionParticipant.h"
#include "desktop/ZLDesktopTestSupport.h"
#include "desktop/ZLOffscreenWebEngine.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLAN_HAS_ADDRESS_SANITIZER 1
#endif
#endif
#if !defined(ZOLAN_HAS_ADDRESS_SANITIZER) && defined(__SANITIZE_ADDRESS__)
#define ZOLAN_HAS_ADDRESS_SANITIZER 1
#endif
#ifndef ZOLAN_HAS_ADDRESS_SANITIZER
#define ZOLAN_HAS_ADDRESS_SANITIZER 0
#endif
#if ZOLAN_HAS_ADDRESS_SANITIZER
// The sanitizer runtime's count of the bytes its allocator has handed out
// and not taken back (declared here: not every toolchain ships its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace ZLFriendsTest;
using namespace ZLDesktopTest;

namespace {

constexpr double kGoalMegabytes = 600;
const std::uint32_t kAddressA = thSimIPv4("10.0.16.61");
const std::uint32_t kAddressB = thSimIPv4("10.0.16.62");

// Memory -----------------------------------------------------------------------

struct ProcessMemory
{
    int pid = 0;
    int parent = 0;
    // This process (0), its helpers (1), theirs (2)...
    int depth = 0;
    std::string name;
    double pssMegabytes = 0;
    // Of Pss: private and shared anonymous memory (heaps, the sanitizer's
    // shadow) and file-backed pages (libraries' code and data, fonts).
    double pssAnonMegabytes = 0;
    double pssFileMegabytes = 0;
    double rssMegabytes = 0;
};

struct TreeMemory
{
    std::vector<ProcessMemory> processes;
    // This process's malloc heap in use as its allocator counts it (the
    // sanitizer's when there is one, so without its overhead). The
    // engine's own allocator in this process is not in it.
    double heapInUseMegabytes = 0;
    double pss() const
    {
        double sum = 0;
        for (const auto& p : processes) {
            sum += p.pssMegabytes;
        }
        return sum;
    }
    double rss() const
    {
        double sum = 0;
        for (const auto& p : processes) {
            sum += p.rssMegabytes;
        }
        return sum;
    }
};

// The "<key>: <n> kB" line of a /proc file, in MB (0 when missing: the
// process may have gone between listing and reading).
double kilobyteField(const std::string& file, const std::string& key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            double kilobytes = 0;
            fields >> kilobytes;
            return kilobytes / 1024;
        }
    }
    return 0;
}

// The program's file name and, for the engine's helpers, their "--type=".
std::string processName(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::string current;
    for (char c : all) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (arguments.empty()) {
        return "?";
    }
    std::string name = std::filesystem::path(arguments.front()).filename().string();
    for (const auto& argument : arguments) {
        if (argument.rfind("--type=", 0) == 0) {
            name += " " + argument.substr(7);
        }
    }
    return name;
}

struct TreeNode
{
    int pid;
    int parent;
    int depth;
};

// Children of every thread of `pid`, then theirs.
void collectTree(int pid, int parent, int depth, std::vector<TreeNode>& into)
{
    into.push_back({ pid, parent, depth });
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream children(task.path() / "children");
        int child = 0;
        while (children >> child) {
            if (std::none_of(into.begin(), into.end(), [&](const TreeNode& n) { return n.pid == child; })) {
                collectTree(child, pid, depth + 1, into);
            }
        }
    }
}

TreeMemory measureTree()
{
    std::vector<TreeNode> nodes;
    collectTree(static_cast<int>(getpid()), static_cast<int>(getppid()), 0, nodes);
    TreeMemory tree;
    for (const auto& node : nodes) {
        const std::string base = "/proc/" + std::to_string(node.pid);
        const std::string rollup = base + "/smaps_rollup";
        tree.processes.push_back({ node.pid, node.parent, node.depth, processName(node.pid),
            kilobyteField(rollup, "Pss"), kilobyteField(rollup, "Pss_Anon"), kilobyteField(rollup, "Pss_File"),
            kilobyteField(base + "/status", "VmRSS") });
    }
#if ZOLAN_HAS_ADDRESS_SANITIZER
    tree.heapInUseMegabytes = static_cast<double>(__sanitizer_get_current_allocated_bytes()) / (1024 * 1024);
#else
    tree.heapInUseMegabytes = static_cast<double>(mallinfo2().uordblks) / (1024 * 1024);
#endif
    return tree;
}

void printTree(const char* title, const TreeMemory& tree)
{
    std::printf("%s\n", title);
    std::printf(
        "   %8s %8s  %-36s %10s %10s %10s %10s\n", "pid", "parent", "process", "Pss MB", "anon", "file", "RSS MB");
    for (const auto& p : tree.processes) {
        const std::string indented = std::string(2 * static_cast<std::size_t>(p.depth), ' ') + p.name;
        std::printf("   %8d %8d  %-36s %10.1f %10.1f %10.1f %10.1f\n", p.pid, p.parent, indented.c_str(),
            p.pssMegabytes, p.pssAnonMegabytes, p.pssFileMegabytes, p.rssMegabytes);
    }
    const auto& own = tree.processes.front();
    std::printf("   %8s %8s  %-36s %10.1f %10s %10s %10.1f\n", "", "", "helpers (all but this process)",
        tree.pss() - own.pssMegabytes, "", "", tree.rss() - own.rssMegabytes);
    std::printf("   %8s %8s  %-36s %10.1f %10s %10s %10.1f   (%zu processes)\n", "", "", "total", tree.pss(), "", "",
        tree.rss(), tree.processes.size());
    std::printf("   this process's malloc heap in use: %.1f MB\n", tree.heapInUseMegabytes);
}

// The application -----------------------------------------------------------------

// Lets Qt deliver what is queued for about `millis` of wall time (the
// engine's processes answer in their own time).
void settle(int millis)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < millis) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
}

bool waitWall(const std::function<bool()>& done, int timeoutMillis)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMillis) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// The first application's windows, as the desktop makes them: the web view
// pane (the registry's default), no link previews.
struct Desk
{
    explicit Desk(SimDevice& device)
        : profile(*device.app, *device.controller->urlResolver())
        , registry(*device.controller, profile, {})
    {
    }
    ZLTranscriptProfile profile;
    ZLChatWindowRegistry registry;
};

// The number of messages in the page of a window (all its transcripts),
// -1 when the page does not answer.
int messagesInPage(ZLChatWindow& window)
{
    auto* view = qobject_cast<ZLTranscriptView*>(window.pane().widget());
    if (!view || !view->page()) {
        return -1;
    }
    // Shared: a late answer must not write into a returned frame.
    auto count = std::make_shared<int>(-2);
    view->page()->runJavaScript(QStringLiteral("document.querySelectorAll('.message').length"),
        [count](const QVariant& value) { *count = value.toInt(); });
    waitWall([&] { return *count != -2; }, 30'000);
    return *count < 0 ? -1 : *count;
}

} // namespace

int main(int argc, char** argv)
{
    prepareOffscreenWebEngine();
    QApplication application(argc, argv);
    const int tabCount = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    const int messagesPerChat = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50;

    THSimulator sim(1);
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    if (!a.start() || !b.start() || !a.db().setMyProfile("Ada", "Lovelace", "")
        || !b.db().setMyProfile("Grace", "Hopper", "")) {
        std::fprintf(stderr, "the applications did not start\n");
        return 1;
    }
    if (!bothOnline(sim, a, b) || !makeFriends(sim, a, b)
        || !sim.runUntil(
            [&] {
                auto bAtA = a.friendOf(b);
                return bAtA && bAtA->status() != ZLPresence::Offline && !bAtA->displayName().empty();
            },
            60'000)) {
        std::fprintf(stderr, "the applications did not become friends\n");
        return 1;
    }
    auto desk = std::make_unique<Desk>(a);
    settle(1000);
    const TreeMemory baseline = measureTree();

    // The chats: the first as the roster opens it, the others new chats
    // with the same friend (each call makes one). The friend's side admits
    // only so many new chats from one device a minute, so they are opened
    // in batches a minute apart, as a user would over time.
    auto& registry = desk->registry;
    std::vector<ZLChatWindowTab*> tabs;
    std::vector<std::string> chats;
    auto sessionAtB
        = [&](const std::string& full) { return b.controller->chatController()->sessionWithFullIdentifier(full); };
    auto chatUp = [&](std::size_t i) {
        auto atB = sessionAtB(chats[i]);
        auto host = atB ? atB->participantWithDeviceHashname(a.deviceHashname) : nullptr;
        auto atA = tabs[i]->session();
        return atB && !atB->locked() && host && host->hasOpenChannel() && atA && !atA->locked();
    };
    const ZLChatRateLimiter::Limits admitted;
    for (int i = 0; i < tabCount; ++i) {
        ZLChatWindowTab* tab = nullptr;
        if (i == 0) {
            tab = registry.chatWithFriend(QString::fromStdString(b.profileHashname));
        } else {
            auto session = a.controller->chatController()->chatWithFriends({ a.friendOf(b) });
            tab = session ? registry.tabForChat(session->fullChatIdentifier()) : nullptr;
            if (tab) {
                registry.showTab(*tab);
            }
        }
        if (!tab || !tab->session()) {
            std::fprintf(stderr, "chat %d did not open\n", i);
            return 1;
        }
        tabs.push_back(tab);
        chats.push_back(tab->session()->fullChatIdentifier());
        const bool batchDone = tabs.size() % admitted.perDevice == 0 || i + 1 == tabCount;
        if (!batchDone) {
            continue;
        }
        if (!runWithEvents(
                sim,
                [&] {
                    for (std::size_t k = 0; k < tabs.size(); ++k) {
                        if (!chatUp(k)) {
                            return false;
                        }
                    }
                    return true;
                },
                60'000)) {
            std::fprintf(stderr, "chat %d did not come up on both sides\n", i);
            return 1;
        }
        if (i + 1 < tabCount) {
            sim.runFor(admitted.windowMillis + 1000);
            QCoreApplication::processEvents();
        }
    }

    // Half the tabs into a second window: the first moved makes it.
    ZLChatWindow* first = tabs.front()->window();
    ZLChatWindow* second = nullptr;
    for (int i = tabCount / 2; i < tabCount; ++i) {
        second = registry.moveTab(*tabs[static_cast<std::size_t>(i)], second);
    }
    for (auto* window : { first, second }) {
        window->resize(900, 700);
    }
    const auto windows = registry.windows();
    runWithEvents(
        sim, [] { return false; }, 1'000);
    settle(2000);
    const TreeMemory opened = measureTree();

    // Short messages, both ways, in every chat.
    QElapsedTimer sending;
    sending.start();
    for (int n = 0; n < messagesPerChat; ++n) {
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            const std::string text = "Message " + std::to_string(n) + " in chat " + std::to_string(i)
                + ": shall we meet at the harbour after lunch?";
            if (n % 2 == 0) {
                tabs[i]->session()->sendMessage(text);
            } else if (auto atB = sessionAtB(chats[i])) {
                atB->sendMessage(text);
            }
        }
        runWithEvents(
            sim, [] { return false; }, 200);
    }
    const bool delivered = runWithEvents(
        sim,
        [&] {
            for (auto* tab : tabs) {
                if (tab->session()->messages().size() < static_cast<std::size_t>(messagesPerChat)) {
                    return false;
                }
            }
            return true;
        },
        300'000);
    const double deliveredSeconds = static_cast<double>(sending.elapsed()) / 1000;
    // The pages draw what the windows sent them.
    const int expectedPerWindow = messagesPerChat * tabCount / 2;
    std::vector<int> inPages;
    waitWall(
        [&] {
            inPages.clear();
            for (auto* window : { first, second }) {
                inPages.push_back(messagesInPage(*window));
            }
            return std::all_of(inPages.begin(), inPages.end(), [&](int n) { return n >= expectedPerWindow; });
        },
        120'000);
    const double drawnSeconds = static_cast<double>(sending.elapsed()) / 1000;
    settle(3000);
    const TreeMemory loaded = measureTree();

    std::printf("chat windows: the memory of the process tree (this process and every descendant)\n");
    std::printf("   %d chat tabs in %zu windows (%d + %d), %d messages a chat, half sent, half received (%s)\n",
        tabCount, windows.size(), first->tabCount(), second->tabCount(), messagesPerChat,
        delivered ? "all delivered" : "NOT all delivered");
    std::printf("   wall time (not a figure of this benchmark): %.1f s to send and deliver them all, %.1f s until "
                "the pages held them\n",
        deliveredSeconds, drawnSeconds);
    std::printf("   messages in the pages:");
    for (int n : inPages) {
        std::printf(" %d", n);
    }
    std::printf(" (of %d a window)\n\n", expectedPerWindow);
    printTree("baseline: both applications up, no chat window", baseline);
    std::printf("\n");
    printTree("tabs open, no messages yet", opened);
    std::printf("\n");
    printTree("tabs open with their messages", loaded);
    const double pss = loaded.pss();
    const double added = pss - baseline.pss();
    const double ownAdded = loaded.processes.front().pssMegabytes - baseline.processes.front().pssMegabytes;
    std::printf("\nsummary (Pss; RSS counts shared pages again in every process)\n");
    std::printf("   total        %8.1f MB   (RSS %.1f MB)\n", pss, loaded.rss());
    std::printf("   baseline     %8.1f MB   (RSS %.1f MB)\n", baseline.pss(), baseline.rss());
    std::printf(
        "   added        %8.1f MB   (this process %.1f MB, helpers %.1f MB)\n", added, ownAdded, added - ownAdded);
    std::printf("   per tab      %8.1f MB\n", added / tabCount);
    std::printf("   goal %.0f MB: ratio %.2f (%s)\n", kGoalMegabytes, pss / kGoalMegabytes,
        pss < kGoalMegabytes ? "met" : "MISSED");
#if ZOLAN_HAS_ADDRESS_SANITIZER
    std::printf("   (sanitizer build: this process is inflated, by its quarantine above all; read the goal\n"
                "   against a release build, or run with "
                "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0)\n");
#endif
    desk.reset();
    return 0;
}
