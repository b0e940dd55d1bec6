/*
 * Builds whole devices inside one THSimulator, so a scenario can start, stop and restart them and
 * watch what each believes about the others. A SimDevice writes its keychain item and seed file
 * when constructed; start() then builds the node, context, keychain and controller on top of them,
 * and stop() takes these down while the data stays for the next start. Nothing moves between
 * devices until the simulator runs, so the helpers act on one device and then run simulated time
 * until a condition holds or a limit passes. The scenario itself must put a seed node at
 * kSeedAddress.
 */
#pragma once

// Devices of the friends scenarios on the simulator: each a ZLController
// with its own data folder, in-memory keychain (the profile key pair of a
// chosen fixture) and device key, reaching the others through one seed.

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityRegistry.h"
#include "THSwitch.h"
#include "app/ZLStorageTestSupport.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "protocol/ZLPacket.h"
#include "shell/ZLController.h"
#include "shell/ZLSeedGroupChooser.h"
#include "sim/THSimSeeds.h"
#include "storage/ZLDatabaseController.h"
#include "storage/ZLIdentityDocument.h"
#include "storage/ZLKeychainController.h"
#include "telehash/THFixtureKeys.h"
#include "telehash/THSwitchSimNode.h"

#include <gtest/gtest.h>

namespace ZLFriendsTest {

using namespace ZLTest;

// Written into each SimDevice's seed file, so the scenario's seed node has to be created at this
// same address.
inline const std::uint32_t kSeedAddress = thSimIPv4("10.0.9.1");

inline ZLKeyPair fixturePair(const std::string& name)
{
    // An unreadable fixture marks the test as failed but does not end it; the caller then gets a
    // pair with empty keys.
    auto key = RSA::fromPrivateKey(fixturePrivateKey2a(name));
    EXPECT_TRUE(key) << name;
    return key ? ZLKeyPair { key->publicKeyDer(), key->privateKeyDer() } : ZLKeyPair {};
}

inline std::string hashnameOfFixture(const std::string& name)
{
    auto pair = fixturePair(name);
    // The hashname comes from the hex SHA-256 of the public key's DER form, entered as part "2a".
    // Profiles and devices are named by this same rule.
    return THIdentity::hashnameForParts({ { "2a", hexString(SHA256::hash(pair.publicKeyDer)) } });
}

// Gives the one device key pair, every time.
class DeviceKey : public ZLKeyPairGenerator
{
public:
    explicit DeviceKey(std::string fixture)
        : m_fixture(std::move(fixture))
    {
    }
    // The same fixture on each call keeps the deviceHashname worked out in SimDevice's constructor
    // true after a restart.
    std::optional<ZLKeyPair> generateKeyPair() override { return fixturePair(m_fixture); }

private:
    std::string m_fixture;
};

class NoChooser : public ZLSeedGroupChooser
{
public:
    // Refuses with a reason instead of waiting for an answer, so a start that needs a choice
    // cannot hang the test.
    std::optional<std::string> chooseSeedGroup(const std::vector<std::string>&, std::string& refusal) override
    {
        refusal = "no choice in this test";
        return std::nullopt;
    }
};

// Every notification of one name posted on a center.
class Heard
{
public:
    Heard(ZLNotificationCenter& center, std::string_view name)
        : m_center(center)
    {
        // The observer holds this object's address, so a Heard must stay where it was built until
        // its destructor removes the observer.
        m_token
            = center.addObserver(std::string(name), nullptr, [this](const ZLNotification& n) { notes.push_back(n); });
    }
    // Uses the center, so a Heard on a device's center has to end before that device's stop()
    // destroys the context.
    ~Heard() { m_center.removeObserver(m_token); }
    std::vector<ZLNotification> notes;

private:
    ZLNotificationCenter& m_center;
    ZLNotificationCenter::Token m_token;
};

struct SimDevice
{
    SimDevice(THSimulator& sim, std::string name, std::uint32_t address, std::string profileFixture,
        std::string deviceFixture, std::vector<std::string> linkedDevices = {})
        : sim(sim)
        , name(std::move(name))
        , address(address)
        , profileFixture(profileFixture)
        , deviceKey(deviceFixture)
    {
        // The keychain item as an earlier start (or an import) left it.
        auto pair = fixturePair(profileFixture);
        ZLIdentityDocument document;
        // A fixed passphrase, so the database written in one start can be opened in the next.
        document.databasePassphrase = std::string(64, 'k');
        document.publicKey = pair.publicKeyDer;
        document.privateKey = pair.privateKeyDer;
        document.devices = std::move(linkedDevices);
        // The store's key is the service and the account joined by a slash.
        secrets.items[std::string(ZLKeychainController::keychainService) + "/"
            + std::string(ZLKeychainController::keychainAccount)]
            = document.encode();
        nlohmann::json seeds;
        // Fixture "S" is also the key the scenarios give their seed node; with another key the
        // entry would name a seed that nobody runs.
        auto seedKey = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a("S"));
        THParts parts { { "2a", hexString(seedKey->fingerprint()) } };
        seeds[THIdentity::hashnameForParts(parts)] = {
            { "paths", { { { "type", "ipv4" }, { "ip", thIPv4String(kSeedAddress) }, { "port", kSwitchSimPort } } } },
            { "parts", parts }, { "keys", { { "2a", base64Encode(seedKey->publicKey()) } } }
        };
        // The same folder that start() passes on as seedsFolder, so the file has to be there
        // before the first start.
        writeFile(temp.path() / "seeds" / "test.json", seeds.dump());
        profileHashname = hashnameOfFixture(profileFixture);
        deviceHashname = hashnameOfFixture(deviceFixture);
    }

