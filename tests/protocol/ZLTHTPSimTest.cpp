// THTP between two simulated devices: the profile resources, local requests,
// not-found answers, unanswered methods, silent peers and large bodies.

#include "ZLTHTPSimDevice.h"

#include <gtest/gtest.h>

namespace {

// The shape the server accepts as a chat id in these tests: eight lowercase hex digits, "@", then
// 64 characters.
const std::string kKnownChat = "0000002a@" + std::string(64, 'b');

// Adds nothing to the seed fixture; the separate name lets this suite be instantiated over the
// seeds on its own.
class ZLTHTPSim : public THSimSeedTest
{
};

// Fetches three resources at once and checks each answer, then that both devices are left without
// channels or errors.
TEST_P(ZLTHTPSim, ProfileResourcesAreFetchedEachOnItsOwnChannel)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    // The key fits in one chunk together with its header while the picture needs several, so both
    // response shapes are covered. Different salts would expose swapped bodies.
    b.profile.publicKey = patternBytes(294, 1);
    b.profile.picture = patternBytes(4321, 2);
    b.profile.profile["profile"] = "deadbeef";
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    // All three requests go out before the simulator runs again, so they are in flight together
    // and the answers may come in any order.
    for (const char* path : { "/profile", "/profile/public.der", "/profile/thumbnail.png" }) {
        request->requestWithPath(path);
    }
    // Counted before any time passes: the channels exist as soon as the requests are made.
    EXPECT_EQ(request->requestChannels().size(), 3u);
    ASSERT_TRUE(sim.runUntil([&] { return delegate->packets.size() == 3; }, 20000));

    // Answers are looked up by the path they echo, not by order of arrival.
    const auto* profile = delegate->forPath("/profile");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->json()["status"], 200);
    EXPECT_EQ(profile->json()["profile"], "deadbeef");
    EXPECT_EQ(profile->json()["modified"], 1700000000);
    EXPECT_TRUE(profile->body().empty());
    const auto* key = delegate->forPath("/profile/public.der");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->body(), b.profile.publicKey);
    // The length in the header has to agree with the body that was actually delivered.
    EXPECT_EQ(key->json()["content-length"], 294);
    const auto* picture = delegate->forPath("/profile/thumbnail.png");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->json()["status"], 200);
    EXPECT_EQ(picture->body(), b.profile.picture);
    EXPECT_EQ(picture->json()["content-length"], 4321);
    for (const auto& packet : delegate->packets) {
        EXPECT_FALSE(packet.timedOut());
    }

    // Both ends half-closed and then ended: nothing lingers once drained, and
    // the time-outs never fire.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + THReliableChannel::kDrainTimeoutMillis);
    // A time-out firing for an answered request would have added a fourth packet.
    EXPECT_EQ(delegate->packets.size(), 3u);
    EXPECT_EQ(request->pendingCount(), 0u);
    EXPECT_TRUE(request->requestChannels().empty());
    EXPECT_EQ(b.server->activeChannelCount(), 0u);
    // Both views are checked: b's identity as a holds it, and a's identity as b holds it.
    EXPECT_EQ(bAtA->channelForType("thtp"), nullptr);
    EXPECT_EQ(b.node.peer(a.node)->channelForType("thtp"), nullptr);
    EXPECT_EQ(a.events.errors(), 0u) << a.events.errorTexts();
    EXPECT_EQ(b.events.errors(), 0u) << b.events.errorTexts();
}

// A request to the device's own identity takes the answer from its own server, with no traffic and
// no waiting.
TEST_P(ZLTHTPSim, RequestToOwnDeviceIsAnsweredInPlaceWithoutAChannel)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    a.profile.picture = patternBytes(2500, 3);
    // Looking up the device's own hashname gives the identity that makes the request local.
    auto self = a.node.context->identities().identityFromHashname(a.node.local->hashname());

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, self);
    request->setDelegate(delegate);
    request->requestWithPath("/profile/thumbnail.png");

    EXPECT_TRUE(request->isLocal());
    // The simulator has not run since the request, so the answer must have been delivered inside
    // requestWithPath.
    ASSERT_EQ(delegate->packets.size(), 1u);
    EXPECT_EQ(delegate->packets[0].body(), a.profile.picture);
    EXPECT_FALSE(request->channelOpened());
    EXPECT_TRUE(request->requestChannels().empty());
    EXPECT_TRUE(a.node.local->channels().empty());
    // Runs past the time-out to show that a request answered in place leaves no timer to deliver a
    // second packet.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 1000);
    EXPECT_EQ(delegate->packets.size(), 1u);
}

