// Identities a hostile peer tries to poison, in the simulator: hashnames
// minted from one key with made-up parts, opens and connects naming the
// node's own hashname, and channel ids of the node's own numbering. Each
// scenario runs over several seeds.

#include "THFakeCipherSet.h"
#include "THSwitchSimNode.h"
#include "sim/THSimSeeds.h"
#include "sim/THSimUdpProbe.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressM = thSimIPv4("10.0.0.66");

// Builds opens signed with a real key, to a target whose public key it has,
// naming whatever parts the caller chooses. It stands outside any switch, so
// nothing stops it from naming the target's own hashname.
class OpenForger
{
public:
    OpenForger(THNodeContext& context, const std::string& keyFixture, const THSwitchSimNode& target)
        : m_context(context)
        , m_key(THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(keyFixture)))
        , m_target(std::make_shared<THIdentity>(context))
        , m_line(std::make_shared<THLine>(context))
    {
        m_target->addCipherSet(THCipherSet2a::initWithPublicKey(target.local->cipherPart("2a")->publicKey()));
        m_line->setToIdentity(m_target);
    }
    ~OpenForger() { m_line->close(); }

    // An open from the key plus `extra` parts, on a fresh line id.
    THBytes open(const std::vector<std::shared_ptr<THCipherSet>>& extra = {})
    {
        THIdentity from(m_context);
        from.addCipherSet(m_key);
        for (const auto& set : extra) {
            from.addCipherSet(set);
        }
        m_line->setCipherSetInfo(nullptr);
        m_line->setInLineId({});
        auto open = m_key->generateOpen(m_context, *m_line, from);
        EXPECT_TRUE(open);
        auto bytes = open ? open->encode(m_context.defaultLogger()) : std::nullopt;
        return bytes ? *bytes : THBytes();
    }

private:
    THNodeContext& m_context;
    std::shared_ptr<THCipherSet2a> m_key;
    std::shared_ptr<THIdentity> m_target;
    std::shared_ptr<THLine> m_line;
};

std::string text(const THBytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// A and B with a line that A opened.
struct LinedPair
{
    explicit LinedPair(THSimulator& sim)
        : a(sim, "A", "a", kAddressA)
        , b(sim, "B", "b", kAddressB)
    {
        bAtA = a.learn(b);
        bool done = false;
        a.sw().openLine(bAtA, [&done](const std::shared_ptr<THIdentity>&) { done = true; });
        EXPECT_TRUE(sim.runUntil([&] { return done; }, 5000));
        sim.runFor(4000);
        aAtB = b.context->identities().find(a.local->hashname());
        EXPECT_TRUE(aAtB && aAtB->currentLine() && aAtB->currentLine()->isOpen());
    }

    THSwitchSimNode a;
    THSwitchSimNode b;
    std::shared_ptr<THIdentity> bAtA;
    std::shared_ptr<THIdentity> aAtB;
};

// Datagrams one address sends to another while it lives.
struct SentCounter
{
    SentCounter(THSimulator& sim, std::uint32_t from, std::uint32_t to)
        : sim(sim)
    {
        hook = sim.network().addObserver([this, from, to](const THSimDatagramEvent& event) {
            if (event.fate == THSimDatagramFate::Sent && event.from.address == from && event.to.address == to) {
                ++count;
            }
        });
    }
    ~SentCounter() { sim.network().removeObserver(hook); }

    THSimulator& sim;
    THSimNetwork::HookId hook;
    std::size_t count = 0;
};

bool receivedBody(const THSwitchSimNode& node, const std::string& type, const std::string& body)
{
    for (const auto& inbound : node.recorder->ofType(type)) {
        for (const auto& packet : inbound.recorder->packets) {
            if (bodyText(packet) == body) {
                return true;
            }
        }
    }
    return false;
}

class THIdentitySim : public THSimSeedTest
{
};

TEST_P(THIdentitySim, OpensWithFreshJunkPartsLeaveTheRegistryLevelledOff)
{
    THSimulator sim(seed());
    LinedPair p(sim);
    ASSERT_TRUE(p.aAtB);
    auto realLine = p.aAtB->currentLine();

    // M holds a copy of A's key and opens to B again and again, each time
    // naming one more made-up cipher set: every open is a new hashname.
    // A bare socket, not a switch: B's answers must not reach a node that
    // would speak for A.
    THSimUdpProbe m(sim, "m", kAddressM, kSwitchSimPort);
    OpenForger forger(m.node(), "A", p.b);
    // Every open is processed: the open budget would drop most of them
    // unread, and this is about the registry's own bound.
    p.b.sw().setOpenLimits({ 1'000'000, 1'000'000, 1'000'000, 1'000'000, 4096 });
    constexpr int kOpens = 2000;
    constexpr int kBatch = 50;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < kOpens; ++i) {
        THBytes fingerprint(32);
        m.node().random().fill(fingerprint.data(), fingerprint.size());
        // Ids of sets nobody speaks, on both sides of "2a".
        std::string id = (i % 2 == 0) ? "1f" : "7c";
        auto bytes = forger.open({ std::make_shared<THFakeCipherSet>(id, fingerprint) });
        ASSERT_FALSE(bytes.empty());
        m.send(p.b.endpoint(), text(bytes));
        if ((i + 1) % kBatch == 0) {
            sim.runFor(20);
            sizes.push_back(p.b.context->identities().size());
        }
    }
    sim.runFor(5000);

    std::string trace;
    for (std::size_t i = 0; i < sizes.size(); i += 4) {
        trace += std::to_string((i + 1) * kBatch) + ":" + std::to_string(sizes[i]) + " ";
    }
    std::printf("registry size after opens (opens:size): %s\n", trace.c_str());
    // A itself and the one extra hashname its key may back; every other
    // minted hashname was refused without an entry or a line.
    for (std::size_t size : sizes) {
        EXPECT_LE(size, THIdentityRegistry::kMaxIdentitiesPerKey);
    }
    EXPECT_LE(p.b.context->identities().size(), THIdentityRegistry::kMaxIdentitiesPerKey);
    EXPECT_LE(p.b.sw().openLines().size(), THIdentityRegistry::kMaxIdentitiesPerKey);
    EXPECT_GE(p.b.log().count("live identities already"), static_cast<std::size_t>(kOpens - 1));
    // The minted identity that was accepted keeps its made-up part: the
    // hashname covers every part.
    p.b.context->identities().forEach([&](const std::shared_ptr<THIdentity>& identity) {
        if (identity != p.aAtB) {
            EXPECT_EQ(identity->parts().size(), 2u);
            EXPECT_EQ(identity->hashname(), THIdentity::hashnameForParts(identity->parts()));
        }
    });

    // A is untouched: the same object, the same line, still carrying traffic.
    EXPECT_EQ(p.b.context->identities().find(p.a.local->hashname()), p.aAtB);
    EXPECT_EQ(p.aAtB->currentLine(), realLine);
    EXPECT_TRUE(realLine->isOpen());
    p.a.openReliable(p.bAtA, "probe", "after the flood");
    EXPECT_TRUE(sim.runUntil([&] { return receivedBody(p.b, "probe", "after the flood"); }, 5000));
}

