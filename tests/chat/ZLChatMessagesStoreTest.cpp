#include "chat/ZLChatMessagesStore.h"

#include "app/ZLStorageTestSupport.h"
#include "storage/ZLDatabase.h"
#include "storage/ZLMessagesSchema.h"

#include <gtest/gtest.h>

using namespace ZLTest;
using Seen = ZLChatMessagesStore::Seen;

namespace {

const std::string kChat = "0a1b2c3d@" + std::string(64, 'a');
const std::string kDeviceB(64, 'b');
const std::string kDeviceC(64, 'c');
const std::string kPassphrase = "correct horse battery staple";

// A keyed, migrated messages.db in a temporary folder, reopened at will.
class MessagesFile
{
public:
    std::unique_ptr<ZLDatabase> open()
    {
        std::string error;
        auto db = ZLDatabase::open(temp.path() / "messages.db", error);
        EXPECT_TRUE(db) << error;
        if (db) {
            EXPECT_TRUE(db->key(kPassphrase));
            EXPECT_TRUE(ZLMessagesSchema::migrate(*db).ok) << db->lastErrorMessage();
        }
        return db;
    }
    fs::path path() const { return temp.path() / "messages.db"; }
    TempDir temp;
};

ZLChatMessagesStore::Session sampleSession()
{
    ZLChatMessagesStore::Session session;
    session.fullChatIdentifier = kChat;
    session.hostHashname = std::string(64, 'a');
    session.roster = { { "*", "block" }, { std::string(64, 'a'), "1a2b3c4d,1000" }, { kDeviceB, "invited" } };
    session.joinID = "1a2b3c4d,1000";
    session.joinedAt = 1765700000;
    session.secret = std::string(32, 'e');
    session.sequence = 997;
    session.lastMessageID = "99887766,998";
    session.stateJSON = R"({"locked":false})";
    return session;
}

} // namespace

TEST(ZLChatMessagesStore, SessionsOutboxAndSeenIdsSurviveReopening)
{
    MessagesFile file;
    THBytes packet { 0x00, 0x02, '{', '}', 's', 'e', 'c', 'r', 'e', 't', ' ', 'p', 'l', 'a', 'n' };
    {
        auto db = file.open();
        ZLChatMessagesStore store(db.get());
        ASSERT_TRUE(store.saveSession(sampleSession(), 10));
        ASSERT_TRUE(store.queue(kChat, "1a2b3c4d,1000", { kDeviceB, kDeviceC }, packet, 11));
        ASSERT_TRUE(store.queue(kChat, "5e6f7a8b,999", { kDeviceB }, packet, 12));
        ASSERT_TRUE(store.acknowledge(kChat, "1a2b3c4d,1000", kDeviceC));
        EXPECT_EQ(store.markSeen(kChat, "01020304,1000", kDeviceB), Seen::New);
    }
    auto db = file.open();
    ZLChatMessagesStore store(db.get());
    auto loaded = store.session(kChat);
    ASSERT_TRUE(loaded);
    auto expected = sampleSession();
    EXPECT_EQ(loaded->hostHashname, expected.hostHashname);
    EXPECT_EQ(loaded->roster, expected.roster);
    EXPECT_EQ(loaded->joinID, expected.joinID);
    EXPECT_EQ(loaded->joinedAt, expected.joinedAt);
    EXPECT_EQ(loaded->secret, expected.secret);
    EXPECT_EQ(loaded->sequence, expected.sequence);
    EXPECT_EQ(loaded->lastMessageID, expected.lastMessageID);
    EXPECT_EQ(loaded->stateJSON, expected.stateJSON);
    ASSERT_EQ(store.sessions().size(), 1u);

    auto forB = store.pending(kChat, kDeviceB);
    ASSERT_EQ(forB.size(), 2u);
    EXPECT_EQ(forB[0].messageID, "1a2b3c4d,1000");
    EXPECT_EQ(forB[1].messageID, "5e6f7a8b,999");
    EXPECT_EQ(forB[0].packet, packet);
    EXPECT_TRUE(store.pending(kChat, kDeviceC).empty());
    EXPECT_EQ(store.pending(kChat).size(), 2u);

    // The id stays its sender's.
    EXPECT_EQ(store.markSeen(kChat, "01020304,1000", kDeviceB), Seen::Repeat);
    EXPECT_EQ(store.markSeen(kChat, "01020304,1000", kDeviceC), Seen::OtherSender);
    EXPECT_EQ(store.markSeen("ffffffff@" + std::string(64, 'a'), "01020304,1000", kDeviceC), Seen::New);

    ASSERT_TRUE(store.removeSession(kChat));
    EXPECT_FALSE(store.session(kChat));
    EXPECT_TRUE(store.pending(kChat).empty());
    EXPECT_EQ(store.markSeen(kChat, "01020304,1000", kDeviceC), Seen::New);
    db.reset();

    // The file is encrypted: neither the secret nor the message is readable.
    auto content = readFile(file.path());
    EXPECT_EQ(content.find("secret plan"), std::string::npos);
    EXPECT_EQ(content.find(std::string(32, 'e')), std::string::npos);
    EXPECT_EQ(content.find("SQLite format"), std::string::npos);
}

TEST(ZLChatMessagesStore, WithoutADatabaseNothingIsKeptAndNothingBreaks)
{
    ZLChatMessagesStore store(nullptr);
    EXPECT_FALSE(store.saveSession(sampleSession(), 1));
    EXPECT_FALSE(store.session(kChat));
    EXPECT_FALSE(store.queue(kChat, "1a2b3c4d,1000", { kDeviceB }, THBytes { 1 }, 1));
    EXPECT_TRUE(store.pending(kChat).empty());
    EXPECT_EQ(store.markSeen(kChat, "1a2b3c4d,1000", kDeviceB), Seen::Failed);
}