// Sends thirteen paths that must be refused and one good one through a single request object.
TEST_P(ZLTHTPSim, UnknownPathsAndMalformedChatPathsAnswerNotFound)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    b.chats.knownChat = kKnownChat;
    auto bAtA = connect(sim, a, b);

    // Well formed but not the known chat, so here it is the chats, not the path check, that
    // refuse.
    const std::string unknownChat = "0000002b@" + std::string(64, 'b');
    // Covers near misses of the fixed paths (trailing slash, query, empty), chat paths without a
    // resource, an uppercase id digit, an id one character short, and a missing leading slash.
    const std::vector<std::string> notFound = {
        "/nothing",
        "/profile/",
        "/profile?timestamp=1",
        "/",
        "",
        "/chat",
        "/chat/",
        "/chat/" + kKnownChat,
        "/chat/" + kKnownChat + "/",
        "/chat/" + unknownChat + "/roster",
        "/chat/0000002A@" + std::string(64, 'b') + "/roster",
        "/chat/0000002a@" + std::string(63, 'b') + "/roster",
        "chat/" + kKnownChat + "/roster",
    };
    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    for (const auto& path : notFound) {
        request->requestWithPath(path);
    }
    // The good path goes last, to show that the refusals before it did not disturb the request.
    request->requestWithPath("/chat/" + kKnownChat + "/roster");
    // Refused paths are answered as well, so the total is 13 + 1 = 14 packets.
    ASSERT_TRUE(sim.runUntil([&] { return delegate->packets.size() == notFound.size() + 1; }, 20000));

    for (const auto& path : notFound) {
        SCOPED_TRACE(path);
        // Works for the refused paths too, since a not-found answer echoes the path it was asked
        // for.
        const auto* packet = delegate->forPath(path);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->json()["status"], 404);
        EXPECT_EQ(bodyString(*packet), "File not found... yo");
        EXPECT_FALSE(packet->timedOut());
    }
    const auto* roster = delegate->forPath("/chat/" + kKnownChat + "/roster");
    ASSERT_NE(roster, nullptr);
    EXPECT_EQ(roster->json()["status"], 200);
    // The roster carries a's hashname, so the server passed on the identity behind the channel.
    EXPECT_EQ(roster->json()["roster"], nlohmann::json::array({ a.node.local->hashname() }));
    // The chats were asked only about well-formed ids with a resource.
    ASSERT_EQ(b.chats.asked.size(), 2u);
    // The two are the unknown chat's roster and the known one's; the malformed ids were turned
    // down before reaching the responder.
    for (const auto& asked : b.chats.asked) {
        EXPECT_EQ(asked.requester, a.node.local->hashname());
        // With position 0, rfind can match only at the start, so this checks the prefix. The
        // responder gets the full path, not just the resource.
        EXPECT_EQ(asked.path.rfind("/chat/", 0), 0u);
    }
}

// The peer receives the request and never answers, so the requester's own timer has to make up the
// answer.
TEST_P(ZLTHTPSim, SilentPeerEndsInOneTimedOutAnswerAtThirtySeconds)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    // Needed for `times`, which stays empty without a simulator.
    delegate->sim = &sim;
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    auto start = sim.elapsedMillis();
    request->requestWithPath("/profile");
    // Kept by the test because the request drops the channel when it times out, and its final
    // state is checked below.
    auto channel = request->requestChannels().at(0);

    // Five more minutes leave room for a repeated time-out or a late answer to show itself.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 5 * 60 * 1000);
    ASSERT_EQ(delegate->packets.size(), 1u);
    // Exact equality is possible because the clock is simulated.
    EXPECT_EQ(delegate->times[0] - start, ZLTHTPRequest::kTimeoutMillis);
    const auto& answer = delegate->packets[0];
    EXPECT_TRUE(answer.timedOut());
    EXPECT_EQ(answer.json()["status"], 404);
    EXPECT_EQ(answer.json()["path"], "/profile");
    EXPECT_EQ(bodyString(answer), "File not found... yo");
    // Its channel was given up, and the peer told so: it stops owing the answer.
    EXPECT_EQ(channel->state(), THChannelState::Errored);
    EXPECT_TRUE(request->requestChannels().empty());
    // b recorded the raw channel because it has no server; its error shows that the requester's
    // giving up crossed the wire.
    auto raw = b.routing->ofType("thtp");
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].channel->state(), THChannelState::Errored);
    EXPECT_EQ(raw[0].recorder->errors.size(), 1u);
}

