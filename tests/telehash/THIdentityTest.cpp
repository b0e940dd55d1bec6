/*
 * Drives identities and the registry that owns them through real contexts, with keys, parts and
 * hashnames taken from the shared wire vectors. A THTestContext plays one node: its registry maps
 * a hashname to one shared object, so many checks compare pointers, not contents. Parts give the
 * hashname, a key must agree with the parts it comes with, and refused input must leave the
 * registry as it was. Later tests build on this to cover lifetime, the local identity, path choice
 * and reset. Where the local identity matters, it gets its key before the context receives it.
 */
#include "THIdentity.h"

#include "THChannel.h"
#include "THFakeCipherSet.h"
#include "THHex.h"
#include "THIdentityParts.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THTestContext.h"
#include "THWireFixtures.h"
#include "cipher/THCipherSet2a.h"
#include "relay/THRelay.h"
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
    // No parts give an empty name, not a hash of nothing. The registry refuses both the empty name
    // and empty parts, so such a result cannot become an entry.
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
    // byName was made from a hashname alone, so these parts can only have come from the later
    // identityFromParts call.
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
    // The parts name A's 2a fingerprint, so B's key contradicts them. A key that is merely well
    // formed is not enough.
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), fixtureKey("B")));
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), nullptr));
    EXPECT_FALSE(registry.identityFromParts({}, fixtureKey("A")));
    // Checked after three refusals: a failed call must not leave a half-made entry behind.
    EXPECT_EQ(registry.size(), 0u);
    // The last name has the right 64 hex digits and fails only for its upper case. Accepting it
    // would give one hashname two spellings.
    for (const char* bad :
        { "", "abc", "../etc/passwd", "935986220A0D76386F2503A911567550B3710819BB96B91E5E283D8BEF486F0C" }) {
        EXPECT_FALSE(registry.identityFromHashname(bad)) << bad;
    }
}

TEST(THIdentity, NewKeyKeepsAnotherKnownSetThatThePartsStillName)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    auto key3a = std::make_shared<THFakeCipherSet>("3a", THBytes(32, 0x33));
    THParts both = fixtureParts("A");
    // The 3a part must be this key's own fingerprint, since the registry compares the key it is
    // given with the parts.
    both["3a"] = hexString(key3a->fingerprint());
    auto identity = registry.identityFromParts(both, key3a);
    ASSERT_TRUE(identity);

    // A 2a open with the same parts keeps the 3a key...
    EXPECT_EQ(registry.identityFromParts(both, fixtureKey("A")), identity);
    // The second call brought only the 2a key, so updating has to merge into the known sets.
    // Replacing them would lose this object.
    EXPECT_EQ(identity->cipherPart("3a"), key3a);
    EXPECT_TRUE(identity->cipherPart("2a"));
}

// A part of a cipher set this node does not speak.
std::string junkFingerprint(int n)
{
    // Gives 32 bytes, so 64 hex digits: for n = 1, "ee" followed by "01" 31 times. Different n
    // give different parts and so different hashnames.
    THBytes bytes(32, static_cast<std::uint8_t>(n));
    // Puts letters into the text. Without them the value for 1 would be digits only, and
    // upper-casing it in the table below would change nothing.
    bytes[0] = 0xee;
    return hexString(bytes);
}