    ~SimDevice() { stop(); }

    // Builds each layer on the one before it. A device that is already running must be stopped
    // first, because assigning node destroys the context the other layers were built on. With
    // chooseBeforeOnline the presence is set before the scenario runs the simulator again. On
    // failure it returns false and leaves the objects in place until stop().
    bool start(std::optional<ZLPresence> chooseBeforeOnline = std::nullopt)
    {
        ZLController::Options options;
        options.database.dataBase = temp.path();
        options.database.seedsFolder = temp.path() / "seeds";
        options.database.account.loginName = name;
        // A new node under the same name and address, so the others find a restarted device where
        // it was.
        node = sim.makeNode(name, address);
        app = std::make_unique<ZLAppContext>(*node, std::vector<std::string> {}, std::vector<std::string> {});
        keychain = std::make_unique<ZLKeychainController>(*app, secrets, deviceKey);
        controller = std::make_unique<ZLController>(*app, *keychain, deviceKey, prompt, chooser, options);
        if (!controller->start()) {
            ADD_FAILURE() << name << ": " << controller->failureMessage();
            return false;
        }
        if (chooseBeforeOnline) {
            controller->updateStatus(*chooseBeforeOnline);
        }
        return true;
    }

    void stop()
    {
        // The reverse of the order in start(), as each object was built with references to those
        // below it. The folder in temp and the items in secrets are left alone, which is what
        // makes a later start() a restart.
        controller.reset();
        keychain.reset();
        app.reset();
        node.reset();
    }

