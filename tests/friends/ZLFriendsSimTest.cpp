// Friends on the simulator: devices with their own data folders and
// keychains become friends through a seed, see each other's presence and
// profile, and keep out what nobody proved.

#include "ZLFriendsSimSupport.h"
#include "friends/ZLStoredProfileSource.h"
#include "protocol/ZLTHTPRequest.h"
#include "shell/ZLController.h"
#include "storage/ZLThumbnail.h"

using namespace ZLFriendsTest;
using State = ZLFriend::State;

namespace {

// One address for each device, as links are cut by address. C serves the extra device of a
// scenario (a reinstalled, a hostile or a linked one) and D a third person.
const std::uint32_t kAddressA = thSimIPv4("10.0.9.11");
const std::uint32_t kAddressB = thSimIPv4("10.0.9.12");
const std::uint32_t kAddressC = thSimIPv4("10.0.9.13");
const std::uint32_t kAddressD = thSimIPv4("10.0.9.14");

// A 64x64 picture of noise: its PNG is far over one chunk.
THBytes noisePicture(THSimulator& sim)
{
    const int side = 64;
    // 64 pixels of 3 bytes give 192, a multiple of 4, so the rows need no padding. The whole file
    // is 54 + 192 * 64 = 12342 bytes, where 54 is the 14-byte file header and the 40-byte info
    // header.
    const std::uint32_t rowBytes = side * 3;
    const std::uint32_t size = 54 + rowBytes * side;
    THBytes bmp(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first, as BMP wants it: the size 12342 is 0x3036 and is stored as 36 30
            // 00 00.
            bmp[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, side);
    put32(22, side);
    bmp[26] = 1;
    bmp[28] = 24;
    for (std::size_t i = 54; i < size; ++i) {
        // Noise hardly compresses, which keeps the PNG large. It is drawn from the simulator's
        // generator, so a seed repeats the same picture, and a second call in one scenario gives
        // another one.
        bmp[i] = static_cast<std::uint8_t>(sim.random().below(256));
    }
    return bmp;
}

// Each scenario runs once for each value of simSeeds() and hands it to its simulator through
// seed().
class ZLFriendsSim : public THSimSeedTest
{
};

} // namespace

// A request accepted by the other side makes both friends, reaches the
// requested user as a request event, and is still so after both restart.
TEST_P(ZLFriendsSim, RequestAcceptedAndKeptAcrossRestart)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    // Held by pointer so that it can be dropped before b stops; its destructor still needs b's
    // notification center.
    auto requests
        = std::make_unique<Heard>(b.app->notificationCenter(), ZLFriendsController::kFriendRequestNotification);
    // The windows follow these: a request between people who just met is
    // announced on both sides.
    auto pendingAtB
        = std::make_unique<Heard>(b.app->notificationCenter(), ZLFriendsController::kFriendshipUpdateNotification);
    auto rosterAtA
        = std::make_unique<Heard>(a.app->notificationCenter(), ZLFriendsController::kRosterUpdatedNotification);

