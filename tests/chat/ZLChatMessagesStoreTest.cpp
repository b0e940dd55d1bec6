/*
 * Checks that chat state written to an encrypted database comes back unchanged after the file is
 * closed and opened again. One test writes sessions, undelivered messages and seen ids, reopens
 * the file with the same passphrase and compares them; it then goes through replacing, ordering
 * and removing, and ends by searching the raw file for plain text. The other runs the store with
 * no database at all.
 */
#include "chat/ZLChatMessagesStore.h"

#include "app/ZLStorageTestSupport.h"
#include "storage/ZLDatabase.h"
#include "storage/ZLMessagesSchema.h"

#include <gtest/gtest.h>

using namespace ZLTest;

namespace {

const std::string kChat = "0a1b2c3d@" + std::string(64, 'a');
const std::string kOtherChat = "ffffffff@" + std::string(64, 'a');
const std::string kDeviceB(64, 'b');
const std::string kDeviceC(64, 'c');
const std::string kPassphrase = "correct horse battery staple";

// A keyed, migrated messages.db in a temporary folder, reopened at will.
class MessagesFile
{
public:
    // The key comes before the migration, because an encrypted file cannot be read or changed
    // without it. Each call uses the same passphrase and the same path, so a second call opens
    // what the first one wrote.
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
    // Owns the folder, so a MessagesFile has to be declared before the databases opened from it;
    // they are then closed before the folder is removed.
    TempDir temp;
};

// Gives the fields recognisable values so that a lost or swapped column shows. The two members
// differ on purpose: one is verified and has a profile, the other has an empty profile, a join id
// that is just "invited" and verified set to false.
ZLChatStore::SessionRecord sampleSession()
{
    ZLChatStore::SessionRecord record;
    record.fullChatIdentifier = kChat;
    record.hostHashname = std::string(64, 'a');
    record.isOpen = true;
    record.joinID = "1a2b3c4d,1000";
    record.joinedAt = 1765700000;
    record.secret = std::string(32, 'e');
    record.sequence = 997;
    record.lastMessageID = "99887766,998";
    record.currentMessageID = "55443322,997";
    record.members = { { kDeviceB, std::string(64, '1'), "0badf00d,1000", true }, { kDeviceC, "", "invited", false } };
    record.attachments = { "a.png", "a-1.png" };
    record.locked = true;
    return record;
}

// Shortens each entry to device letter and message id, such as "b:1a2b3c4d,1000". One letter is
// enough because the test devices are a single letter repeated.
std::vector<std::string> ids(const std::vector<ZLChatStore::Undelivered>& kept)
{
    std::vector<std::string> found;
    for (const auto& message : kept) {
        found.push_back(message.deviceHashname.substr(0, 1) + ":" + message.messageID);
    }
    return found;
}

} // namespace

