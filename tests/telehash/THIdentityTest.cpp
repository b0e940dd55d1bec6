#include "THIdentity.h"

#include "THChannel.h"
#include "THHex.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THTestContext.h"
#include "THWireFixtures.h"
#include "cipher/THCipherSet2a.h"
#include "transport/THIPV4Path.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<THCipherSet2a> fixtureKey(const char* name)
{
    return THCipherSet2a::initWithPublicKey(fixtureBase64(wireVectors()["cs2a"][name]["keys"]["2a"]));
}

THParts fixtureParts(const char* name)
{
    return wireVectors()["cs2a"][name]["parts"].get<THParts>();
}

std::shared_ptr<THIPV4Path> path(const char* ip, std::uint32_t port)
{
    return THIPV4Path::make(nullptr, ip, port);
}

TEST(THIdentity, HashnamesMatchTheVectorsWhateverTheOrder)
{
    for (const auto& v : wireVectors()["hashnames"]) {
        // nlohmann keeps object keys sorted, so feed the parts both ways.
        THParts forward;
        std::vector<std::pair<std::string, std::string>> entries;
        for (const auto& [id, value] : v["parts"].items()) {
            entries.emplace_back(id, value.get<std::string>());
        }
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            forward.emplace(it->first, it->second);
        }
        EXPECT_EQ(THIdentity::hashnameForParts(forward), v["hashname"].get<std::string>());
    }
    EXPECT_EQ(THIdentity::hashnameForParts({}), "");
}

TEST(THIdentity, RegistryHandsOutOneObjectPerHashname)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    std::string hashname = wireVectors()["cs2a"]["A"]["hashname"];
    auto byName = registry.identityFromHashname(hashname);
    ASSERT_TRUE(byName);
    EXPECT_EQ(registry.identityFromHashname(hashname), byName);
    // Keys arriving later land on the same object.
    auto byParts = registry.identityFromParts(fixtureParts("A"), fixtureKey("A"));
    EXPECT_EQ(byParts, byName);
    EXPECT_EQ(byName->parts(), fixtureParts("A"));
    EXPECT_TRUE(byName->cipherPart("2a"));
    // Another node keeps its own registry.
    THTestContext other;
    EXPECT_NE(other->identities().identityFromHashname(hashname), byName);
}

TEST(THIdentity, RegistryRefusesMismatchesAndMalformedNames)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), fixtureKey("B")));
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), nullptr));
    EXPECT_FALSE(registry.identityFromParts({}, fixtureKey("A")));
    EXPECT_EQ(registry.size(), 0u);
    for (const char* bad :
        { "", "abc", "../etc/passwd", "935E66DBD3C38025FEDAAF25B90B23EB8D54F56E11840E8B15508411DC2D9D38" }) {
        EXPECT_FALSE(registry.identityFromHashname(bad)) << bad;
    }
}

// A stand-in for a second cipher set: only its id and fingerprint matter.
class FakeCipherSet : public THCipherSet
{
public:
    explicit FakeCipherSet(std::uint8_t seed)
        : m_fingerprint(32, seed)
    {
    }
    std::string identifier() const override { return "3a"; }
    std::uint8_t csid() const override { return 0x3a; }
    THBytes publicKey() const override { return m_fingerprint; }
    THBytes fingerprint() const override { return m_fingerprint; }
    bool hasPrivateKey() const override { return false; }
    std::shared_ptr<THLine> processOpen(THNodeContext&, const THPacket&) override { return nullptr; }
    std::optional<THPacket> generateOpen(THNodeContext&, THLine&, THIdentity&) override { return std::nullopt; }
    void finalizeLineKeys(THNodeContext&, THLine&) override { }

private:
    THBytes m_fingerprint;
};

TEST(THIdentity, NewKeyKeepsAnotherKnownSetThatThePartsStillName)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    auto key3a = std::make_shared<FakeCipherSet>(0x33);
    THParts both = fixtureParts("A");
    both["3a"] = hexString(key3a->fingerprint());
    auto identity = registry.identityFromParts(both, key3a);
    ASSERT_TRUE(identity);

    // A 2a open with the same parts keeps the 3a key...
    EXPECT_EQ(registry.identityFromParts(both, fixtureKey("A")), identity);
    EXPECT_EQ(identity->cipherPart("3a"), key3a);
    EXPECT_TRUE(identity->cipherPart("2a"));
}

