// The application controller on the simulator: which seed group a device
// uses, where it listens, and that it keeps coming back to its seeds.

#include "THBase64.h"
#include "THHex.h"
#include "app/ZLStorageTestSupport.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLController.h"
#include "shell/ZLSeedGroupChooser.h"
#include "sim/THSimSeeds.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLKeychainController.h"
#include "telehash/THSwitchSimNode.h"

#include <gtest/gtest.h>

using namespace ZLTest;

namespace {

const std::uint32_t kSeedAddress = thSimIPv4("10.0.0.1");
const std::uint32_t kDeviceAddress = thSimIPv4("10.0.0.2");
// No node runs at this address, so a seed listed here does not answer.
const std::uint32_t kOtherSeedAddress = thSimIPv4("10.0.0.3");

// Answers from fields the test fills in beforehand and records being asked, so a test can check
// both the outcome and whether the user would have been bothered.
class ScriptedChooser : public ZLSeedGroupChooser
{
public:
    std::optional<std::string> chooseSeedGroup(const std::vector<std::string>& groups, std::string& refusal) override
    {
        // Recorded before the answer is looked at, so a refused choice counts as asked too.
        asked.push_back(groups);
        if (!answer) {
            // Ends up in the controller's failureMessage(), where the cases look for "no group
            // chosen".
            refusal = "no group chosen in this test";
        }
        return answer;
    }
    std::optional<std::string> createSeedGroup(const fs::path& ownSeedsFolder) override
    {
        ++createAsked;
        // Without a prepared group this acts as the user who goes on without seeds.
        if (!create) {
            return std::nullopt;
        }
        // As the desktop does: the group file goes to the own seeds folder.
        writeFile(ownSeedsFolder / (create->first + ".json"), create->second.dump());
        // The file's name without ".json". The file has to be written by now, since the controller
        // loads the group as soon as this returns.
        return create->first;
    }
    // Empty means the user makes no choice.
    std::optional<std::string> answer;
    std::vector<std::vector<std::string>> asked;
    // The group made when none is installed: its name and file content.
    std::optional<std::pair<std::string, nlohmann::json>> create;
    int createAsked = 0;
};

// The seed-file entry of a fixture key reachable at `address`.
nlohmann::json seedEntry(const std::string& fixture, std::uint32_t address, std::string* hashname)
{
    // Only the private key is given; the fingerprint and the public key used below are read back
    // from the key set.
    auto key = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(fixture));
    // The hashname is computed from the same parts that go into the entry, so the key a group file
    // uses for this seed agrees with its content.
    THParts parts { { "2a", hexString(key->fingerprint()) } };
    *hashname = THIdentity::hashnameForParts(parts);
    return { { "paths", { { { "type", "ipv4" }, { "ip", thIPv4String(address) }, { "port", kSwitchSimPort } } } },
        { "parts", parts }, { "keys", { { "2a", base64Encode(key->publicKey()) } } } };
}

// One installation on the simulator: the data folder, an installed seeds
// folder, an in-memory keychain, and (after start) the device.
struct Installation
{
    explicit Installation(THSimulator& sim)
        : sim(sim)
    {
        installedSeeds = temp.path() / "installed-seeds";
        // Not handed over in databaseOptions(), which passes the base folder and the installed
        // folder only. The path therefore has to match the one the application builds below its
        // data base folder.
        ownSeeds = temp.path() / "Zolan Messenger" / "seeds";
        // Also fills seedHashname, which group() uses as the key in the file.
        runningSeed = seedEntry("S", kSeedAddress, &seedHashname);
    }

    // Writes a group holding the running seed S, or a silent seed of its
    // own (a hashname is in one group only, so groups never share one).
    void group(const fs::path& folder, const std::string& name, bool withRunningSeed)
    {
        // Each silent group takes the next fixture, so up to three of them in one installation
        // have different hashnames; a fourth would get "T" again.
        static const char* silentFixtures[] = { "T", "E", "S2" };
        nlohmann::json file;
        if (withRunningSeed) {
            file[seedHashname] = runningSeed;
        } else {
            std::string hashname;
            auto entry = seedEntry(silentFixtures[silentGroups++ % 3], kOtherSeedAddress, &hashname);
            file[hashname] = entry;
        }
        writeFile(folder / (name + ".json"), file.dump());
    }