TEST_P(THIdentitySim, OpenNamingOurOwnHashnameIsRefused)
{
    THSimulator sim(seed());
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    // A second node holding a copy of B's key.
    THSwitchSimNode twin(sim, "B", "twin", kAddressM);
    SentCounter answers(sim, kAddressB, kAddressM);

    // The twin's own switch will not open a line to its own hashname, and
    // its registry hands out no other object for it.
    auto copy = std::make_shared<THIdentity>(*twin.context);
    copy->addCipherSet(THCipherSet2a::initWithPublicKey(b.local->cipherPart("2a")->publicKey()));
    copy->addPath(std::make_shared<THIPV4Path>(twin.transport, b.endpoint()));
    int calls = 0;
    std::shared_ptr<THIdentity> completed = copy;
    twin.sw().openLine(copy, [&](const std::shared_ptr<THIdentity>& identity) {
        ++calls;
        completed = identity;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(completed);
    EXPECT_FALSE(twin.context->identities().identityFromParts(b.local->parts(), copy->cipherPart("2a")));
    EXPECT_EQ(twin.context->identities().identityFromHashname(b.local->hashname()), twin.local);
    EXPECT_EQ(twin.context->identities().size(), 0u);

    // Forged past its switch, the open still gets nowhere at B.
    OpenForger forger(*twin.context, "B", b);
    auto packet = THPacket::packetData(twin.context->defaultLogger(), forger.open());
    ASSERT_TRUE(packet);
    THIPV4Path(twin.transport, b.endpoint()).sendPacket(*packet);
    sim.runFor(3000);

    EXPECT_TRUE(b.log().contains("Refusing an open that names our own hashname"));
    EXPECT_EQ(answers.count, 0u);
    EXPECT_TRUE(b.sw().openLines().empty());
    EXPECT_EQ(b.context->identities().size(), 0u);
    EXPECT_EQ(b.context->identities().find(b.local->hashname()), b.local);
    EXPECT_FALSE(b.local->currentLine());
}

TEST_P(THIdentitySim, ConnectAndPeerRequestNamingUsAreRefused)
{
    THSimulator sim(seed());
    LinedPair p(sim);
    ASSERT_TRUE(p.aAtB);
    auto line = p.bAtA->currentLine();
    std::size_t before = p.b.context->identities().size();

    // A claims to introduce B to itself.
    std::uint64_t connectId = line->nextChannelId();
    THPacket connect(nlohmann::json { { "type", "connect" }, { "c", connectId }, { "from", p.b.local->parts() },
        { "paths", nlohmann::json::array({ { { "type", "ipv4" }, { "ip", "198.51.100.66" }, { "port", 42424 } } }) } });
    connect.setBody(p.b.local->cipherPart("2a")->publicKey());
    line->sendPacket(connect);
    // And asks B to introduce it to B.
    THPacket peer(nlohmann::json { { "type", "peer" }, { "c", line->nextChannelId() },
        { "peer", p.b.local->hashname() }, { "paths", nlohmann::json::array() } });
    peer.setBody(p.a.local->cipherPart("2a")->publicKey());
    line->sendPacket(peer);
    sim.runFor(3000);

    EXPECT_TRUE(p.b.log().contains("Refusing a connect that names our own hashname"));
    EXPECT_TRUE(p.b.log().contains("Dropping a peer request for our own hashname"));
    EXPECT_EQ(p.b.context->identities().size(), before);
    EXPECT_FALSE(p.b.local->relay());
    EXPECT_FALSE(p.b.local->currentLine());
    EXPECT_EQ(p.b.sw().openLines().size(), 1u);
    EXPECT_EQ(p.b.sw().relayForwarding().count(), 0u);
    EXPECT_TRUE(p.aAtB->currentLine() && p.aAtB->currentLine()->isOpen());
}

TEST_P(THIdentitySim, UnknownChannelIdsOfOurNumberingGetNoAnswer)
{
    THSimulator sim(seed());
    LinedPair p(sim);
    ASSERT_TRUE(p.aAtB);
    auto lineA = p.bAtA->currentLine();
    auto lineB = p.aAtB->currentLine();
    std::uint64_t ours = 1001;
    if (!lineB->isOwnChannelId(ours)) {
        ++ours;
    }
    std::uint64_t theirs = ours + 1;
    ASSERT_TRUE(lineB->isOwnChannelId(ours));
    ASSERT_TRUE(lineB->isPeersChannelId(theirs));
    std::size_t channelsBefore = p.aAtB->channels().size();
    std::size_t inboundBefore = p.b.recorder->inbound.size();

    const std::vector<nlohmann::json> headers {
        { { "c", ours }, { "seq", 1 } }, // an "err" once
        { { "c", ours }, { "seq", 1 }, { "ack", 0 } },
        { { "c", ours }, { "type", "chat" }, { "seq", 0 } }, // a new reliable channel once
        { { "c", ours }, { "type", "chat" } }, // a new unreliable channel once
        { { "c", ours }, { "type", "seek" }, { "seek", std::string(64, 'a') } }, // an "err" once
        { { "c", ours }, { "type", "link" }, { "seq", 0 } },
        { { "c", ours }, { "type", "path" }, { "paths", nlohmann::json::array() } },
    };
    {
        SentCounter answers(sim, kAddressB, kAddressA);
        for (const auto& header : headers) {
            lineA->sendPacket(THPacket(header));
        }
        sim.runFor(200);
        EXPECT_EQ(answers.count, 0u);
    }
    EXPECT_EQ(p.aAtB->channels().size(), channelsBefore);
    EXPECT_EQ(p.b.recorder->inbound.size(), inboundBefore);

    // The same untyped packet on an id of A's numbering is answered, so the
    // silence above is the rule, not a quiet network.
    {
        SentCounter answers(sim, kAddressB, kAddressA);
        lineA->sendPacket(THPacket(nlohmann::json { { "c", theirs }, { "ack", 3 } }));
        sim.runFor(200);
        EXPECT_GE(answers.count, 1u);
    }
    // And the line still works.
    p.a.openReliable(p.bAtA, "probe", "still here");
    EXPECT_TRUE(sim.runUntil([&] { return receivedBody(p.b, "probe", "still here"); }, 5000));
}

TEST_P(THIdentitySim, ChannelIdsRunningOutFailTheOpenCleanly)
{
    THSimulator sim(seed());
    LinedPair p(sim);
    ASSERT_TRUE(p.aAtB);
    auto line = p.bAtA->currentLine();
    // The last id of A's numbering is next.
    line->setChannelIdBase(THLine::kMaxChannelId - 2 - line->channelIdParity() % 2);
    auto last = p.a.openReliable(p.bAtA, "probe", "last one");
    EXPECT_LE(last->channelId(), THLine::kMaxChannelId);
    EXPECT_EQ(last->state(), THChannelState::Open);

    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    auto refused = p.a.openReliable(p.bAtA, "probe", "one too many", recorder);
    EXPECT_EQ(refused->state(), THChannelState::Errored);
    EXPECT_EQ(refused->channelId(), 0u);
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_TRUE(p.a.log().contains("No channel ids left"));
    EXPECT_TRUE(sim.runUntil([&] { return receivedBody(p.b, "probe", "last one"); }, 5000));
    EXPECT_FALSE(receivedBody(p.b, "probe", "one too many"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, THIdentitySim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