TEST(THIdentity, AddCipherSetRefusesDuplicatesAndBuildsParts)
{
    THTestContext ctx;
    THIdentity local(*ctx);
    EXPECT_TRUE(local.addCipherSet(fixtureKey("A")));
    EXPECT_FALSE(local.addCipherSet(fixtureKey("B")));
    EXPECT_TRUE(ctx.log->contains("Tried to add an already existing cipher set."));
    EXPECT_EQ(local.parts(), fixtureParts("A"));
    EXPECT_EQ(local.hashname(), wireVectors()["cs2a"]["A"]["hashname"].get<std::string>());
}

TEST(THIdentity, PathsAreUniqueAndLocalOnesOfferedOnlyToLocalPeers)
{
    THTestContext ctx;
    auto local = std::make_shared<THIdentity>(*ctx);
    local->addCipherSet(fixtureKey("B"));
    local->addPath(path("192.168.1.10", 4000));
    ctx->setLocalIdentity(local);

    auto peer = ctx->identities().identityFromParts(fixtureParts("A"), fixtureKey("A"));
    auto far = ctx->identities().identityFromHashname(std::string(64, 'f'));
    peer->addPath(path("203.0.113.5", 42424));
    peer->addPath(path("203.0.113.5", 42424));
    EXPECT_EQ(peer->availablePaths().size(), 1u);
    EXPECT_FALSE(peer->isLocal());
    peer->addPath(path("192.168.1.20", 42424)); // same LAN, but not our address
    EXPECT_FALSE(peer->isLocal());
    peer->addPath(path("192.168.1.10", 42424)); // our own address: same host
    EXPECT_TRUE(peer->isLocal());
    EXPECT_TRUE(peer->pathMatching(path("192.168.1.20", 42424)->information()));

    local->addPath(path("198.51.100.7", 4000));
    auto offered = [&](const THIdentity& to, bool allowLocal) {
        std::vector<std::string> ips;
        for (const auto& info : local->pathInformationTo(to, allowLocal)) {
            ips.push_back(info["ip"]);
        }
        return ips;
    };
    EXPECT_EQ(offered(*peer, true), (std::vector<std::string> { "192.168.1.10", "198.51.100.7" }));
    EXPECT_EQ(offered(*peer, false), (std::vector<std::string> { "198.51.100.7" }));
    EXPECT_EQ(offered(*far, true), (std::vector<std::string> { "198.51.100.7" }));
}

TEST(THIdentity, CheckPriorityPathRanksAndNeverPrefersABridge)
{
    THTestContext ctx;
    auto peer = ctx->identities().identityFromParts(fixtureParts("A"), fixtureKey("A"));
    auto first = path("203.0.113.5", 1);
    auto second = path("203.0.113.6", 2);
    peer->checkPriorityPath(first);
    EXPECT_EQ(peer->activePath(), first);
    EXPECT_EQ(first->priority(), 1u);
    peer->checkPriorityPath(second); // equal priority keeps the active one
    EXPECT_EQ(peer->activePath(), first);
    peer->checkPriorityPath(second);
    EXPECT_EQ(peer->activePath(), second);

    auto bridge = path("203.0.113.7", 3);
    bridge->setIsBridge(true);
    bridge->setPriority(50);
    peer->checkPriorityPath(bridge);
    EXPECT_EQ(bridge->priority(), 0u);
    EXPECT_EQ(peer->activePath(), second);

    // A fresh identity never makes a bridge active either: 0 is not above 0.
    auto other = ctx->identities().identityFromHashname(std::string(64, 'e'));
    other->checkPriorityPath(bridge);
    EXPECT_FALSE(other->activePath());
}

TEST(THIdentity, ResetForgetsKeysAndPathsExceptForSeeds)
{
    THTestContext ctx;
    for (bool seed : { false, true }) {
        THTestContext node;
        auto peer = node->identities().identityFromParts(fixtureParts("A"), fixtureKey("A"));
        std::string hashname = peer->hashname();
        peer->setIsSeed(seed);
        peer->addPath(path("203.0.113.5", 42424));
        peer->setActivePath(peer->availablePaths().front());
        auto line = std::make_shared<THLine>(*node);
        line->setToIdentity(peer);
        peer->setCurrentLine(line);
        auto channel = std::make_shared<THChannel>();
        peer->channels()[3] = channel;

        peer->reset();
        EXPECT_EQ(peer->hashname(), hashname);
        EXPECT_EQ(node->identities().find(hashname), peer);
        EXPECT_FALSE(peer->currentLine());
        EXPECT_TRUE(line->isClosed());
        EXPECT_TRUE(peer->channels().empty());
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        EXPECT_EQ(peer->parts().empty(), !seed);
        EXPECT_EQ(peer->availablePaths().empty(), !seed);
        EXPECT_EQ(static_cast<bool>(peer->activePath()), seed);
    }
}

} // namespace