    // A setting stored before the device's start, as an earlier run would.
    void presetSetting(const std::string& key, const std::string& value)
    {
        // A short-lived node at an address of its own. Everything here is gone when the function
        // returns, so the database is closed again before start() opens it. Call this before
        // start().
        auto node = sim.makeNode("preset", thSimIPv4("10.0.0.99"));
        ZLAppContext app(*node);
        // Uses the same secrets and keys as the later start, so that the device can open the
        // database written here.
        ZLKeychainController keychain(app, secrets, keys);
        ZLDatabaseController db(app, keychain, keys, prompt, databaseOptions());
        // In a helper an ASSERT only leaves the helper: the test is marked as failed, but the
        // caller goes on.
        ASSERT_EQ(db.initDatabases(), ZLDatabaseController::InitStatus::Ready);
        ASSERT_TRUE(db.setConfigValue(value, key));
    }

    // Shared by presetSetting() and start(), so both work on the same data folder and account.
    ZLDatabaseController::Options databaseOptions()
    {
        ZLDatabaseController::Options options;
        options.dataBase = temp.path();
        options.seedsFolder = installedSeeds;
        options.account.loginName = "tester";
        return options;
    }

    bool start(ZLController::Options options = {})
    {
        // Replaces whatever database options the caller passed; the other fields are kept.
        options.database = databaseOptions();
        // Built in order of dependency, since each object is given references to the ones before
        // it.
        node = sim.makeNode("device", kDeviceAddress);
        app = std::make_unique<ZLAppContext>(*node);
        keychain = std::make_unique<ZLKeychainController>(*app, secrets, keys);
        controller = std::make_unique<ZLController>(*app, *keychain, keys, prompt, chooser, options);
        // The controller stays alive after a failure, so tests can still read its
        // failureMessage().
        return controller->start();
    }

    // Debug events "establishing seed connection to ..." so far.
    int seedRounds() const { return rounds; }
    // Call it after start(), because the notification center does not exist earlier. The contact
    // made during start-up is therefore not counted. A group with one seed gives one event per
    // round, which is what makes this a count of rounds.
    void countRounds()
    {
        app->notificationCenter().addObserver(std::string(ZLDebugEvent), nullptr, [this](const ZLNotification& n) {
            const std::string* message = n.value<std::string>(ZLEventLoggerMessage);
            if (message && message->rfind("establishing seed connection to ", 0) == 0) {
                ++rounds;
            }
        });
    }

    // Takes the objects down in the reverse order of start(), so none outlives something it refers
    // to.
    ~Installation()
    {
        controller.reset();
        keychain.reset();
        app.reset();
        node.reset();
    }

    // Only a reference, so a test has to declare the simulator before the installation.
    THSimulator& sim;
    TempDir temp;
    fs::path installedSeeds;
    fs::path ownSeeds;
    nlohmann::json runningSeed;
    int silentGroups = 0;
    std::string seedHashname;
    // Lives as long as the installation, so secrets stored during presetSetting() are found again
    // by start().
    MemorySecretStore secrets;
    FixtureKeyGenerator keys;
    ScriptedPrompt prompt;
    ScriptedChooser chooser;
    std::unique_ptr<THNodeContext> node;
    std::unique_ptr<ZLAppContext> app;
    std::unique_ptr<ZLKeychainController> keychain;
    std::unique_ptr<ZLController> controller;
    int rounds = 0;
};

// Tells whether the seed recorded a line opened with this hashname. Lines whose identity is not
// set are skipped.
bool seedHasLineFrom(const THSwitchSimNode& seed, const std::string& hashname)
{
    for (const auto& line : seed.recorder->opened) {
        if (line->toIdentity() && line->toIdentity()->hashname() == hashname) {
            return true;
        }
    }
    return false;
}

// Needs a started device, as the hashname comes from the controller's database.
std::string deviceHashname(Installation& device)
{
    return device.controller->databaseController()->deviceHashname();
}

} // namespace