// One input for the parser and the registry. The parts are raw JSON, not THParts, so that a row
// can also hold a number as a value or an array in place of the object.
struct PartsRow
{
    const char* name;
    nlohmann::json parts;
    bool accepted;
    // A piece of the expected error text, compared only when the row is refused.
    const char* why;
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of
// dumping the struct's bytes.
void PrintTo(const PartsRow& row, std::ostream* out)
{
    *out << row.name;
}

// Starts from A's valid parts and adds or overwrites entries, so a refused row built this way
// fails because of those entries alone.
nlohmann::json partsWith(std::initializer_list<std::pair<const char*, nlohmann::json>> entries)
{
    nlohmann::json parts = wireVectors()["cs2a"]["A"]["parts"];
    for (const auto& [id, value] : entries) {
        parts[id] = value;
    }
    return parts;
}

nlohmann::json nineParts()
{
    // A's single 2a part plus f0 to f7 makes nine, one over the limit. The eight_parts row stops
    // at f6 and is accepted.
    nlohmann::json parts = wireVectors()["cs2a"]["A"]["parts"];
    for (int i = 0; i < 8; ++i) {
        parts["f" + std::to_string(i)] = junkFingerprint(i);
    }
    return parts;
}

class THIdentityPartsTable : public ::testing::TestWithParam<PartsRow>
{
};

TEST_P(THIdentityPartsTable, AcceptsOnlyLowercaseTwoDigitIdsAnd64DigitValues)
{
    const auto& row = GetParam();
    std::string why;
    auto parts = THIdentityParts::fromJson(row.parts, &why);
    EXPECT_EQ(parts.has_value(), row.accepted) << why;
    if (!row.accepted) {
        EXPECT_NE(why.find(row.why), std::string::npos) << why;
    }
    // The registry applies the same rules to parts handed to it directly.
    if (row.parts.is_object()) {
        // get<THParts>() throws on a value that is not a string, so the value_not_text row must
        // stop before the registry half. An empty object keeps this true and goes on to be refused
        // there.
        bool textValues = true;
        for (const auto& [id, value] : row.parts.items()) {
            textValues = textValues && value.is_string();
        }
        if (textValues) {
            THTestContext ctx;
            // A's key fits the 2a part that the non-empty rows share, so for them the outcome
            // hangs on the other entries.
            auto identity = ctx->identities().identityFromParts(row.parts.get<THParts>(), fixtureKey("A"));
            EXPECT_EQ(static_cast<bool>(identity), row.accepted);
            if (identity) {
                // Parts of sets we do not speak stay: the hashname covers them.
                EXPECT_EQ(identity->parts(), row.parts.get<THParts>());
                EXPECT_EQ(identity->hashname(), THIdentity::hashnameForParts(row.parts.get<THParts>()));
            }
        }
    }
}

// Filled during static initialisation, so the wire vectors are already read before main runs. The
// two length rows sit right beside the limit, with 63 and 65 digits.
const PartsRow kPartsRows[] = {
    { "plain_2a", partsWith({}), true, "" },
    { "unknown_sets_kept", partsWith({ { "01", junkFingerprint(1) }, { "ff", junkFingerprint(2) } }), true, "" },
    { "eight_parts",
        partsWith({ { "f0", junkFingerprint(0) }, { "f1", junkFingerprint(1) }, { "f2", junkFingerprint(2) },
            { "f3", junkFingerprint(3) }, { "f4", junkFingerprint(4) }, { "f5", junkFingerprint(5) },
            { "f6", junkFingerprint(6) } }),
        true, "" },
    { "nine_parts", nineParts(), false, "more than 8" },
    { "upper_case_id", partsWith({ { "3A", junkFingerprint(1) } }), false, "two lowercase hex" },
    { "one_digit_id", partsWith({ { "3", junkFingerprint(1) } }), false, "two lowercase hex" },
    { "three_digit_id", partsWith({ { "3aa", junkFingerprint(1) } }), false, "two lowercase hex" },
    { "non_hex_id", partsWith({ { "zz", junkFingerprint(1) } }), false, "two lowercase hex" },
    { "upper_case_value",
        partsWith({ { "3a",
            [] {
                std::string upper = junkFingerprint(1);
                for (char& c : upper) {
                    // std::toupper is undefined for negative values, hence the cast through
                    // unsigned char.
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                }
                return upper;
            }() } }),
        false, "64 lowercase" },
    { "short_value", partsWith({ { "3a", junkFingerprint(1).substr(1) } }), false, "64 lowercase" },
    { "long_value", partsWith({ { "3a", junkFingerprint(1) + "0" } }), false, "64 lowercase" },
    { "value_not_text", partsWith({ { "3a", 7 } }), false, "not a text" },
    { "empty", nlohmann::json::object(), false, "non-empty" },
    { "not_an_object", nlohmann::json::array({ "2a" }), false, "non-empty object" },
};

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, THIdentityPartsTable, ::testing::ValuesIn(kPartsRows),
    [](const ::testing::TestParamInfo<PartsRow>& info) { return std::string(info.param.name); });

TEST(THIdentity, OneKeyBacksAtMostTwoLiveIdentities)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    // Same key, different junk part: the hashname covers unknown sets too, so one key can yield
    // any number of hashnames.
    auto minted = [&](int n) {
        THParts parts = fixtureParts("A");
        parts["1f"] = junkFingerprint(n);
        return registry.identityFromParts(parts, fixtureKey("A"));
    };
    auto first = minted(1);
    auto second = minted(2);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    // A third hashname from the same key is refused, and so is the key's
    // plain hashname while the two are held...
    EXPECT_FALSE(minted(3));
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), fixtureKey("A")));
    EXPECT_TRUE(ctx.log->contains("live identities already"));
    EXPECT_EQ(registry.size(), 2u);
    // ...while the two already known are still found and updated.
    EXPECT_EQ(minted(1), first);
    // Another key is not affected.
    EXPECT_TRUE(registry.identityFromParts(fixtureParts("B"), fixtureKey("B")));

    // Once nobody holds one of them, it no longer counts.
    second.reset();
    // This takes the place that second gave up, though the test has not called sweep(). The limit
    // therefore counts identities still in use, not entries ever made.
    auto plain = registry.identityFromParts(fixtureParts("A"), fixtureKey("A"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->parts(), fixtureParts("A"));
    // first and plain now fill both places, so a hashname accepted earlier is refused. Dropping
    // plain before this line would let it in again.
    EXPECT_FALSE(minted(2));
    EXPECT_EQ(minted(1), first);
}

