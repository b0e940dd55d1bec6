#include "ZLChatSimSupport.h"
#include "chat/ZLChatAttachmentFetcher.h"

#include <fstream>

using namespace ZLChatTest;

namespace {

class ZLChatAttachmentFetcherSim : public THSimSeedTest
{
};

// A tab that also hands every message to a fetcher, as the registry does.
class FetchingRecorder : public Recorder
{
public:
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
    ZLChatAttachmentFetcher* fetcher = nullptr;
    std::function<void()> beforeFetch;
};

struct Outcome
{
    std::string messageID;
    std::string name;
    std::filesystem::path file;
    std::string reason;
};

THBytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return THBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Two devices in a one-to-one chat hosted by a; b fetches what a attaches.
struct FetchScene
{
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
              })
    {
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
            joined->setDelegate(recorder);
        }
    }
    ~FetchScene() { recorder->fetcher = nullptr; }

    std::filesystem::path folderOfB() const { return folderB.path / hosted->chatIdentifier(); }

    THSimulator& sim;
    TempDirForChat folderA;
    TempDirForChat folderB;
    ChatDevice a;
    ChatDevice b;
    std::vector<Outcome> saved;
    std::vector<Outcome> failed;
    ZLChatAttachmentFetcher fetcher;
    std::shared_ptr<FetchingRecorder> recorder = std::make_shared<FetchingRecorder>();
    std::shared_ptr<ZLChatSession> hosted;
    std::shared_ptr<ZLChatSession> joined;
};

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

    THBytes second = kPng;
    second.push_back(9);
    THBytes text { 'n', 'o', 't', 'e', 's' };
    auto id = scene.hosted->sendMessage(
        "pics", { { "a.png", kPng }, { "a.png", second }, { "notes.txt", text }, { "my pic.png", second } });
    ASSERT_TRUE(id);
    ASSERT_TRUE(sim.runUntil([&] { return scene.saved.size() == 4; }, 30'000)) << scene.failed.size() << " failed";
    EXPECT_TRUE(scene.failed.empty()) << scene.failed[0].reason;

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
    std::filesystem::remove(scene.folderA.path / scene.hosted->chatIdentifier() / "gone.png");
    ASSERT_TRUE(sim.runUntil([&] { return scene.saved.size() + scene.failed.size() == 2; }, 30'000));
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
    scene.recorder->beforeFetch = [&] { sim.network().setLinkConditions(chatAddress(0), chatAddress(1), silent); };
    auto id = scene.hosted->sendMessage("late", { { "late.png", kPng } });
    ASSERT_TRUE(id);
    ASSERT_TRUE(
        sim.runUntil([&] { return !scene.failed.empty() || !scene.saved.empty(); }, 3 * ZLTHTPRequest::kTimeoutMillis));
    sim.runFor(3 * ZLTHTPRequest::kTimeoutMillis);
    EXPECT_TRUE(scene.saved.empty());
    ASSERT_EQ(scene.failed.size(), 1u);
    EXPECT_EQ(scene.failed[0].reason, "no answer from the sender");
    EXPECT_EQ(scene.fetcher.runningCount() + scene.fetcher.waitingCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(scene.folderOfB() / "late.png"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatAttachmentFetcherSim, ::testing::ValuesIn(simSeeds()), simSeedName);
