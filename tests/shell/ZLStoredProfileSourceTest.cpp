// What the device publishes about its user follows the stored profile at
// once, and names the profile key and the device.

#include "friends/ZLStoredProfileSource.h"

#include "THBase64.h"
#include "THHex.h"
#include "app/ZLStorageTestSupport.h"
#include "crypto/SHA256.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"

#include <gtest/gtest.h>

using namespace ZLTest;

namespace {

// An 8 x 8 RGB picture.
const char* kSmallPng
    = "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAbElEQVR4nA3JQQEAMAgDMZSgBCV9nwiUVEmVoGjLN1VFF1O"
      "o2MJFiiuqmm6mUbONmzTXP4YeZtCwg4cMNz9EixESKywiTj+WXmbRsouXLLc/TJsxMmtsYs4/QocJChscEi4/jj7m0LGHjxx3P"
      "Pr/TYGUibLgAAAAAElFTkSuQmCC";

} // namespace

TEST(ZLStoredProfileSource, FollowsTheStoredProfile)
{
    App app;
    TempDir temp;
    MemorySecretStore secrets;
    FixtureKeyGenerator keys;
    ScriptedPrompt prompt;
    ZLKeychainController keychain(app.app, secrets, keys);
    ZLDatabaseController::Options options;
    options.dataBase = temp.path();
    options.account.loginName = "tester";
    // The first profile is made from this name: "Ada" and "Lovelace" become first and last name,
    // and "Ada" also serves as nickname.
    options.account.fullName = "Ada Lovelace";
    ZLDatabaseController db(app.app, keychain, keys, prompt, options);
    // The identity and profile read below depend on this having succeeded, so the test stops if it
    // did not.
    ASSERT_EQ(db.initDatabases(), ZLDatabaseController::InitStatus::Ready);
    auto device = db.deviceIdentity();
    ASSERT_TRUE(device);
    // Created once and kept through the changes below, so new values can only appear if it reads
    // the stored profile on each call.
    ZLStoredProfileSource source(db, keychain);

    auto shared = source.sharedProfile();
    EXPECT_EQ(shared["profile"],
        (nlohmann::json { { "firstname", "Ada" }, { "lastname", "Lovelace" }, { "nickname", "Ada" } }));
    EXPECT_EQ(shared["devices"], nlohmann::json::array({ device->hashname }));
    EXPECT_EQ(shared["modified"], db.me().lastModified);
    // The key published is the one the profile hashname is made from.
    THBytes key = source.profilePublicKey();
    // The hash of the key as the single 2a part must give the profile's hashname.
    EXPECT_EQ(THIdentity::hashnameForParts({ { "2a", hexString(SHA256::hash(key)) } }), db.profileHashname());
    EXPECT_TRUE(source.thumbnail().empty());

    // Moves the wall clock by 90 s so the edit gets a different stamp from the first profile. The
    // stamp is in seconds, hence the division by 1000 below.
    app.node.clock->wall += 90'000;
    ASSERT_TRUE(db.setMyProfile("Augusta", "King", "countess"));
    auto png = base64Decode(kSmallPng);
    ASSERT_TRUE(png);
    ASSERT_TRUE(db.setMyThumbnail(THByteView(*png)));
    shared = source.sharedProfile();
    EXPECT_EQ(shared["profile"],
        (nlohmann::json { { "firstname", "Augusta" }, { "lastname", "King" }, { "nickname", "countess" } }));
    EXPECT_EQ(shared["modified"], app.node.clock->wall / 1000);
    THBytes thumbnail = source.thumbnail();
    // Guards the read of bytes 1 to 3. A PNG file opens with an 8-byte signature whose letters
    // follow one non-text byte.
    ASSERT_GT(thumbnail.size(), 8u);
    EXPECT_EQ(std::string(thumbnail.begin() + 1, thumbnail.begin() + 4), "PNG");

    // What was served is what a restart reads back.
    ZLDatabaseController again(app.app, keychain, keys, prompt, options);
    // A second controller on the same folder has to load everything from storage. The clock has
    // not moved since the edit, so the same stamp is expected.
    ASSERT_EQ(again.initDatabases(), ZLDatabaseController::InitStatus::Ready);
    EXPECT_EQ(again.me().nickname, "countess");
    EXPECT_EQ(again.me().lastModified, app.node.clock->wall / 1000);
    EXPECT_EQ(again.me().thumbnail, thumbnail);
}