    // Usable between a successful start() and stop(), since it goes through controller; db() and
    // the helpers below that use friends() have the same condition.
    ZLFriendsController& friends() { return *controller->friendsController(); }
    ZLDatabaseController& db() { return *controller->databaseController(); }
    std::shared_ptr<THIdentity> identityOf(const SimDevice& other)
    {
        return node->identities().identityFromHashname(other.deviceHashname);
    }
    std::shared_ptr<ZLFriend> friendOf(const SimDevice& other)
    {
        return friends().friendWithProfileHashname(other.profileHashname);
    }
    // Reaches `other` through the seed and fetches its profile.
    std::shared_ptr<ZLFriend> lookup(const SimDevice& other)
    {
        // The outer optional tells "no answer yet" from "answered with no friend". The caller gets
        // null in both cases, after at most 10 simulated seconds in the first.
        std::optional<std::shared_ptr<ZLFriend>> result;
        friends().lookupDevice(identityOf(other), [&](const std::shared_ptr<ZLFriend>& found) { result = found; });
        sim.runUntil([&] { return result.has_value(); }, 10'000);
        return result.value_or(nullptr);
    }
    // Reads the presence, not the connection: a connected user who chose Offline also counts as
    // not online.
    bool online() { return controller->currentStatus() != ZLPresence::Offline; }

    THSimulator& sim;
    std::string name;
    std::uint32_t address;
    std::string profileFixture;
    std::string profileHashname;
    std::string deviceHashname;
    TempDir temp;
    MemorySecretStore secrets;
    DeviceKey deviceKey;
    ScriptedPrompt prompt;
    NoChooser chooser;
    std::unique_ptr<THNodeContext> node;
    std::unique_ptr<ZLAppContext> app;
    std::unique_ptr<ZLKeychainController> keychain;
    std::unique_ptr<ZLController> controller;
};

// A device that follows the protocol without the mends' extras: it answers
// the handshake for a profile it names (no signature), and serves nothing.
struct PlainPeer
{
    PlainPeer(THSimulator& sim, THSwitchSimNode& seedNode, const std::string& fixture, std::uint32_t address,
        std::string claimedProfile)
        : node(sim, fixture, fixture, address)
        , app(*node.context, std::vector<std::string> {}, std::vector<std::string> {})
    {
        // Only the two hashnames are filled in. The profile's is whatever the caller claims, while
        // the device's is the real one of this node.
        ZLFriendsController::Services services;
        services.profileHashname = std::move(claimedProfile);
        services.deviceHashname = node.local->hashname();
        directory = std::make_shared<ZLFriendsController>(app, services);
        // The directory becomes the delegate before a line is opened, so it is in place for the
        // first thing the switch has to report.
        node.sw().setDelegate(directory);
        directory->myStatusChanged(ZLPresence::Online);
        auto seed = node.learn(seedNode);
        seed->setIsSeed(true);
        node.sw().openLine(seed);
        // Two simulated seconds for the line to the seed to open, so the peer can look others up
        // as soon as it is constructed.
        sim.runFor(2'000);
    }
    ~PlainPeer()
    {
        // Detached first, so the switch no longer calls the directory while it shuts down.
        node.sw().setDelegate(nullptr);
        directory->shutDown();
    }
    // Declared ahead of app and directory, which are built on it and therefore have to be
    // destroyed before it.
    THSwitchSimNode node;
    ZLAppContext app;
    std::shared_ptr<ZLFriendsController> directory;
};

// Runs until both are online (the user's presence), at most a minute.
inline bool bothOnline(THSimulator& sim, SimDevice& a, SimDevice& b)
{
    return sim.runUntil([&] { return a.online() && b.online(); }, 60'000);
}

// a and b become friends through a lookup, a request and its acceptance.
inline bool makeFriends(THSimulator& sim, SimDevice& a, SimDevice& b)
{
    auto found = a.lookup(b);
    if (!found) {
        return false;
    }
    found->requestFriendship();
    // b has no record of a until something from a arrives, so the pointer is tested before its
    // state is read.
    if (!sim.runUntil(
            [&] { return b.friendOf(a) && b.friendOf(a)->state() == ZLFriend::State::RequestedByFriend; }, 20'000)) {
        return false;
    }
    b.friendOf(a)->acceptFriendshipRequest();
    // Waits for a's side, which learns of the acceptance over the network. b's state is not
    // checked here.
    return sim.runUntil([&] { return a.friendOf(b)->state() == ZLFriend::State::Friends; }, 20'000);
}

} // namespace ZLFriendsTest
