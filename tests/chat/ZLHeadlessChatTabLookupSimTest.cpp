/*
 * Checks that a page lookup started from a headless chat tab dies with its chat. Two simulated
 * devices are meshed, one hosts a chat, and the tab takes over a resolver whose HTTP fetch is held
 * by a fake fetcher. The chat is then kept, left or its tab closed, and the page is answered
 * afterwards, so a lookup that outlived its chat would show up as a call to the delegate.
 */
#include "../preview/ZLFakeHTTPFetcher.h"
#include "ZLChatSimSupport.h"
#include "chat/ZLHTTPMetaResolver.h"
#include "chat/ZLHTTPMetaResolverDelegate.h"
#include "chat/ZLHeadlessChatTab.h"
#include "chat/ZLLinkProviderTable.h"

using namespace ZLChatTest;

namespace {

class ZLHeadlessChatTabLookupSim : public THSimSeedTest
{
};

// Both outcomes go into the same list, so an empty list means that neither success nor failure was
// reported.
struct Answers : ZLHTTPMetaResolverDelegate
{
    void metaDataResolved(ZLHTTPMetaResolver&, const std::string& json) override { heard.push_back(json); }
    void metaDataFailed(ZLHTTPMetaResolver&, const std::string& reason) override { heard.push_back(reason); }
    std::vector<std::string> heard;
};

constexpr const char* kPage = "<html><head><meta property=\"og:title\" content=\"A title\"></head></html>";

} // namespace

TEST_P(ZLHeadlessChatTabLookupSim, PendingLookupsAnswerNothingOnceTheirChatIsLeftOrClosed)
{
    enum class End
    {
        StaysOpen,
        Left,
        TabClosed,
    };
    struct Case
    {
        const char* what;
        End end;
        bool answered;
    };
    const Case cases[] = {
        { "chat stays open: the lookup answers", End::StaysOpen, true },
        { "user leaves the chat", End::Left, false },
        { "the tab is closed", End::TabClosed, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        THSimulator sim(seed());
        ChatDevice a(sim, "F1", 0);
        ChatDevice b(sim, "F2", 1);
        meshUp(sim, { &a, &b });
        auto hosted = a.registry.hosted({ b.hashname() });
        ASSERT_TRUE(hosted);

        std::vector<ZLChatSessionDelegate*> observers;
        auto tab = std::make_shared<ZLHeadlessChatTab>(observers);
        tab->attachChatSession(hosted);

        ZLFakeHTTPFetcher fetcher;
        auto table = ZLLinkProviderTable::fromJSON(R"({"providers":[]})");
        ASSERT_TRUE(table);
        Answers answers;
        ZLHTTPMetaResolver::Services services { fetcher, *table, a.app.notificationCenter(), nullptr, {} };
        // The tab owns the resolver from here on, and the reference is good only while the tab
        // keeps the lookup. It is therefore used for the set-up and not after the chat has ended.
        auto& resolver = tab->adoptLookup(std::make_unique<ZLHTTPMetaResolver>(std::move(services)));
        resolver.setDelegate(&answers);
        ASSERT_TRUE(resolver.requestMetaDataForURL("https://example.com/page", "m1", "YES"));
        ASSERT_EQ(fetcher.fetches.size(), 1u);
        EXPECT_EQ(tab->lookupCount(), 1u);

        if (c.end == End::Left) {
            hosted->leave();
            // Checked before the simulation runs on: leaving must drop the lookup at once, not at
            // some later tick.
            EXPECT_EQ(tab->lookupCount(), 0u);
        } else if (c.end == End::TabClosed) {
            tab.reset();
        }
        sim.runFor(1'000);
        // The page comes back after the chat is gone.
        fetcher.answerBody(0, kPage);
        sim.runFor(1'000);
        EXPECT_EQ(!answers.heard.empty(), c.answered);
        // A dropped lookup must also cancel its fetch, so the token is counted once among the
        // cancelled ones; an answered fetch was never cancelled.
        EXPECT_EQ(fetcher.cancelled.count(fetcher.fetches[0].token), c.answered ? 0u : 1u);
        // The pointer is null in the closed case. Otherwise the session is detached here, while
        // the fetcher, the table and the delegate still exist; they are declared after the tab and
        // so are destroyed before it.
        if (tab) {
            tab->attachChatSession(nullptr);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLHeadlessChatTabLookupSim, ::testing::ValuesIn(simSeeds()), simSeedName);