TEST(ZLChatMessagesStore, SessionsKeptMessagesAndSeenIdsSurviveReopening)
{
    MessagesFile file;
    // The store's clock reads this variable by reference, so the test sets the time of each save
    // by assigning to it.
    std::int64_t now = 10;
    {
        // The inner scope destroys the store and then the database, so the checks below read what
        // reached the file and not what was still in memory.
        auto db = file.open();
        ZLChatMessagesStore store(db.get(), [&now] { return now; });
        store.saveSession(sampleSession());
        store.addUndelivered(kChat, { kDeviceB, "1a2b3c4d,1000", "", 100, "the secret plan", "<div>the</div>" });
        store.addUndelivered(kChat, { kDeviceC, "1a2b3c4d,1000", "", 100, "the secret plan", "<div>the</div>" });
        store.addUndelivered(kChat, { kDeviceB, "5e6f7a8b,999", "1a2b3c4d,1000", 101, "second", "" });
        // The same message was kept once per device. Removing it for C must leave B's entry, which
        // the reopened store shows below.
        store.removeUndelivered(kChat, kDeviceC, "1a2b3c4d,1000");
        store.addSeen(kChat, { kDeviceB, "01020304,1000" });
        // A later claim of the same id by another device does not take it over.
        store.addSeen(kChat, { kDeviceC, "01020304,1000" });
    }
    auto db = file.open();
    ZLChatMessagesStore store(db.get(), [&now] { return now; });
    auto sessions = store.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const auto& loaded = sessions[0];
    auto expected = sampleSession();
    EXPECT_EQ(loaded.fullChatIdentifier, expected.fullChatIdentifier);
    EXPECT_EQ(loaded.hostHashname, expected.hostHashname);
    EXPECT_EQ(loaded.isOpen, expected.isOpen);
    EXPECT_EQ(loaded.joinID, expected.joinID);
    EXPECT_EQ(loaded.joinedAt, expected.joinedAt);
    EXPECT_EQ(loaded.secret, expected.secret);
    EXPECT_EQ(loaded.sequence, expected.sequence);
    EXPECT_EQ(loaded.lastMessageID, expected.lastMessageID);
    EXPECT_EQ(loaded.currentMessageID, expected.currentMessageID);
    EXPECT_EQ(loaded.attachments, expected.attachments);
    EXPECT_EQ(loaded.locked, expected.locked);
    ASSERT_EQ(loaded.members.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(loaded.members[i].deviceHashname, expected.members[i].deviceHashname);
        EXPECT_EQ(loaded.members[i].profileHashname, expected.members[i].profileHashname);
        EXPECT_EQ(loaded.members[i].joinID, expected.members[i].joinID);
        EXPECT_EQ(loaded.members[i].verified, expected.members[i].verified);
    }

    auto kept = store.undelivered(kChat);
    EXPECT_EQ(ids(kept), (std::vector<std::string> { "b:1a2b3c4d,1000", "b:5e6f7a8b,999" }));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].text, "the secret plan");
    EXPECT_EQ(kept[0].html, "<div>the</div>");
    EXPECT_EQ(kept[0].afterID, "");
    EXPECT_EQ(kept[0].at, 100u);
    EXPECT_EQ(kept[1].afterID, "1a2b3c4d,1000");
    EXPECT_TRUE(store.undelivered(kOtherChat).empty());

    auto seen = store.seen(kChat);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].deviceHashname, kDeviceB);

    // Saving again replaces; sessions come back least recently saved first.
    now = 20;
    // kChat was first saved at 10, the other chat is saved at 20, and kChat again at 30. The other
    // chat therefore comes first; if the second save did not renew the time, the order would be
    // reversed.
    auto other = sampleSession();
    other.fullChatIdentifier = kOtherChat;
    store.saveSession(other);
    now = 30;
    expected.sequence = 996;
    store.saveSession(expected);
    sessions = store.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[0].fullChatIdentifier, kOtherChat);
    EXPECT_EQ(sessions[1].sequence, 996);

    // Removing a session takes its undelivered messages and seen ids with it, while the other
    // chat's session stays.
    store.removeSession(kChat);
    EXPECT_EQ(store.sessions().size(), 1u);
    EXPECT_TRUE(store.undelivered(kChat).empty());
    EXPECT_TRUE(store.seen(kChat).empty());
    // Closes the file before its bytes are read. The store still has the pointer to this database,
    // so it must not be used after this line.
    db.reset();

    // The file is encrypted: neither the message nor the chain secret shows.
    auto content = readFile(file.path());
    EXPECT_EQ(content.find("secret plan"), std::string::npos);
    // The other chat's session is still stored with this same secret, so there is something here
    // for the search to find if it were written in the clear.
    EXPECT_EQ(content.find(std::string(32, 'e')), std::string::npos);
    // An unencrypted SQLite file begins with this text, so its absence shows that the header is
    // encrypted too.
    EXPECT_EQ(content.find("SQLite format"), std::string::npos);
}

// With a null database and an empty clock, saving does nothing and each query returns an empty
// list, so callers need no check of their own.
TEST(ZLChatMessagesStore, WithoutADatabaseNothingIsKeptAndNothingBreaks)
{
    ZLChatMessagesStore store(nullptr, nullptr);
    store.saveSession(sampleSession());
    store.addUndelivered(kChat, { kDeviceB, "1a2b3c4d,1000", "", 1, "t", "" });
    EXPECT_TRUE(store.sessions().empty());
    EXPECT_TRUE(store.undelivered(kChat).empty());
    EXPECT_TRUE(store.seen(kChat).empty());
}
