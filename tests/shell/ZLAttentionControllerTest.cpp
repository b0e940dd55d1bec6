// The badge count and the user notifications for friend requests and
// unread messages, with fake launcher and notifier.

#include "shell/ZLAttentionController.h"

#include "THNodeContext.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLLauncherBadge.h"
#include "shell/ZLUserNotifier.h"
#include "sim/THSimulator.h"

#include <gtest/gtest.h>

namespace {

// Keeps the last values set and counts the calls, so a test can tell a badge set to 0 from one
// that was not touched.
class FakeBadge : public ZLLauncherBadge
{
public:
    void setCount(std::size_t c, bool u) override
    {
        count = c;
        urgent = u;
        ++calls;
    }
    std::size_t count = 0;
    bool urgent = false;
    int calls = 0;
};

// Records what the controller asks for. closeAll does not empty the list, so posted is the history
// of the test and not what would still be on screen.
class FakeNotifier : public ZLUserNotifier
{
public:
    void post(const ZLUserNotification& n) override { posted.push_back(n); }
    void closeAll() override { ++closed; }
    // Kept so that a test can call it in place of the user clicking a notification.
    void setActivationHandler(ActivationHandler h) override { activate = std::move(h); }
    std::vector<ZLUserNotification> posted;
    int closed = 0;
    ActivationHandler activate;
};

// The controller with everything it depends on under the test's control. It reads counts, settings
// and names through callbacks, so a test changes pending, unread or settings directly and then
// triggers an update. The callbacks capture this, so an Attention must not be copied or moved.
struct Attention
{
    Attention()
        : sim(1)
        , node(sim.makeNode("device", 0x0a000002))
        , app(*node)
        , attention(app,
              { [this] { return pending; }, [this] { return unread; },
                  [this](const std::string& key, const std::string& fallback) {
                      // A key that is not stored yields the fallback the controller passed in,
                      // which is how the tests reach its defaults.
                      auto found = settings.find(key);
                      return found == settings.end() ? fallback : found->second;
                  },
                  [](const std::string& profile) { return "name of " + profile; } },
              &badge, &notifier)
    {
    }

    void friendRequest(const std::string& profile)
    {
        // Raised before the post, because the controller counts again while it handles the
        // notification. The tests check the result right after this call, without running the
        // simulator.
        ++pending;
        app.notificationCenter().post(std::string(ZLFriendsController::kFriendRequestNotification), this, "ZLFriend",
            { { "profileHashname", profile } });
    }