TEST(THIdentity, UnusedIdentitiesExpireAndHeldOnesStayTheSameObject)
{
    THTestContext ctx;
    auto& registry = ctx->identities();
    auto name = [](int n) {
        char text[65];
        // Writes n + 1 as 64 lowercase hex digits, the form the registry accepts: name(0) ends in
        // 1 and name(100) in 65. The buffer's extra byte holds the terminator.
        std::snprintf(text, sizeof text, "%064x", n + 1);
        return std::string(text);
    };
    auto held = registry.identityFromHashname(name(0));
    auto seed = registry.identityFromHashname(name(1));
    seed->setIsSeed(true);
    auto withChannel = registry.identityFromHashname(name(2));
    withChannel->channels()[3] = std::make_shared<THChannel>();
    auto withLine = registry.identityFromHashname(name(3));
    auto line = std::make_shared<THLine>(*ctx);
    withLine->setCurrentLine(line);
    auto withRelay = registry.identityFromHashname(name(4));
    withRelay->setRelay(std::make_shared<THRelay>(*ctx, withRelay));
    auto unused = registry.identityFromHashname(name(5));
    auto* heldAddress = held.get();
    // The registry keeps these alive on its own while they are in use.
    THIdentity* channelOwner = withChannel.get();
    THIdentity* lineOwner = withLine.get();
    THIdentity* relayOwner = withRelay.get();
    for (auto* identity : { &seed, &withChannel, &withLine, &withRelay, &unused }) {
        // Drops the test's shared pointer. It is not THIdentity::reset(), which would clear the
        // very state that should keep the identity alive.
        identity->reset();
    }

    // Six identities were made and only name(5) is neither held nor in use, so one goes and five
    // stay.
    EXPECT_EQ(registry.sweep(), 1u);
    // find() only looks. identityFromHashname() would create the missing entry and hide the
    // removal.
    EXPECT_FALSE(registry.find(name(5)));
    EXPECT_EQ(registry.size(), 5u);
    EXPECT_EQ(registry.identityFromHashname(name(0)).get(), heldAddress);
    for (int n = 1; n <= 4; ++n) {
        EXPECT_TRUE(registry.find(name(n))) << n;
    }

    // Left alone, the registry sweeps by itself as it grows: thousands of
    // hashnames nobody keeps leave a bounded map.
    std::size_t largest = 0;
    for (int n = 100; n < 5100; ++n) {
        registry.identityFromHashname(name(n));
        // The peak is tracked at each step, since the size after the loop could be small just
        // because a sweep had run.
        largest = std::max(largest, registry.size());
    }
    EXPECT_LE(largest, 2 * THIdentityRegistry::kMinSweepSize);
    EXPECT_EQ(registry.identityFromHashname(name(0)).get(), heldAddress);

    // Once the application lets go, it goes too; no longer in use, the
    // others follow.
    held.reset();
    channelOwner->closeChannels();
    lineOwner->setCurrentLine(nullptr);
    relayOwner->setRelay(nullptr);
    line.reset();
    registry.sweep();
    EXPECT_FALSE(registry.find(name(0)));
    EXPECT_FALSE(registry.find(name(2)));
    EXPECT_FALSE(registry.find(name(3)));
    EXPECT_FALSE(registry.find(name(4)));
    // The seed flag was never cleared, so this one outlives the sweep with no holder, channel,
    // line or relay.
    EXPECT_TRUE(registry.find(name(1)));
}

TEST(THIdentity, RegistryNeverHandsOutAnotherObjectForOurOwnHashname)
{
    THTestContext ctx;
    auto local = std::make_shared<THIdentity>(*ctx);
    local->addCipherSet(fixtureKey("A"));
    ctx->setLocalIdentity(local);
    auto& registry = ctx->identities();
    EXPECT_EQ(registry.identityFromHashname(local->hashname()), local);
    EXPECT_EQ(registry.find(local->hashname()), local);
    // Key and parts agree here, yet the call is refused because they are the node's own.
    EXPECT_FALSE(registry.identityFromParts(fixtureParts("A"), fixtureKey("A")));
    // The local identity is found through the registry without being counted as one of its
    // entries.
    EXPECT_EQ(registry.size(), 0u);
    // The local identity keeps its own keys.
    EXPECT_EQ(local->cipherPart("2a"), local->cipherParts().begin()->second);
    EXPECT_EQ(local->parts(), fixtureParts("A"));
}