// Which group a device uses. The running seed S is only in the group that
// should be chosen, so a line to it proves the choice reached the switch.
TEST(ZLControllerSim, SeedGroupChoice)
{
    struct Case
    {
        const char* name;
        // Groups in the installed folder and in the data folder's own; the
        // first name of `expected`'s kind holds the running seed.
        std::vector<std::string> installed;
        std::vector<std::string> own;
        // The group an earlier run left in the "peerGroup" setting.
        std::optional<std::string> stored;
        std::optional<std::string> option;
        // zolan --select-seed-group
        bool select;
        std::optional<std::string> chooserAnswer;
        bool starts;
        // The group that must be in use and stored after the start. It also decides which group
        // file gets the running seed; when empty, every group is silent.
        std::optional<std::string> expected;
        bool chooserAsked;
        // Text the failure message must contain. Read only for cases that must not start.
        const char* failureNames;
    };
    const Case cases[] = {
        { "stored group wins over the others", { "alpha" }, { "beta" }, "beta", {}, false, {}, true, "beta", false,
            "" },
        { "the only group is taken and stored", {}, { "beta" }, {}, {}, false, {}, true, "beta", false, "" },
        { "several groups: the chooser picks", { "alpha" }, { "beta" }, {}, {}, false, "alpha", true, "alpha", true,
            "" },
        { "several groups: no choice stops start-up", { "alpha" }, { "beta" }, {}, {}, false, {}, false, {}, true,
            "no group chosen" },
        { "no group at all: runs on given seeds alone", {}, {}, {}, {}, false, {}, true, {}, false, "" },
        { "a named group overrides the stored one", { "alpha" }, { "beta" }, "beta", "alpha", false, {}, true, "alpha",
            false, "" },
        { "a named group that is not installed stops start-up", { "alpha" }, {}, {}, "gamma", false, {}, false, {},
            false, "gamma" },
        { "a forced choice replaces the stored group", { "alpha" }, { "beta" }, "beta", {}, true, "alpha", true,
            "alpha", true, "" },
        { "a forced choice asks even with one group", {}, { "beta" }, {}, {}, true, "beta", true, "beta", true, "" },
        { "a forced choice not made keeps the stored group", { "alpha" }, { "beta" }, "beta", {}, true, {}, true,
            "beta", true, "" },
        { "a forced choice not made without a stored group stops start-up", { "alpha" }, { "beta" }, {}, {}, true, {},
            false, {}, true, "no group chosen" },
    };
    forEachSimSeed([&](std::uint64_t seed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            THSimulator sim(seed);
            // Up before the device starts, so the first contact can already succeed.
            THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
            Installation device(sim);
            for (const auto& name : c.installed) {
                // In the first case "beta" is expected, so alpha gets a silent seed and beta gets
                // S. Had alpha been chosen, no line to S would open and the last check would fail.
                device.group(device.installedSeeds, name, c.expected && name == *c.expected);
            }
            for (const auto& name : c.own) {
                device.group(device.ownSeeds, name, c.expected && name == *c.expected);
            }
            if (c.stored) {
                // Written before the start, because the controller reads the stored group while
                // starting.
                device.presetSetting("peerGroup", *c.stored);
            }
            device.chooser.answer = c.chooserAnswer;
            ZLController::Options options;
            options.seedGroup = c.option;
            options.selectSeedGroup = c.select;
            // An ASSERT leaves only this lambda, so the remaining cases are skipped but the next
            // simulator seed still runs.
            ASSERT_EQ(device.start(options), c.starts) << device.controller->failureMessage();
            EXPECT_EQ(!device.chooser.asked.empty(), c.chooserAsked);
            if (!c.starts) {
                EXPECT_NE(device.controller->failureMessage().find(c.failureNames), std::string::npos)
                    << device.controller->failureMessage();
                // A refused start must not leave a switch behind.
                EXPECT_EQ(device.controller->thSwitch(), nullptr);
                continue;
            }
            auto* db = device.controller->databaseController();
            EXPECT_EQ(db->peerGroup(), c.expected);
            // The choice must be stored, not just used. With "beta" stored and "alpha" named as an
            // option, "alpha" is what the setting holds afterwards.
            EXPECT_EQ(db->getConfigValueForKey("peerGroup"), c.expected);
            sim.runFor(10'000);
            // Checked in both directions: without a group there must be no line to S either.
            EXPECT_EQ(seedHasLineFrom(seedNode, deviceHashname(device)), c.expected.has_value());
        }
    });
}