    auto found = a.lookup(b);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->profileHashname(), b.profileHashname);
    // 64 hex digits and the 15 spaces between 16 groups of four.
    EXPECT_EQ(found->fingerprint().size(), 64u + 15u);
    found->requestFriendship();
    // No simulated time passes between the request and this check, so a's own roster has to be
    // announced within the call.
    EXPECT_FALSE(rosterAtA->notes.empty());
    rosterAtA.reset();
    ASSERT_TRUE(sim.runUntil([&] { return !requests->notes.empty(); }, 20'000));
    auto aAtB = b.friendOf(a);
    ASSERT_TRUE(aAtB);
    EXPECT_EQ(aAtB->state(), State::RequestedByFriend);
    // Matched by the record's address, so an update about some other friend would not satisfy it.
    EXPECT_TRUE(std::any_of(pendingAtB->notes.begin(), pendingAtB->notes.end(),
        [&](const ZLNotification& note) { return note.object == aAtB.get(); }));
    pendingAtB.reset();
    EXPECT_EQ(b.friends().pendingFriends().size(), 1u);
    aAtB->acceptFriendshipRequest();
    ASSERT_TRUE(sim.runUntil([&] { return a.friendOf(b)->state() == State::Friends; }, 20'000));
    ASSERT_TRUE(sim.runUntil(
        [&] { return a.friendOf(b)->status() == ZLPresence::Online && b.friendOf(a)->status() == ZLPresence::Online; },
        20'000));
    // Records belong to their directory: none is held past its end.
    found.reset();
    aAtB.reset();
    requests.reset();

    a.stop();
    b.stop();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // The simulator has not run since the two starts, so these records and their states can only
    // come from what each device stored.
    ASSERT_TRUE(a.friendOf(b));
    ASSERT_TRUE(b.friendOf(a));
    EXPECT_EQ(a.friendOf(b)->state(), State::Friends);
    EXPECT_EQ(b.friendOf(a)->state(), State::Friends);
    EXPECT_EQ(a.friends().allFriends().size(), 1u);
    // Longer than the first wait, because both devices have to get online and find each other
    // again.
    EXPECT_TRUE(sim.runUntil(
        [&] { return a.friendOf(b)->status() == ZLPresence::Online && b.friendOf(a)->status() == ZLPresence::Online; },
        60'000));
}

// How friendship moves between two devices, whatever else they send.
TEST_P(ZLFriendsSim, FriendshipMovesOnlyAsAsked)
{
    struct Case
    {
        const char* name;
        std::function<void(THSimulator&, SimDevice&, SimDevice&)> act;
        State expectedA;
        State expectedB;
    };
    // Sends a bare action through the record's broadcast and so bypasses the methods that would
    // check or change the sender's own state. The sender must already have a record of the
    // receiver.
    auto sendRaw = [](SimDevice& from, SimDevice& to, const char* action) {
        ZLPacket packet;
        packet.json() = { { "action", action } };
        from.friendOf(to)->broadcastPacket(packet);
    };
    const Case cases[] = {
        { "crossed requests make friends without asking",
            [](THSimulator& sim, SimDevice& a, SimDevice& b) {
                // No time passes before b starts its lookup, but the lookup runs the simulator, so
                // a's request may reach b before b asks. The outcome has to be the same either
                // way.
                a.friendOf(b)->requestFriendship();
                b.lookup(a)->requestFriendship();
                sim.runFor(10'000);
            },
            State::Friends, State::Friends },
        { "auto-accept answers a request at once",
            [](THSimulator& sim, SimDevice& a, SimDevice& b) {
                // Set before the request leaves, and b makes no accepting call, so b's Friends
                // state comes from the setting.
                b.db().setConfigValue("YES", "autoAcceptFriends");
                a.friendOf(b)->requestFriendship();
                sim.runFor(10'000);
            },
            State::Friends, State::Friends },
        { "an acceptance nobody asked for is ignored",
            [&](THSimulator& sim, SimDevice& a, SimDevice& b) {
                // Gives b the record of a that sendRaw needs.
                b.lookup(a);
                sendRaw(b, a, "friend-request-accepted");
                sim.runFor(10'000);
            },
            State::ProfileReceived, State::ProfileReceived },
        { "a declined request, asked again at once, is not asked again today",
            [](THSimulator& sim, SimDevice& a, SimDevice& b) {
                a.friendOf(b)->requestFriendship();
                sim.runUntil(
                    [&] { return b.friendOf(a) && b.friendOf(a)->state() == State::RequestedByFriend; }, 20'000);
                b.friendOf(a)->declineFriendshipRequest();
                // a has to have heard the refusal before it asks again; otherwise the refusal
                // could arrive after the second request and decide a's state.
                sim.runUntil([&] { return a.friendOf(b)->state() == State::Rejected; }, 20'000);
                a.friendOf(b)->requestFriendship();
                sim.runFor(10'000);
            },
            State::Requested, State::Declined },
        { "a declined request is asked again the next day",
            [](THSimulator& sim, SimDevice& a, SimDevice& b) {
                a.friendOf(b)->requestFriendship();
                sim.runUntil(
                    [&] { return b.friendOf(a) && b.friendOf(a)->state() == State::RequestedByFriend; }, 20'000);
                b.friendOf(a)->declineFriendshipRequest();
                // One second past the limit. The simulated clock makes the long wait cheap.
                sim.runFor(ZLFriend::kRequestAgainSeconds * 1000 + 1000);
                a.friendOf(b)->requestFriendship();
                sim.runFor(10'000);
            },
            State::Requested, State::RequestedByFriend },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new simulator and new devices, so no friendship, setting or clock
        // carries over from the row before.
        THSimulator sim(seed());
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        SimDevice a(sim, "a", kAddressA, "T", "A");
        SimDevice b(sim, "b", kAddressB, "E", "B");
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        ASSERT_TRUE(bothOnline(sim, a, b));
        // Gives a its record of b, which the rows use without a null check. b has none of a until
        // a request or its own lookup makes one.
        ASSERT_TRUE(a.lookup(b));
        c.act(sim, a, b);
        ASSERT_TRUE(a.friendOf(b));
        ASSERT_TRUE(b.friendOf(a));
        EXPECT_EQ(a.friendOf(b)->state(), c.expectedA);
        EXPECT_EQ(b.friendOf(a)->state(), c.expectedB);
        // Nothing a stranger did is stored.
        if (c.expectedA < State::Requested) {
            // The condition relies on the order of State's values. Rows that expect Requested skip
            // these checks, while the row with the unasked acceptance, at ProfileReceived, gets
            // them.
            EXPECT_FALSE(a.friendOf(b)->isStored());
            EXPECT_TRUE(a.friends().allFriends().empty());
        }
    }
}

// The user's presence reaches a friend; one chosen before the switch is
// online is applied when it is.
TEST_P(ZLFriendsSim, PresenceReachesTheFriend)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    for (auto presence :
        { ZLPresence::Away, ZLPresence::Idle, ZLPresence::Unavailable, ZLPresence::Online, ZLPresence::Offline }) {
        SCOPED_TRACE(ZLPresenceText::text(presence));
        // Each presence differs from the one before it, so the wait cannot be met by what b
        // already shows. Offline comes last because the channel check below needs it.
        a.controller->updateStatus(presence);
        EXPECT_TRUE(sim.runUntil([&] { return b.friendOf(a)->status() == presence; }, 10'000));
    }
    // Offline closed the device channels.
    sim.runFor(2'000);
    for (const auto& device : a.friendOf(b)->devices()) {
        EXPECT_FALSE(device->online());
    }

    // Chosen while starting, before the switch is online: kept, then sent.
    a.stop();
    ASSERT_TRUE(a.start(ZLPresence::Away));
    // The simulator has not run since the start, so the choice is remembered but not yet in force.
    EXPECT_EQ(a.controller->currentStatus(), ZLPresence::Offline);
    ASSERT_TRUE(sim.runUntil([&] { return a.online(); }, 30'000));
    EXPECT_EQ(a.controller->currentStatus(), ZLPresence::Away);
    EXPECT_TRUE(sim.runUntil([&] { return b.friendOf(a)->status() == ZLPresence::Away; }, 60'000));
}

// Names and a picture over one chunk are fetched, and fetched again when
// the friend changes them.
TEST_P(ZLFriendsSim, ProfileAndPictureFetchedAndRefetched)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(b.db().setMyProfile("ada", "lovelace", "ada"));
    THBytes picture = noisePicture(sim);
    ASSERT_TRUE(b.db().setMyThumbnail(THByteView(picture)));
    // Guards the scenario itself: a picture that shrank to a small size would no longer need more
    // than one chunk.
    ASSERT_GT(b.db().me().thumbnail.size(), 1000u);
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    auto bAtA = a.friendOf(b);
    ASSERT_TRUE(sim.runUntil([&] { return !bAtA->thumbnail().empty() && !bAtA->profilePublicKey().empty(); }, 20'000));
    EXPECT_EQ(bAtA->displayName(), "Ada Lovelace");
    // Compared with b's stored thumbnail turned into PNG, not with the bitmap that was set,
    // because PNG is the form a holds.
    EXPECT_EQ(bAtA->thumbnail(), ZLThumbnail::pngFromImageData(b.db().me().thumbnail).value());
    EXPECT_EQ(bAtA->profilePublicKey(), fixturePair("E").publicKeyDer);

    sim.runFor(1'000);
    ASSERT_TRUE(b.db().setMyProfile("grace", "hopper", "amazing grace"));
    THBytes second = noisePicture(sim);
    ASSERT_TRUE(b.db().setMyThumbnail(THByteView(second)));
    // Called once after both writes, so a single announcement covers the names and the picture.
    b.friends().myProfileUpdated();
    EXPECT_TRUE(sim.runUntil([&] { return bAtA->displayName() == "Grace Hopper"; }, 20'000));
    // Waited for apart from the names, since the picture may arrive later. The same record is used
    // throughout, so the new profile has to be taken into it in place.
    EXPECT_TRUE(sim.runUntil(
        [&] { return bAtA->thumbnail() == ZLThumbnail::pngFromImageData(b.db().me().thumbnail).value(); }, 20'000));

    // Kept across a restart, with the alias and the groups the user gave.
    bAtA->setAlias("the admiral");
    {
        Heard regrouped(a.app->notificationCenter(), ZLFriendsController::kRosterUpdatedNotification);
        // Nothing is left of these names once blanks are dropped, so the call is refused, the
        // default group stays and no change is announced.
        EXPECT_FALSE(bAtA->setGroups({ " ", "" }));
        EXPECT_EQ(bAtA->groups(), std::vector<std::string> { "Friends" });
        EXPECT_TRUE(regrouped.notes.empty());
        // Names are trimmed, blanks dropped and repeats merged with the order kept: four entries
        // become "Navy" and "Compilers", announced once.
        EXPECT_TRUE(bAtA->setGroups({ " Navy ", "", "Navy", "Compilers" }));
        EXPECT_EQ(regrouped.notes.size(), 1u);
    }
    // The record belongs to a's directory, so it is let go before a stops.
    bAtA.reset();
    a.stop();
    ASSERT_TRUE(a.start());
    EXPECT_EQ(a.friendOf(b)->displayName(), "the admiral");
    EXPECT_EQ(a.friendOf(b)->groups(), (std::vector<std::string> { "Navy", "Compilers" }));
    // The profile's own text is kept as sent, in lower case; capitals belong to the display name,
    // which the alias now replaces.
    EXPECT_EQ(a.friendOf(b)->profileText("lastname"), "hopper");
    EXPECT_FALSE(a.friendOf(b)->thumbnail().empty());
}

// A friend who reinstalled (new device, same profile, a peer that signs
// nothing) is reported and joins only when the user accepts the device.
TEST_P(ZLFriendsSim, ReinstalledFriendTakenBackOnlyWhenAccepted)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    // With b's real device gone, what a hears for this profile comes from the new one.
    b.stop();

    auto claims = std::make_unique<Heard>(a.app->notificationCenter(), ZLFriendsController::kFriendDeviceNotification);
    // Fixture "F1" gives it a device key that a has not met, and the profile it claims is b's.
    PlainPeer reinstalled(sim, seedNode, "F1", kAddressC, b.profileHashname);
    const std::string newDevice = reinstalled.node.local->hashname();
    auto toA = reinstalled.node.context->identities().identityFromHashname(a.deviceHashname);
    // The result is not needed: the lookup is there to make the peer open a channel to a, which is
    // how its claim gets there.
    reinstalled.directory->lookupDevice(toA, [](const std::shared_ptr<ZLFriend>&) {});
    ASSERT_TRUE(sim.runUntil([&] { return !claims->notes.empty(); }, 30'000));
    EXPECT_EQ(*claims->notes.front().value<std::string>("device"), newDevice);
    EXPECT_EQ(*claims->notes.front().value<std::string>("profileHashname"), b.profileHashname);
    auto bAtA = a.friendOf(b);
    EXPECT_FALSE(bAtA->hasDeviceIdentity(newDevice));
    EXPECT_EQ(bAtA->state(), State::Friends);

    // A status from the unproven device speaks for nobody.
    ZLPacket status;
    status.json() = { { "action", "status-update" }, { "status", "away" } };
    // Sent to every record the peer holds, since the test does not ask which of them stands for a.
    for (const auto& record : reinstalled.directory->friends()) {
        record->broadcastPacket(status);
    }
    sim.runFor(3'000);
    EXPECT_NE(bAtA->status(), ZLPresence::Away);

    ASSERT_TRUE(a.friends().acceptDevice(b.profileHashname, newDevice));
    EXPECT_TRUE(bAtA->hasDeviceIdentity(newDevice));
    // The device is not null here, as the line above found it. The handshake counts as done only
    // after the user's acceptance and may need a new connection first.
    EXPECT_TRUE(sim.runUntil([&] { return bAtA->deviceForIdentity(newDevice)->handshakeDone(); }, 30'000));
    bAtA.reset();
    claims.reset();
    a.stop();
    ASSERT_TRUE(a.start());
    // Read straight after the restart, so the accepted device must have been stored.
    EXPECT_TRUE(a.friendOf(b)->hasDeviceIdentity(newDevice));
}

// Claims nobody proved change nothing: a device naming a friend's profile
// or ours, a profile document listing foreign devices or ours, a key that is
// not the profile's, a profile from a device that is not the friend's.
TEST_P(ZLFriendsSim, HostileClaimsChangeNothing)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    // A second real friend, whose device gives the documents below something to claim that belongs
    // to another person.
    SimDevice c(sim, "c", kAddressD, "F2", "S2");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, c));
    auto bAtA = a.friendOf(b);
    ASSERT_TRUE(sim.runUntil([&] { return !bAtA->profilePublicKey().empty(); }, 20'000));
    // Taken before any claim is made, as the measure for "nothing changed".
    const auto devicesBefore = bAtA->deviceHashnames();
    const auto keyBefore = bAtA->profilePublicKey();
    const auto profileBefore = bAtA->profileData();

    // Devices claiming the friend's profile and ours.
    Heard claims(a.app->notificationCenter(), ZLFriendsController::kFriendDeviceNotification);
    for (const auto& claimed : { b.profileHashname, a.profileHashname }) {
        SCOPED_TRACE(claimed);
        // Built and torn down in each round, with the same device key and address; only the
        // claimed profile differs.
        PlainPeer hostile(sim, seedNode, "F3", kAddressC, claimed);
        hostile.directory->lookupDevice(
            hostile.node.context->identities().identityFromHashname(a.deviceHashname), [](const auto&) {});
        sim.runFor(8'000);
        EXPECT_EQ(bAtA->deviceHashnames(), devicesBefore);
        // The user's own device list must still hold this one device, also in the round where the
        // claim is on the user's own profile.
        EXPECT_EQ(a.keychain->devices(), std::vector<std::string> { a.deviceHashname });
        EXPECT_TRUE(a.friends().linkedDevices().empty());
    }
    // A claim on a friend's profile is put to the user, as in the reinstall scenario above; the
    // round that claims the user's own profile must add no second notification.
    EXPECT_EQ(claims.notes.size(), 1u);

    // Documents that name devices that are not the friend's to give.
    std::vector<std::string> listed { a.deviceHashname, c.deviceHashname, "not a hashname", std::string(64, 'A') };
    // After a's device, c's device, a text that is no hashname and one in capitals come 40
    // well-formed hashnames of unknown devices, which put the limit on listed devices to the test.
    for (int i = 0; i < 40; ++i) {
        listed.push_back(hexString(SHA256::hash(THBytes { static_cast<std::uint8_t>(i) })));
    }
    ZLPacket document;
    document.json() = { { "path", "/profile" }, { "status", 200 }, { "profile", { { "firstname", "mallory" } } },
        { "modified", 1 }, { "devices", listed } };
    // Handed straight to the handler as if b's device had sent it, so no network or timing is
    // involved and the result can be read at once.
    bAtA->handleTHTPResponse(b.deviceHashname, document);
    EXPECT_FALSE(bAtA->hasDeviceIdentity(a.deviceHashname));
    EXPECT_FALSE(bAtA->hasDeviceIdentity(c.deviceHashname));
    EXPECT_TRUE(bAtA->hasDeviceIdentity(b.deviceHashname));
    // The 1 is b's own device, which the limit on listed devices does not count.
    EXPECT_LE(bAtA->devices().size(), 1u + ZLFriend::kMaxListedDevices);
    EXPECT_TRUE(a.friendOf(c)->hasDeviceIdentity(c.deviceHashname));

    // A key that does not hash to the profile; a profile from elsewhere.
    ZLPacket key;
    key.json() = { { "path", "/profile/public.der" }, { "status", 200 } };
    // A well-formed public key, but c's: its hash names another profile, so it must not replace
    // the one held.
    key.body() = fixturePair("F2").publicKeyDer;
    bAtA->handleTHTPResponse(b.deviceHashname, key);
    EXPECT_EQ(bAtA->profilePublicKey(), keyBefore);
    ZLPacket foreign = document;
    foreign.json()["profile"] = { { "firstname", "eve" } };
    // The document has the same form as the one above, but the sender is now c's device. What is
    // tested is who may speak for b.
    bAtA->handleTHTPResponse(c.deviceHashname, foreign);
    EXPECT_NE(bAtA->profileText("firstname"), "eve");
}

// Lines and channels from devices nobody knows cost bounded memory and
// store nothing.
TEST_P(ZLFriendsSim, StrangersPastTheCapAreBounded)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    ASSERT_TRUE(a.start());
    const std::size_t count = ZLFriendsController::kMaxStrangers + 200;
    for (std::size_t i = 0; i < count; ++i) {
        // Two bytes of the counter are hashed because one would repeat after 256 values: 256 gives
        // the bytes 0 and 1, distinct from 0, which gives 0 and 0.
        auto hashname
            = hexString(SHA256::hash(THBytes { static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8) }));
        // A stranger must get a record even when the limit is reached, so the count can hold only
        // if an earlier one makes way.
        ASSERT_TRUE(a.friends().friendWithDeviceIdentity(a.node->identities().identityFromHashname(hashname)));
        EXPECT_LE(a.friends().strangerCount(), ZLFriendsController::kMaxStrangers);
    }
    EXPECT_EQ(a.friends().strangerCount(), ZLFriendsController::kMaxStrangers);
    EXPECT_TRUE(a.friends().allFriends().empty());
    // The user's own profile is left out of the count, so a row for it would not be mistaken for a
    // stored stranger.
    EXPECT_EQ(a.db().appDatabase()->queryInteger(
                  "SELECT COUNT(*) FROM friends WHERE hashname != '" + a.profileHashname + "'"),
        0);
    EXPECT_EQ(a.db().appDatabase()->queryInteger("SELECT COUNT(*) FROM devices"), 0);
    // A seed is never anyone's friend.
    auto seedIdentity = a.node->identities().find(seedNode.local->hashname());
    ASSERT_TRUE(seedIdentity);
    EXPECT_FALSE(a.friends().friendWithDeviceIdentity(seedIdentity));
}

// A friend whose devices are gone is tried again after 5 s, then after
// doubling delays up to five minutes.
TEST_P(ZLFriendsSim, OfflineFriendRetriedWithGrowingDelays)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    std::vector<std::int64_t> attempts;
    // Attempts are counted from the log, so this depends on the wording of that message. rfind
    // with position 0 tests for a prefix.
    auto token
        = a.app->notificationCenter().addObserver(std::string(ZLInfoEvent), nullptr, [&](const ZLNotification& n) {
              const std::string* message = n.value<std::string>(ZLEventLoggerMessage);
              if (message && message->rfind("opening connection to device for hashname " + b.deviceHashname, 0) == 0) {
                  attempts.push_back(sim.nowMillis());
              }
          });
    b.stop();
    sim.runFor(30 * 60 * 1000);
    // The observer writes to locals of this test, and attempts is destroyed before a, so it is
    // removed while both still exist.
    a.app->notificationCenter().removeObserver(token);
    ASSERT_GE(attempts.size(), 6u);
    // Starts at 2 because comparing two gaps takes three attempts.
    for (std::size_t i = 2; i < attempts.size(); ++i) {
        const auto gap = attempts[i] - attempts[i - 1];
        const auto before = attempts[i - 1] - attempts[i - 2];
        // A gap may fall short of the one before by up to a second, so small timing differences do
        // not count as a shrinking delay.
        EXPECT_GE(gap, before - 1000) << i;
        EXPECT_LE(gap, ZLFriend::kRetryMaxMillis + 2 * ZLFriendDevice::kConnectTimeoutMillis) << i;
    }
    // Separates growing delays from fixed ones. Delays of 5, 10, 20, 40, 80 and 160 s and then 300
    // s each fit about 10 retries into the 30 minutes, while one every 5 s would make 360.
    EXPECT_LT(attempts.size(), 30u);
}

// A silent device goes offline after 40 s and comes back when it speaks again.
TEST_P(ZLFriendsSim, SilentDeviceGoesOfflineAndReturns)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    auto bAtA = a.friendOf(b);
    ASSERT_TRUE(sim.runUntil([&] { return bAtA->status() == ZLPresence::Online; }, 20'000));
    THSimLinkConditions cut;
    cut.loss = 1.0;
    sim.network().setLinkConditionsBetween(kAddressA, kAddressB, cut);
    // Both paths are cut, the direct one and the one through the seed. b itself keeps running, so
    // a gets no goodbye and has to notice the silence.
    sim.network().setLinkConditionsBetween(kSeedAddress, kAddressB, cut);
    const auto silentFrom = sim.nowMillis();
    ASSERT_TRUE(sim.runUntil([&] { return bAtA->status() == ZLPresence::Offline; }, 120'000));
    // The silence is measured from the last thing heard, which may be earlier than the cut: with a
    // 40 s limit and a last packet 3 s before it, b goes offline 37 s after the cut.
    EXPECT_GE(sim.nowMillis() - silentFrom, ZLFriendDevice::kSilenceLimitMillis - 5'000);
    EXPECT_LE(sim.nowMillis() - silentFrom, ZLFriendDevice::kSilenceLimitMillis + 10'000);
    THSimLinkConditions fine;
    sim.network().setLinkConditionsBetween(kAddressA, kAddressB, fine);
    sim.network().setLinkConditionsBetween(kSeedAddress, kAddressB, fine);
    // Far longer than the other waits, because the delay between attempts may have grown by the
    // time the link is back.
    EXPECT_TRUE(sim.runUntil([&] { return bAtA->status() == ZLPresence::Online; }, 10 * 60 * 1000));
}

// A second device of the same person (same profile keys, its own device
// key, listing the first): the first recognises it by its signature and
// lists it, and a friend sees both under one profile, each reachable.
TEST_P(ZLFriendsSim, LinkedSecondDeviceSeenUnderOneProfile)
{
    THSimulator sim(seed());
    THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
    SimDevice a(sim, "a", kAddressA, "T", "A");
    SimDevice b(sim, "b", kAddressB, "E", "B");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(bothOnline(sim, a, b));
    ASSERT_TRUE(makeFriends(sim, a, b));
    auto aAtB = b.friendOf(a);
    // b must hold the profile's public key before the second device appears, as that is the key
    // its signature can be checked against.
    ASSERT_TRUE(sim.runUntil([&] { return !aAtB->profilePublicKey().empty(); }, 20'000));

    // Profile fixture "T" is a's own, "F4" is a new device key, and the last argument lists a as
    // an already linked device.
    SimDevice a2(sim, "a2", kAddressC, "T", "F4", { a.deviceHashname });
    ASSERT_TRUE(a2.start());
    EXPECT_EQ(a2.profileHashname, a.profileHashname);
    // The first device hears a signed handshake and lists the second.
    ASSERT_TRUE(sim.runUntil(
        [&] {
            const auto& devices = a.keychain->devices();
            return std::find(devices.begin(), devices.end(), a2.deviceHashname) != devices.end();
        },
        60'000));
    // The keychain list is what a keeps for itself; the shared profile is what others are told, so
    // the new device has to appear in both.
    auto listed = a.controller->profileSource()->sharedProfile()["devices"];
    EXPECT_NE(std::find(listed.begin(), listed.end(), a2.deviceHashname), listed.end());

    // The second device reaches the friend itself: its signature proves it.
    auto found = a2.lookup(b);
    ASSERT_TRUE(found);
    ASSERT_TRUE(sim.runUntil([&] { return aAtB->hasDeviceIdentity(a2.deviceHashname); }, 30'000));
    // A second device must not become a second friend.
    EXPECT_EQ(b.friends().allFriends().size(), 1u);
    EXPECT_TRUE(aAtB->hasDeviceIdentity(a.deviceHashname));
    // A device proved by its signature leaves no claim waiting for the user, unlike the
    // reinstalled peer above.
    EXPECT_TRUE(b.friends().unprovenClaims().empty());
    EXPECT_TRUE(sim.runUntil(
        [&] {
            auto first = aAtB->deviceForIdentity(a.deviceHashname);
            auto second = aAtB->deviceForIdentity(a2.deviceHashname);
            // Both have to be online at the same moment, so a second device that pushed out the
            // first would fail here.
            return first && second && first->online() && second->online();
        },
        60'000));
}

// Runs every scenario above for each seed, with simSeedName naming the runs, so a failure shows
// which seed to repeat.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLFriendsSim, ::testing::ValuesIn(simSeeds()), simSeedName);
