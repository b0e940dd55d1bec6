/*
 * Sends attachments between two simulated devices and checks what the receiver saves, reports and
 * leaves on disk. FetchScene connects the devices in one chat and hangs a recorder on b's session;
 * the recorder passes each arriving message to the fetcher, whose callbacks append to the saved,
 * failed and progress lists. The tests advance simulated time until those lists show an outcome,
 * then usually run on for a while so that a late or repeated report would still be counted. Each
 * test body runs once per simulator seed.
 */
#include "ZLChatSimSupport.h"
#include "chat/ZLChatAttachmentFetcher.h"

#include <algorithm>
#include <fstream>
#include <random>

using namespace ZLChatTest;

namespace {

class ZLChatAttachmentFetcherSim : public THSimSeedTest
{
};

// A tab that also hands every message to a fetcher, as the registry does.
class FetchingRecorder : public Recorder
{
public:
    // The order matters: the message is recorded first, then the hook runs, and only then does the
    // fetcher see the message. A test can therefore change the network after the message has
    // arrived but before a request for its attachment goes out.
    void sessionMessage(ZLChatSession& session, const ZLChatMessage& message) override
    {
        Recorder::sessionMessage(session, message);
        if (beforeFetch) {
            beforeFetch();
        }
        if (fetcher) {
            fetcher->messageArrived(session, message);
        }
    }
    // Not owned. FetchScene sets it once its members exist and clears it on destruction; while it
    // is null, messages are only recorded.
    ZLChatAttachmentFetcher* fetcher = nullptr;
    std::function<void()> beforeFetch;
};

// One report from the fetcher, used for both results: a saved attachment has an empty reason, a
// failed one an empty file path.
struct Outcome
{
    std::string messageID;
    std::string name;
    std::filesystem::path file;
    std::string reason;
};

// A file of `size` bytes that is not a picture, written in pieces.
std::filesystem::path writeLargeFile(
    const std::filesystem::path& folder, const std::string& name, std::size_t size, std::uint32_t seed)
{
    std::filesystem::create_directories(folder);
    auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    // Seeded, so the same seed writes the same bytes again and a failing run can be repeated.
    std::mt19937 random(seed);
    std::vector<char> block(64 * 1024);
    for (std::size_t written = 0; written < size; written += block.size()) {
        for (auto& byte : block) {
            byte = static_cast<char>(random());
        }
        // Random data could by chance begin like a picture, for example with PNG's 0x89. Fixing
        // the first byte of the first block rules that out for any seed; later blocks stay fully
        // random.
        block[0] = written == 0 ? 'Z' : block[0];
        // The last block is cut to what is left: a size of 100 KiB is written as 64 KiB and then
        // 36 KiB. The subtraction cannot wrap, because the loop only runs while written is below
        // size.
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
    }
    return path;
}

// Compares block by block, so a file of many megabytes is never held in memory whole. Files of
// different length differ in gcount at the first short read, which ends the comparison with false.
bool sameFiles(const std::filesystem::path& left, const std::filesystem::path& right)
{
    std::ifstream a(left, std::ios::binary);
    std::ifstream b(right, std::ios::binary);
    std::vector<char> x(64 * 1024);
    std::vector<char> y(64 * 1024);
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        // Only the first gcount bytes are compared, since after a short read the rest of each
        // buffer still holds the previous block. The counts are checked first, so both buffers are
        // known to hold that many fresh bytes.
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) {
            return false;
        }
    }
    // Equal files run out in the same round. For 20 MiB that is 320 full reads and one more that
    // gets 0 bytes and puts both streams in the failed state.
    return !a && !b;
}

THBytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return THBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two devices in a one-to-one chat hosted by a; b fetches what a attaches.
struct FetchScene
{
    // Returns with the chat joined and unlocked on both sides, or with a recorded failure. A
    // constructor cannot use ASSERT macros, so joined may be left null and each test has to check
    // it before going on.
    explicit FetchScene(THSimulator& simulator)
        : sim(simulator)
        , a(sim, "F1", 0)
        , b(sim, "F2", 1)
        , fetcher(
              b.registry,
              [this](ZLChatSession&, const ZLChatMessage& m, const std::string& name, const std::filesystem::path& f) {
                  saved.push_back({ m.messageID, name, f, {} });
              },
              [this](ZLChatSession&, const ZLChatMessage& m, const std::string& name, const std::string& reason) {
                  failed.push_back({ m.messageID, name, {}, reason });
              },
              [this](ZLChatSession&, const ZLChatMessage&, const std::string& name, std::size_t bytes,
                  std::optional<std::size_t> total) {
                  progress.push_back({ name, bytes, total });
              })
    {
        // The folders are set before the devices meet and before the chat is created, so no
        // session starts without a place for its attachments.
        a.registry.folder = folderA.path;
        b.registry.folder = folderB.path;
        recorder->fetcher = &fetcher;
        meshUp(sim, { &a, &b });
        hosted = a.registry.hosted({ b.hashname() });
        EXPECT_TRUE(sim.runUntil(
            [&] {
                auto s = b.registry.find(hosted->fullChatIdentifier());
                return s && !s->locked() && !hosted->locked();
            },
            10'000));
        joined = b.registry.find(hosted->fullChatIdentifier());
        if (joined) {
            // Attached only after joining, so the fetcher sees just the messages a test sends from
            // here on.
            joined->setDelegate(recorder);
        }
    }
    // Runs before the members are destroyed. A session that still holds the recorder can then
    // deliver a message without reaching a fetcher that is already gone.
    ~FetchScene() { recorder->fetcher = nullptr; }

    std::filesystem::path folderOfB() const { return folderB.path / hosted->chatIdentifier(); }

    THSimulator& sim;
    TempDirForChat folderA;
    TempDirForChat folderB;
    ChatDevice a;
    ChatDevice b;
    std::vector<Outcome> saved;
    std::vector<Outcome> failed;
    struct Progress
    {
        std::string name;
        std::size_t bytes;
        std::optional<std::size_t> total;
    };
    std::vector<Progress> progress;
    // Declared after b and the three lists because its constructor takes b's registry and its
    // callbacks write to the lists. Members are destroyed in reverse order, so the fetcher goes
    // first; keep it below them.
    ZLChatAttachmentFetcher fetcher;
    std::shared_ptr<FetchingRecorder> recorder = std::make_shared<FetchingRecorder>();
    std::shared_ptr<ZLChatSession> hosted;
    std::shared_ptr<ZLChatSession> joined;
};

// The eight-byte PNG signature and three more bytes. It is not a picture that could be decoded;
// the tests only compare bytes.
const THBytes kPng { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3 };

} // namespace

TEST_P(ZLChatAttachmentFetcherSim, SameNamedPicturesArriveAsDistinctFilesWithTheirBytes)
{
    THSimulator sim(seed());
    FetchScene scene(sim);
    ASSERT_TRUE(scene.joined);

    // b already holds a file called a.png in the chat's folder (its own
    // attachment): what arrives must not replace it.
    auto ownID = scene.joined->sendMessage("mine", { { "a.png", { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 7 } } });
    ASSERT_TRUE(ownID);
    ASSERT_EQ(scene.joined->attachments(), std::vector<std::string> { "a.png" });
    THBytes own = readFile(scene.folderOfB() / "a.png");

    // Differs from kPng by one extra byte, so the check notices if the two attachments named a.png
    // swap or share their content.
    THBytes second = kPng;
    second.push_back(9);
    THBytes text { 'n', 'o', 't', 'e', 's' };
    auto id = scene.hosted->sendMessage(
        "pics", { { "a.png", kPng }, { "a.png", second }, { "notes.txt", text }, { "my pic.png", second } });
    ASSERT_TRUE(id);
    // Pictures come by themselves; the other file when asked for.
    ASSERT_TRUE(sim.runUntil([&] { return scene.saved.size() == 3; }, 30'000)) << scene.failed.size() << " failed";
    // Three pictures are in; the extra five seconds give an unrequested fetch of notes.txt time to
    // show up as a fourth file.
    sim.runFor(5'000);
    ASSERT_EQ(scene.saved.size(), 3u);
    EXPECT_TRUE(std::none_of(scene.saved.begin(), scene.saved.end(), [](auto& o) { return o.name == "notes.txt"; }));
    // An empty result means the fetch was accepted. A refusal returns its reason as text, and a
    // failure after acceptance comes through the callback instead.
    EXPECT_EQ(scene.fetcher.fetch(*scene.joined, *id, "notes.txt"), std::nullopt);
    ASSERT_TRUE(sim.runUntil([&] { return scene.saved.size() == 4; }, 30'000)) << scene.failed.size() << " failed";
    EXPECT_TRUE(scene.failed.empty()) << scene.failed[0].reason;

    // The keys are the names the message carries, not the names on b's disk. The second a.png is
    // listed as a-2.png, while the first must be stored under some other name because b already
    // has its own a.png.
    std::map<std::string, THBytes> expected { { "a.png", kPng }, { "a-2.png", second }, { "notes.txt", text },
        { "my pic.png", second } };
    std::set<std::filesystem::path> files;
    for (const auto& outcome : scene.saved) {
        EXPECT_EQ(outcome.messageID, *id);
        ASSERT_TRUE(expected.count(outcome.name)) << outcome.name;
        EXPECT_EQ(outcome.file.parent_path(), scene.folderOfB()) << outcome.file;
        EXPECT_EQ(readFile(outcome.file), expected[outcome.name]) << outcome.name;
        files.insert(outcome.file);
    }
    EXPECT_EQ(files.size(), 4u) << "each attachment has a file of its own";
    EXPECT_EQ(files.count(scene.folderOfB() / "a.png"), 0u);
    EXPECT_EQ(readFile(scene.folderOfB() / "a.png"), own) << "b's own a.png is untouched";
    // What b fetched is not something b serves.
    EXPECT_EQ(scene.joined->attachments(), std::vector<std::string> { "a.png" });
    EXPECT_EQ(scene.fetcher.runningCount(), 0u);
    EXPECT_TRUE(scene.b.events.errorTexts().empty()) << scene.b.events.errorTexts();
}

TEST_P(ZLChatAttachmentFetcherSim, FailedFetchIsReportedOnceAndNotRetried)
{
    THSimulator sim(seed());
    FetchScene scene(sim);
    ASSERT_TRUE(scene.joined);

    // The sender loses the file before b asks for it: a answers 404.
    auto id = scene.hosted->sendMessage("gone", { { "gone.png", kPng }, { "kept.png", kPng } });
    ASSERT_TRUE(id);
    // Removed before the simulation runs again, so b's request can only come after the file is
    // gone. kept.png stays, which shows that one failed fetch does not stop the other.
    std::filesystem::remove(scene.folderA.path / scene.hosted->chatIdentifier() / "gone.png");
    ASSERT_TRUE(sim.runUntil([&] { return scene.saved.size() + scene.failed.size() == 2; }, 30'000));
    // Two further time-outs leave room for a retry, which would add a second entry to failed.
    sim.runFor(2 * ZLTHTPRequest::kTimeoutMillis);

    ASSERT_EQ(scene.failed.size(), 1u);
    EXPECT_EQ(scene.failed[0].name, "gone.png");
    EXPECT_EQ(scene.failed[0].messageID, *id);
    EXPECT_NE(scene.failed[0].reason.find("404"), std::string::npos) << scene.failed[0].reason;
    ASSERT_EQ(scene.saved.size(), 1u);
    EXPECT_EQ(scene.saved[0].name, "kept.png");
    EXPECT_FALSE(std::filesystem::exists(scene.folderOfB() / "gone.png"));
    EXPECT_EQ(scene.fetcher.runningCount() + scene.fetcher.waitingCount(), 0u);
}

TEST_P(ZLChatAttachmentFetcherSim, SilentSenderEndsInOneReportAfterTheTimeOut)
{
    THSimulator sim(seed());
    FetchScene scene(sim);
    ASSERT_TRUE(scene.joined);

    // Once the message is in, nothing from a reaches b any more: the fetch
    // gets no answer and ends with the request's time-out.
    THSimLinkConditions silent;
    silent.loss = 1.0;
    // The recorder calls this once the message has arrived, so the message itself gets through and
    // only what follows is lost. The lambda refers to locals of this test and must not outlive it.
    scene.recorder->beforeFetch = [&] { sim.network().setLinkConditions(chatAddress(0), chatAddress(1), silent); };
    auto id = scene.hosted->sendMessage("late", { { "late.png", kPng } });
    ASSERT_TRUE(id);
    ASSERT_TRUE(
        sim.runUntil([&] { return !scene.failed.empty() || !scene.saved.empty(); }, 3 * ZLTHTPRequest::kTimeoutMillis));
    // Keeps running well past the time-out, so that a second report of the same fetch, or a late
    // save, would be seen by the checks below.
    sim.runFor(3 * ZLTHTPRequest::kTimeoutMillis);
    EXPECT_TRUE(scene.saved.empty());
    ASSERT_EQ(scene.failed.size(), 1u);
    EXPECT_EQ(scene.failed[0].reason, "no answer from the sender");
    EXPECT_EQ(scene.fetcher.runningCount() + scene.fetcher.waitingCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(scene.folderOfB() / "late.png"));
}

TEST_P(ZLChatAttachmentFetcherSim, LargeFileArrivesIdenticalOnDemandWithBoundedMemoryAndProgress)
{
    THSimulator sim(seed());
    FetchScene scene(sim);
    ASSERT_TRUE(scene.joined);

    constexpr std::size_t kSize = 20 * 1024 * 1024;
    // The original lives outside both chat folders, and the attachment names it by path instead of
    // carrying its bytes.
    TempDirForChat source;
    auto original = writeLargeFile(source.path, "movie.bin", kSize, static_cast<std::uint32_t>(seed()));
    ZLChatMessage::Attachment attachment;
    attachment.name = "movie.bin";
    attachment.file = original;
    auto id = scene.hosted->sendMessage("film", { attachment });
    ASSERT_TRUE(id);
    ASSERT_TRUE(sim.runUntil([&] { return scene.joined->messageWithID(*id) != nullptr; }, 10'000));
    sim.runFor(2'000);
    EXPECT_TRUE(scene.saved.empty()) << "a file that is not a picture waits to be asked for";
    EXPECT_EQ(scene.fetcher.fetch(*scene.joined, *id, "movie.bin"), std::nullopt);
    // Asking again while the first request is still open is refused, so one attachment cannot be
    // written by two transfers at once.
    EXPECT_EQ(scene.fetcher.fetch(*scene.joined, *id, "movie.bin"), "that attachment is being fetched already");

    // b never holds the body: nothing of it is charged to a's reassembly
    // budget on b, at any step of the transfer.
    auto& budget = scene.b.registry.thtpServer().reassemblyBudget();
    std::size_t peakBudget = 0;
    // The condition also takes the measurements: each time it is evaluated it reads what is
    // charged to a, so the peak covers the whole transfer and not just its end.
    ASSERT_TRUE(sim.runUntil(
        [&] {
            peakBudget = std::max(peakBudget, budget.heldBy(scene.a.hashname()));
            return !scene.saved.empty() || !scene.failed.empty();
        },
        600'000));
    ASSERT_EQ(scene.saved.size(), 1u) << scene.failed[0].reason;
    EXPECT_TRUE(sameFiles(scene.saved[0].file, original));
    EXPECT_EQ(std::filesystem::file_size(scene.saved[0].file), kSize);
    EXPECT_EQ(peakBudget, 0u);
    // The JSON part or one chunk at a time.
    EXPECT_LE(scene.fetcher.peakHeldBytes(), 64u * 1024);
    // A peak of zero would mean that nothing was measured, which would make the upper bound above
    // pass without proving anything.
    EXPECT_GT(scene.fetcher.peakHeldBytes(), 0u);

    // Progress: steps of at least 256 KiB, rising, with the announced size,
    // the last one the whole file.
    ASSERT_FALSE(scene.progress.empty());
    // With 256 KiB steps, 20 MiB makes 80 steps, so 40 to 81 reports are accepted. A report may
    // cover more than one step's worth of bytes, which lowers the count, and the end of the file
    // may add one.
    EXPECT_GE(scene.progress.size(), kSize / ZLChatAttachmentFetcher::kProgressStepBytes / 2);
    EXPECT_LE(scene.progress.size(), kSize / ZLChatAttachmentFetcher::kProgressStepBytes + 1);
    for (std::size_t i = 0; i < scene.progress.size(); ++i) {
        EXPECT_EQ(scene.progress[i].total, kSize);
        if (i > 0) {
            // Only the last step may be shorter. With 100 KiB left, the minimum becomes 100 KiB,
            // so that report has to reach the end of the file.
            EXPECT_GE(scene.progress[i].bytes - scene.progress[i - 1].bytes,
                std::min<std::size_t>(
                    ZLChatAttachmentFetcher::kProgressStepBytes, kSize - scene.progress[i - 1].bytes));
        }
    }
    EXPECT_EQ(scene.progress.back().bytes, kSize);
    // No part file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(scene.folderOfB())) {
        // A name starting with a dot in the chat's folder counts as a leftover part file; the
        // finished movie.bin does not start with one.
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
}

TEST_P(ZLChatAttachmentFetcherSim, FetchesPastTheSizeLimitStopAndLeaveNothing)
{
    // The sender's size, or a body that grows past it while the announced
    // size is within it (the limit changed after the answer started).
    struct Case
    {
        const char* what;
        std::size_t limitAtStart;
        std::size_t limitDuring;
    };
    // The file is 2 MiB. The first case refuses it by its announced size against 512 KiB. The
    // second starts under a 4 MiB limit that drops to 600 KiB after the first progress report, so
    // the transfer has to be stopped by the bytes that have arrived.
    const Case cases[] = {
        { "announced size over the limit", 512 * 1024, 512 * 1024 },
        { "body passes the limit while arriving", 4 * 1024 * 1024, 600 * 1024 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        THSimulator sim(seed());
        FetchScene scene(sim);
        ASSERT_TRUE(scene.joined);
        TempDirForChat source;
        auto original = writeLargeFile(source.path, "big.bin", 2 * 1024 * 1024, 7);
        ZLChatMessage::Attachment attachment;
        attachment.name = "big.bin";
        attachment.file = original;
        auto id = scene.hosted->sendMessage("big", { attachment });
        ASSERT_TRUE(id);
        ASSERT_TRUE(sim.runUntil([&] { return scene.joined->messageWithID(*id) != nullptr; }, 10'000));
        scene.b.registry.maxAttachment = c.limitAtStart;
        // The fetch is accepted even when the file is too large; the limit shows up later as a
        // failure report.
        ASSERT_EQ(scene.fetcher.fetch(*scene.joined, *id, "big.bin"), std::nullopt);
        // Either event will do: in the second case a progress report proves that the body has
        // started, while the first case may fail without any progress.
        ASSERT_TRUE(sim.runUntil([&] { return !scene.progress.empty() || !scene.failed.empty(); }, 60'000));
        scene.b.registry.maxAttachment = c.limitDuring;
        ASSERT_TRUE(sim.runUntil([&] { return !scene.saved.empty() || !scene.failed.empty(); }, 120'000));
        sim.runFor(2 * ZLTHTPRequest::kTimeoutMillis);
        EXPECT_TRUE(scene.saved.empty());
        ASSERT_EQ(scene.failed.size(), 1u);
        EXPECT_NE(scene.failed[0].reason.find("larger than"), std::string::npos) << scene.failed[0].reason;
        std::error_code error;
        // The folder may not exist at all if nothing was ever written; if it does, it has to be
        // empty.
        EXPECT_TRUE(!std::filesystem::exists(scene.folderOfB()) || std::filesystem::is_empty(scene.folderOfB(), error));
        EXPECT_EQ(scene.fetcher.runningCount(), 0u);
        // Stopped well short of the whole file, and no further than the
        // limit in force.
        for (const auto& step : scene.progress) {
            // In the second case reports at 256 and 512 KiB are within 600 KiB, but one at 768 KiB
            // would fail here.
            EXPECT_LE(step.bytes, c.limitDuring);
        }
    }
}

TEST_P(ZLChatAttachmentFetcherSim, OnDemandFetchesOnlyWhatTheMessageAttaches)
{
    THSimulator sim(seed());
    FetchScene scene(sim);
    ASSERT_TRUE(scene.joined);
    auto mine = scene.joined->sendMessage("mine", { { "own.txt", { 'o' } } });
    auto id = scene.hosted->sendMessage("doc", { { "doc.txt", { 'd' } } });
    ASSERT_TRUE(id && mine);
    ASSERT_TRUE(sim.runUntil([&] { return scene.joined->messageWithID(*id) != nullptr; }, 10'000));
    struct Case
    {
        std::string messageID;
        std::string name;
        const char* reason;
    };
    // The second message name tries a path: it is compared as it stands and matches nothing,
    // rather than being shortened to doc.txt. The last case is a message b sent itself, whose file
    // never has to be fetched.
    const Case cases[] = {
        { "ffffffff,1", "doc.txt", "no such message in the chat" },
        { *id, "other.txt", "the message has no attachment of that name" },
        { *id, "../doc.txt", "the message has no attachment of that name" },
        { *mine, "own.txt", "an own message: its attachments are here already" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scene.fetcher.fetch(*scene.joined, c.messageID, c.name), std::string(c.reason)) << c.name;
    }
    // A refused request must not leave an entry behind; the valid request that follows shows that
    // the refusals did not block the message's real attachment.
    EXPECT_EQ(scene.fetcher.runningCount() + scene.fetcher.waitingCount(), 0u);
    EXPECT_EQ(scene.fetcher.fetch(*scene.joined, *id, "doc.txt"), std::nullopt);
    ASSERT_TRUE(sim.runUntil([&] { return !scene.saved.empty(); }, 30'000));
    EXPECT_EQ(readFile(scene.saved[0].file), THBytes { 'd' });
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatAttachmentFetcherSim, ::testing::ValuesIn(simSeeds()), simSeedName);