// With no group installed the chooser may make one of the user's own: it is
// loaded at once, stored and its seeds contacted; declining, or a group with
// no usable seed, runs on without seeds as before.
TEST(ZLControllerSim, NoGroupInstalledTheChooserMayMakeOne)
{
    struct Case
    {
        const char* name;
        bool makesGroup;
        // Whether the seed in the new group has its real key.
        bool usableSeed;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "a group made from a seed description is used", true, true, "home" },
        { "going on without seeds", false, false, {} },
        { "a group with no usable seed is not used", true, false, {} },
    };
    forEachSimSeed([&](std::uint64_t seed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            THSimulator sim(seed);
            THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
            Installation device(sim);
            if (c.makesGroup) {
                nlohmann::json file;
                auto entry = device.runningSeed;
                if (!c.usableSeed) {
                    // Decodes to three bytes, which cannot be the seed's key, while the rest of
                    // the entry stays well formed.
                    entry["keys"]["2a"] = "AAAA";
                }
                file[device.seedHashname] = entry;
                // Only prepared here; the chooser writes the file when the controller asks for a
                // group.
                device.chooser.create = std::make_pair(std::string("home"), file);
            }
            ASSERT_TRUE(device.start()) << device.controller->failureMessage();
            // Asked exactly once, also when the user declines or the group made turns out to be
            // useless.
            EXPECT_EQ(device.chooser.createAsked, 1);
            // With nothing installed there is nothing to pick from, so the other question must not
            // come up.
            EXPECT_TRUE(device.chooser.asked.empty());
            auto* db = device.controller->databaseController();
            EXPECT_EQ(db->peerGroup(), c.expected);
            // For the unusable group the file does exist, but its name must not be stored as the
            // choice.
            EXPECT_EQ(db->getConfigValueForKey("peerGroup"), c.expected);
            sim.runFor(10'000);
            EXPECT_EQ(seedHasLineFrom(seedNode, deviceHashname(device)), c.expected.has_value());
        }
    });
}

// A group an invitation link brought is contacted beside the chosen group
// and is never chosen in its place, not even as the only group.
TEST(ZLControllerSim, InvitationGroupsAreUsedBesideTheChosenOne)
{
    struct Case
    {
        const char* name;
        // The user's own groups besides the invitation group (which holds
        // the running seed).
        std::vector<std::string> own;
        std::optional<std::string> expected;
        bool createAsked;
    };
    const Case cases[] = {
        { "beside the only group of the user's", { "home" }, "home", false },
        { "alone it is not chosen: the user is asked to make a group", {}, {}, true },
    };
    forEachSimSeed([&](std::uint64_t seed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            THSimulator sim(seed);
            THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
            Installation device(sim);
            for (const auto& name : c.own) {
                // A silent seed, so that a line to S can only come from the invitation group.
                device.group(device.ownSeeds, name, false);
            }
            device.group(device.ownSeeds, "ada-0123abcd", true);
            // A JSON array of group names, spelled like the group's file without ".json".
            device.presetSetting("invitationSeedGroups", R"(["ada-0123abcd"])");
            ASSERT_TRUE(device.start()) << device.controller->failureMessage();
            auto* db = device.controller->databaseController();
            EXPECT_EQ(db->peerGroup(), c.expected);
            EXPECT_EQ(db->getConfigValueForKey("peerGroup"), c.expected);
            // When the invitation group stands alone the user is asked to make a group. The
            // chooser has none prepared, so the start goes on without a chosen group.
            EXPECT_EQ(device.chooser.createAsked, c.createAsked ? 1 : 0);
            EXPECT_TRUE(device.chooser.asked.empty());
            sim.runFor(10'000);
            // Expected in both cases, because the invitation group is contacted whether or not
            // another group was chosen.
            EXPECT_TRUE(seedHasLineFrom(seedNode, deviceHashname(device)));
        }
    });
}

