/*
 * Builds the friends objects by hand from the bottom up, so that a harness can feed them directly.
 * A context and an application context carry the directory; the directory yields the friend for
 * the peer's identity, and the friend its device record. A channel of that peer stands ready
 * beside them. The destructor lets go of the records before it shuts the directory down.
 */
#pragma once

// A friends directory without databases, keychain or THTP server on a
// simulated node that never runs its loop, and one friend of one peer
// device: what the friends harnesses feed.

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriend.h"
#include "friends/ZLFriendDevice.h"
#include "friends/ZLFriendsController.h"
#include "sim/THSimulator.h"

#include <memory>
#include <string>

struct FuzzFriendWorld
{
    // Four different constants in the form of a hashname, not derived from keys, so the peer
    // cannot be mistaken for our own device or profile.
    static constexpr const char* kPeer = "1111111111111111111111111111111111111111111111111111111111111111";
    static constexpr const char* kProfile = "2222222222222222222222222222222222222222222222222222222222222222";
    static constexpr const char* kMyProfile = "3333333333333333333333333333333333333333333333333333333333333333";
    static constexpr const char* kMyDevice = "4444444444444444444444444444444444444444444444444444444444444444";

    FuzzFriendWorld()
        : sim(1)
        , context(sim.makeNode("fuzz", 0x0a000001))
        , app(std::make_unique<ZLAppContext>(*context, std::vector<std::string> {}, std::vector<std::string> {}))
    {
        context->defaultLogger().setFilter(3);
        ZLFriendsController::Services services;
        services.profileHashname = kMyProfile;
        services.deviceHashname = kMyDevice;
        directory = std::make_shared<ZLFriendsController>(*app, services);
        peer = context->identities().identityFromHashname(kPeer);
        friendRecord = directory->friendWithDeviceIdentity(peer);
        // Looked up by the same hashname as `peer`, so the record and the channel below belong to
        // one device.
        device = friendRecord->deviceForIdentity(kPeer);
        channel = std::make_shared<THReliableChannel>(peer);
        // Id and type are set by hand, as no switch opens this channel.
        channel->setChannelId(7);
        channel->setType("zolan");
    }

    ~FuzzFriendWorld()
    {
        // The world's own references go first, so they do not keep the records alive past the
        // directory.
        device.reset();
        friendRecord.reset();
        directory->shutDown();
        directory.reset();
        channel.reset();
        // Released here while `context`, which it was built on, still exists; the context and then
        // the simulator follow by member order.
        app.reset();
    }

    THSimulator sim;
    std::unique_ptr<THNodeContext> context;
    std::unique_ptr<ZLAppContext> app;
    std::shared_ptr<ZLFriendsController> directory;
    std::shared_ptr<THIdentity> peer;
    std::shared_ptr<ZLFriend> friendRecord;
    std::shared_ptr<ZLFriendDevice> device;
    std::shared_ptr<THReliableChannel> channel;
};