    THSimulator sim;
    std::unique_ptr<THNodeContext> node;
    ZLAppContext app;
    std::size_t pending = 0;
    std::size_t unread = 0;
    std::map<std::string, std::string> settings;
    FakeBadge badge;
    FakeNotifier notifier;
    // Declared last so that it is built after the members its callbacks and pointers use, and
    // destroyed before them.
    ZLAttentionController attention;
};

TEST(AttentionController, BadgeCountsRequestsAndUnreadAndUrgencyFollowsTheSetting)
{
    struct Row
    {
        // Null leaves the setting unstored, so that row checks the default.
        const char* bounce;
        bool urgent;
    };
    for (Row row : { Row { nullptr, false }, Row { "NO", false }, Row { "YES", true } }) {
        Attention a;
        if (row.bounce) {
            a.settings["bounceContinuously"] = row.bounce;
        }
        a.friendRequest("p1");
        // Changing the field alone tells the controller nothing; the messageUnread call makes it
        // count. One request and two unread give 3, although only one message is announced, so the
        // badge follows the callbacks and not the number of calls.
        a.unread = 2;
        a.attention.messageUnread("chat1", "p2", "hello");
        EXPECT_EQ(a.badge.count, 3u);
        EXPECT_EQ(a.badge.urgent, row.urgent);
        EXPECT_EQ(a.notifier.closed, 0);
    }
}

TEST(AttentionController, NotificationsForRequestsAndMessages)
{
    Attention a;
    a.friendRequest("p1");
    a.unread = 1;
    a.attention.messageUnread("chat1", "p2", "a <b>bold</b> & plain text");
    ASSERT_EQ(a.notifier.posted.size(), 2u);
    EXPECT_EQ(a.notifier.posted[0].title, "Friend Request");
    EXPECT_EQ(a.notifier.posted[0].body, "name of p1 would like to be your friend.");
    // The key tells the activation handler later whether to open the pending requests or a chat.
    EXPECT_EQ(a.notifier.posted[0].userInfo, (std::map<std::string, std::string> { { "friendRequest", "p1" } }));
    EXPECT_EQ(a.notifier.posted[1].title, "Message from name of p2");
    // The body stays plain text: escaping is the notification server's side.
    EXPECT_EQ(a.notifier.posted[1].body, "a <b>bold</b> & plain text");
    EXPECT_EQ(a.notifier.posted[1].userInfo, (std::map<std::string, std::string> { { "chatIdentifier", "chat1" } }));
}

TEST(AttentionController, NothingPostedOrClosedWhenNotificationsAreOff)
{
    Attention a;
    // Turns off closing as well as posting. The badge is still kept up to date.
    a.settings["useNotificationCenter"] = "NO";
    a.friendRequest("p1");
    // With notifications on, this drop to zero would close them.
    a.pending = 0;
    a.attention.updateDockBadge();
    EXPECT_TRUE(a.notifier.posted.empty());
    EXPECT_EQ(a.notifier.closed, 0);
    EXPECT_EQ(a.badge.count, 0u);
}

TEST(AttentionController, NotificationsCloseWhenTheCountReachesZero)
{
    Attention a;
    a.friendRequest("p1");
    a.unread = 1;
    a.attention.messageUnread("chat1", "p2", "hi");
    a.unread = 0;
    // The request is still pending, so the count is 1 and the notifications must stay.
    a.attention.updateDockBadge();
    EXPECT_EQ(a.notifier.closed, 0);
    // The request answered: the directory posts "friendshipUpdate".
    a.pending = 0;
    // Posted instead of calling updateDockBadge, which shows that the controller observes this
    // notification by itself.
    a.app.notificationCenter().post(std::string(ZLFriendsController::kFriendshipUpdateNotification), &a, "ZLFriend");
    EXPECT_EQ(a.badge.count, 0u);
    EXPECT_EQ(a.notifier.closed, 1);
}

TEST(AttentionController, ActivationOpensWhatTheNotificationIsAbout)
{
    struct Row
    {
        // When both keys are present the chat wins: the row with "c2" and "p1" opens c2 and no
        // requests.
        std::map<std::string, std::string> userInfo;
        std::string chatOpened;
        int pendingOpened;
    };
    const Row rows[] = {
        { { { "chatIdentifier", "c1" } }, "c1", 0 },
        { { { "friendRequest", "p1" } }, "", 1 },
        { { { "chatIdentifier", "c2" }, { "friendRequest", "p1" } }, "c2", 0 },
        { {}, "", 0 },
    };
    for (const auto& row : rows) {
        Attention a;
        std::string chatOpened;
        int pendingOpened = 0;
        a.attention.setOpenChat([&](const std::string& chat) { chatOpened = chat; });
        a.attention.setOpenPendingRequests([&] { ++pendingOpened; });
        // The controller has registered its handler by now; calling an empty std::function would
        // throw.
        ASSERT_TRUE(a.notifier.activate);
        a.notifier.activate({ "t", "b", row.userInfo });
        EXPECT_EQ(chatOpened, row.chatOpened);
        EXPECT_EQ(pendingOpened, row.pendingOpened);
    }
}

TEST(AttentionController, MalformedFriendRequestChangesNothing)
{
    Attention a;
    // The hashname is a number where a string is expected. Zero badge calls also shows that
    // building the controller does not touch the badge.
    a.app.notificationCenter().post(
        std::string(ZLFriendsController::kFriendRequestNotification), &a, "ZLFriend", { { "profileHashname", 42 } });
    EXPECT_TRUE(a.notifier.posted.empty());
    EXPECT_EQ(a.badge.calls, 0);
}

} // namespace