// "listenPort" is bound when set, an explicit port wins over it, and with
// neither the system chooses; the own path carries the bound port.
TEST(ZLControllerSim, ListenPort)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> setting;
        // A port given for this start, which beats the stored setting.
        std::optional<std::uint16_t> option;
        std::optional<std::uint16_t> expected; // nothing: any but 0
    };
    const Case cases[] = {
        { "setting", "4711", {}, 4711 },
        { "option over setting", "4711", 5000, 5000 },
        { "setting 0", "0", {}, {} },
        { "no setting", {}, {}, {} },
        { "setting that is not a port", "70000", {}, {} },
    };
    forEachSimSeed([&](std::uint64_t seed) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            THSimulator sim(seed);
            Installation device(sim);
            if (c.setting) {
                device.presetSetting("listenPort", *c.setting);
            }
            ZLController::Options options;
            options.listenPort = c.option;
            ASSERT_TRUE(device.start(options)) << device.controller->failureMessage();
            auto port = device.controller->transport()->port();
            if (c.expected) {
                EXPECT_EQ(port, *c.expected);
            } else {
                // The settings "0" and "70000", which is above the highest port 65535, do not stop
                // the start; the system picks a port as if nothing were set.
                EXPECT_NE(port, 0);
                if (c.setting) {
                    EXPECT_NE(std::to_string(port), *c.setting);
                }
            }
            const auto& local = device.controller->thSwitch()->identity();
            ASSERT_EQ(local->availablePaths().size(), 1u);
            EXPECT_EQ(local->activePath(), local->availablePaths().front());
            // The path must name the port really bound. With the setting "0" that is the system's
            // pick, since a peer could not reach port 0.
            EXPECT_EQ(local->activePath()->information(),
                (nlohmann::json { { "type", "ipv4" }, { "ip", "10.0.0.2" }, { "port", port } }));
        }
    });
}

// Own paths given from outside replace the interfaces', and a port that is
// taken stops start-up with the address named.
TEST(ZLControllerSim, OwnAddressesAndBusyPort)
{
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        Installation device(sim);
        ZLController::Options options;
        options.listenPort = 6000;
        options.bindAddress = kDeviceAddress;
        // Two paths are expected, both with the listening port. The second address is not the one
        // the simulated node was made with, so it can only come from this list.
        options.ownAddresses = { "10.0.0.2", "192.0.2.10" };
        ASSERT_TRUE(device.start(options)) << device.controller->failureMessage();
        const auto& local = device.controller->thSwitch()->identity();
        ASSERT_EQ(local->availablePaths().size(), 2u);
        EXPECT_EQ(local->availablePaths()[1]->information(),
            (nlohmann::json { { "type", "ipv4" }, { "ip", "192.0.2.10" }, { "port", 6000 } }));

        // A second device on the same host and port cannot bind.
        Installation second(sim);
        // This installation is put together by hand instead of through start(), and its node is
        // held by the local otherNode.
        second.node = nullptr;
        ZLController::Options same;
        same.listenPort = 6000;
        auto otherNode = sim.makeNode("device", kDeviceAddress);
        second.app = std::make_unique<ZLAppContext>(*otherNode);
        second.keychain = std::make_unique<ZLKeychainController>(*second.app, second.secrets, second.keys);
        same.database = second.databaseOptions();
        second.controller = std::make_unique<ZLController>(
            *second.app, *second.keychain, second.keys, second.prompt, second.chooser, same);
        EXPECT_FALSE(second.controller->start());
        // The message has to name the port, so the user can see which one is taken.
        EXPECT_NE(second.controller->failureMessage().find(":6000"), std::string::npos)
            << second.controller->failureMessage();
        EXPECT_EQ(second.controller->thSwitch(), nullptr);
        // Needed here: otherNode is declared after second and so is destroyed first. Left to the
        // destructor, these objects would outlive the node they were built on.
        second.controller.reset();
        second.keychain.reset();
        second.app.reset();
    });
}

// A seed that is down at start is reached at the next 300-second round, not
// before; the rounds keep coming until destroyTelehash.
TEST(ZLControllerSim, SeedsEveryFiveMinutes)
{
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        Installation device(sim);
        device.group(device.ownSeeds, "beta", true);
        ASSERT_TRUE(device.start()) << device.controller->failureMessage();
        // After the start, so the first attempt does not count and the rounds begin at 0.
        device.countRounds();
        const std::int64_t started = sim.elapsedMillis();
        // Lets the first attempt pass while nothing answers at the seed's address; only then does
        // the seed come up.
        sim.runFor(10'000);
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        // This form of runUntil takes a point on the monotonic clock, so the clock's start value
        // and the time of the device's start are added. It stops one millisecond before the round
        // is due.
        sim.runUntil(THSimulator::kStartMonotonicMillis + started + ZLController::kSeedIntervalMillis - 1);
        EXPECT_FALSE(seedHasLineFrom(seedNode, deviceHashname(device)));
        EXPECT_EQ(device.seedRounds(), 0);
        // Covers the round itself, due one millisecond from now, and the time the line needs to
        // open.
        sim.runFor(5'000);
        EXPECT_TRUE(seedHasLineFrom(seedNode, deviceHashname(device)));
        EXPECT_EQ(device.seedRounds(), 1);
        // The clock goes from about 305 to about 605 seconds after the start, passing the round at
        // 600 and no other.
        sim.runFor(ZLController::kSeedIntervalMillis);
        EXPECT_EQ(device.seedRounds(), 2);

        device.controller->destroyTelehash();
        // The switch belongs to the node and lives on, so the controller has to be detached from
        // it.
        EXPECT_EQ(device.node->defaultSwitch().delegate(), nullptr);
        // Long enough for three more rounds if the timer were still running.
        sim.runFor(3 * ZLController::kSeedIntervalMillis);
        EXPECT_EQ(device.seedRounds(), 2);
    });
}