TEST(THIdentity, AddCipherSetRefusesDuplicatesAndBuildsParts)
{
    THTestContext ctx;
    THIdentity local(*ctx);
    EXPECT_TRUE(local.addCipherSet(fixtureKey("A")));
    // The clash is over the set id 2a, though the key differs. The first key stays, as the parts
    // below show.
    EXPECT_FALSE(local.addCipherSet(fixtureKey("B")));
    EXPECT_TRUE(ctx.log->contains("Tried to add an already existing cipher set."));
    EXPECT_EQ(local.parts(), fixtureParts("A"));
    EXPECT_EQ(local.hashname(), wireVectors()["cs2a"]["A"]["hashname"].get<std::string>());
}

TEST(THIdentity, PathsAreUniqueAndLocalOnesOfferedOnlyToLocalPeers)
{
    THTestContext ctx;
    auto local = std::make_shared<THIdentity>(*ctx);
    // The local node takes B's key because the peer below uses A's, and the registry refuses parts
    // that are the node's own.
    local->addCipherSet(fixtureKey("B"));
    local->addPath(path("192.168.1.10", 4000));
    ctx->setLocalIdentity(local);

    auto peer = ctx->identities().identityFromParts(fixtureParts("A"), fixtureKey("A"));
    auto far = ctx->identities().identityFromHashname(std::string(64, 'f'));
    peer->addPath(path("203.0.113.5", 42424));
    // A separate object with the same address and port, so duplicates are recognised by content,
    // not by pointer.
    peer->addPath(path("203.0.113.5", 42424));
    EXPECT_EQ(peer->availablePaths().size(), 1u);
    EXPECT_FALSE(peer->isLocal());
    peer->addPath(path("192.168.1.20", 42424)); // same LAN, but not our address
    EXPECT_FALSE(peer->isLocal());
    // Our path uses port 4000 and this one 42424, so being local depends on the address alone.
    peer->addPath(path("192.168.1.10", 42424)); // our own address: same host
    EXPECT_TRUE(peer->isLocal());
    EXPECT_TRUE(peer->pathMatching(path("192.168.1.20", 42424)->information()));

    local->addPath(path("198.51.100.7", 4000));
    // Lists the addresses that local would offer. A LAN address needs both allowLocal and a peer
    // that is local: peer with true gets both, while peer with false and far with true get only
    // the public one.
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
    // The first check brought second to 1, level with first. This one takes it to 2, and only a
    // strictly higher priority switches the active path.
    peer->checkPriorityPath(second);
    EXPECT_EQ(peer->activePath(), second);

    auto bridge = path("203.0.113.7", 3);
    bridge->setIsBridge(true);
    // Far above second's 2, so the bridge would win if rank alone decided. The check sets it back
    // to 0 instead.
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
        // A new node for each pass, so the second starts with no state left on A's identity by the
        // first.
        THTestContext node;
        auto peer = node->identities().identityFromParts(fixtureParts("A"), fixtureKey("A"));
        std::string hashname = peer->hashname();
        peer->setIsSeed(seed);
        peer->addPath(path("203.0.113.5", 42424));
        peer->setActivePath(peer->availablePaths().front());
        auto line = std::make_shared<THLine>(*node);
        line->setToIdentity(peer);
        peer->setCurrentLine(line);
        // Held here so that its state can still be read once reset() has emptied the channel map.
        auto channel = std::make_shared<THChannel>();
        peer->channels()[3] = channel;

        // This is the identity's own reset(), called through the pointer. The object and its
        // registry entry survive, and the line and channels end for seeds as well.
        peer->reset();
        EXPECT_EQ(peer->hashname(), hashname);
        EXPECT_EQ(node->identities().find(hashname), peer);
        EXPECT_FALSE(peer->currentLine());
        EXPECT_TRUE(line->isClosed());
        EXPECT_TRUE(peer->channels().empty());
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        // With seed false the parts must be empty, with seed true they must remain. The two checks
        // below follow the same pattern for paths.
        EXPECT_EQ(peer->parts().empty(), !seed);
        EXPECT_EQ(peer->availablePaths().empty(), !seed);
        EXPECT_EQ(static_cast<bool>(peer->activePath()), seed);
    }
}

} // namespace