// The path is valid throughout, so the method alone decides the outcome.
TEST_P(ZLTHTPSim, RequestWithAnotherMethodIsUnansweredAndReported)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA, /*withServer=*/false);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    auto bAtA = connect(sim, a, b);

    // Another verb, the right verb in uppercase, a number, and no method at all: only a lowercase
    // "get" text is accepted.
    const std::vector<std::optional<nlohmann::json>> methods
        = { nlohmann::json("post"), nlohmann::json("GET"), nlohmann::json(1), std::nullopt };
    for (const auto& method : methods) {
        SCOPED_TRACE(method ? method->dump() : "missing");
        ZLPacket request;
        request.setType("thtp");
        request.json()["path"] = "/profile";
        if (method) {
            request.json()["method"] = *method;
        }
        // The log keeps growing over the four cases, so each is measured against the count before
        // it.
        auto errorsBefore = b.events.errors("incoming request without a valid method");
        auto recorder = std::make_shared<THRecordingChannelDelegate>();
        auto channel = std::make_shared<THReliableChannel>(bAtA);
        channel->setHalfClose(true);
        channel->setDelegate(recorder);
        a.node.sw().openChannel(channel, request.thPacket());
        sim.runFor(ZLTHTPRequest::kTimeoutMillis);
        EXPECT_EQ(b.events.errors("incoming request without a valid method"), errorsBefore + 1);
        // No answer: the server only closed the channel.
        for (const auto& packet : recorder->packets) {
            // Packets without a body may still arrive while the channel closes; a response would
            // carry its inner packet in the body.
            EXPECT_TRUE(packet.body().empty()) << packet.json().dump();
        }
        // Ended, not Errored: the server closes such a channel in the normal way.
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        EXPECT_EQ(b.server->activeChannelCount(), 0u);
    }
}

// Covers letting go of a request while its answers are still owed.
TEST_P(ZLTHTPSim, DestroyedRequestClosesItsChannelsAndCallsNoOne)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    request->requestWithPath("/profile");
    request->requestWithPath("/profile/public.der");
    // Copies the shared pointers so the channels can be inspected after the request is gone.
    auto channels = request->requestChannels();
    // Waits until b has both channels, so that there are remote ends to be told of the closing.
    ASSERT_TRUE(sim.runUntil([&] { return b.routing->ofType("thtp").size() == 2; }, 10000));
    request.reset();
    for (const auto& channel : channels) {
        EXPECT_NE(channel->state(), THChannelState::Open);
    }
    // Long enough for the old time-outs to fall due; a surviving timer would have called the
    // delegate.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 5000);
    EXPECT_TRUE(delegate->packets.empty());
    for (const auto& inbound : b.routing->ofType("thtp")) {
        EXPECT_EQ(inbound.channel->state(), THChannelState::Errored);
    }
    EXPECT_EQ(bAtA->channelForType("thtp"), nullptr);
}

// The request must not keep its delegate alive, and must still finish properly without one.
TEST_P(ZLTHTPSim, DelegateIsHeldWeakly)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    auto bAtA = connect(sim, a, b);

    auto delegate = std::make_shared<ZLTHTPRecordingDelegate>();
    std::weak_ptr<ZLTHTPRecordingDelegate> watched = delegate;
    auto request = ZLTHTPRequest::requestToIdentity(*a.server, bAtA);
    request->setDelegate(delegate);
    request->requestWithPath("/profile");
    delegate.reset();
    // Expires at once only if neither the request nor its open channel holds a strong reference.
    EXPECT_TRUE(watched.expired());
    // The answer arrives with nobody to hear it; nothing breaks.
    sim.runFor(ZLTHTPRequest::kTimeoutMillis + 1000);
    // The pending entry is cleared even though there was no delegate to call.
    EXPECT_EQ(request->pendingCount(), 0u);
}

// Runs every test above once per seed, with the seed in the test's name.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLTHTPSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