// When the switch reports offline the seeds are contacted at once.
TEST(ZLControllerSim, SeedsReestablishedWhenOffline)
{
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        Installation device(sim);
        device.group(device.installedSeeds, "alpha", true);
        ASSERT_TRUE(device.start()) << device.controller->failureMessage();
        sim.runFor(10'000);
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        // About 20 seconds after the start the regular round is still far off, so the seed that
        // came up late has no line yet.
        sim.runFor(10'000);
        EXPECT_FALSE(seedHasLineFrom(seedNode, deviceHashname(device)));

        // Reported by hand, to see the reaction to the status alone.
        device.node->defaultSwitch().updateStatus(THSwitchStatus::Offline);
        EXPECT_EQ(device.controller->currentStatus(), ZLController::Presence::Offline);
        // Returns whether the condition came true within 5 seconds. That is long before the
        // regular round, so only the offline report can have caused the contact.
        EXPECT_TRUE(sim.runUntil([&] { return seedHasLineFrom(seedNode, deviceHashname(device)); }, 5'000));
        // Online through the seed, and the user a second later.
        sim.runFor(2'000);
        EXPECT_EQ(device.node->defaultSwitch().status(), THSwitchStatus::Online);
        EXPECT_EQ(device.controller->currentStatus(), ZLController::Presence::Online);
    });
}

// Inbound channels reach the handler registered for their type; a type
// nobody handles is refused, and the peer hears it.
TEST(ZLControllerSim, ChannelsRoutedByType)
{
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        THSwitchSimNode seedNode(sim, "S", "seed", kSeedAddress);
        Installation device(sim);
        device.group(device.ownSeeds, "beta", true);
        ASSERT_TRUE(device.start()) << device.controller->failureMessage();
        std::vector<std::string> taken;
        std::vector<std::shared_ptr<THRecordingChannelDelegate>> recorders;
        // Registered before the seed opens its channels, since the first packet is handed over
        // together with the channel.
        device.controller->friendsController()->registerChannelHandler(
            "thtp", [&](const std::shared_ptr<THChannel>& channel, THChannelKind, const THPacket& first) {
                auto recorder = std::make_shared<THRecordingChannelDelegate>();
                channel->setDelegate(recorder);
                // Keeps each delegate alive until this run ends.
                recorders.push_back(recorder);
                taken.push_back(bodyText(first));
            });
        // The channels below are opened from the seed's side, so wait until there is a line
        // between the two.
        ASSERT_TRUE(sim.runUntil([&] { return seedHasLineFrom(seedNode, deviceHashname(device)); }, 10'000));
        // Taken from the seed's own identities, because each node has its own context.
        auto toDevice = seedNode.context->identities().identityFromHashname(deviceHashname(device));

        seedNode.openReliable(toDevice, "thtp", "request");
        auto refused = std::make_shared<THRecordingChannelDelegate>();
        // The delegate is passed along here to record what the seed hears about the refusal.
        seedNode.openReliable(toDevice, "nobody", "hello", refused);
        sim.runFor(5'000);
        // One entry only: "hello", sent on the type without a handler, must not end up here.
        EXPECT_EQ(taken, std::vector<std::string> { "request" });
        EXPECT_FALSE(refused->errors.empty());
        EXPECT_FALSE(refused->states.empty());
        // The EXPECT above does not stop the test, and back() on an empty vector is undefined.
        if (!refused->states.empty()) {
            EXPECT_EQ(refused->states.back(), THChannelState::Errored);
        }
    });
}
