// The node tool's readers of outside JSON: identity descriptions (connect
// commands and seed files) and identity files, for nodes holding 2a, 3a or
// both.

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "ZNDescription.h"
#include "ZNKeyFile.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"

#include <gtest/gtest.h>
#include <set>

namespace {

// Fixture key pairs: A and B hold 2a keys, C and D 3a keys.
bool is2a(const std::string& fixture)
{
    return fixture == "A" || fixture == "B";
}

// The recorded vectors are grouped by cipher set first and by fixture letter second, so the letter
// decides which group to look in.
const nlohmann::json& entry(const std::string& fixture)
{
    return wireVectors()[is2a(fixture) ? "cs2a" : "cs3a"][fixture];
}

std::shared_ptr<THCipherSet> privateSet(const std::string& fixture)
{
    const auto& v = entry(fixture);
    if (is2a(fixture)) {
        // A 2a set is made from the PKCS8 private key alone, with the public key left empty, while
        // a 3a set is given both of its keys.
        return THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["privateKeyPkcs8"]));
    }
    return THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]), fixtureBase64(v["secretKey"]));
}

// Sets are stored under the identifier they report themselves. Two fixtures of the same kind, such
// as A and B, would share the key "2a" and the later one would replace the earlier.
ZNCipherSets privateSets(const std::vector<std::string>& fixtures)
{
    ZNCipherSets sets;
    for (const auto& fixture : fixtures) {
        auto set = privateSet(fixture);
        sets[set->identifier()] = set;
    }
    return sets;
}

// {"parts","keys"} of the fixtures combined, as another node publishes it.
nlohmann::json description(const std::vector<std::string>& fixtures)
{
    // Both members start as objects so that the fixtures can be merged into them; B and D together
    // give parts and keys for 2a and 3a. No "hashname" or "paths" is written, so rows that need
    // one add it.
    nlohmann::json d { { "parts", nlohmann::json::object() }, { "keys", nlohmann::json::object() } };
    for (const auto& fixture : fixtures) {
        d["parts"].update(entry(fixture)["parts"]);
        d["keys"].update(entry(fixture)["keys"]);
    }
    return d;
}

std::set<std::string> csidsOf(const std::shared_ptr<THIdentity>& identity)
{
    std::set<std::string> found;
    for (const auto& [csid, set] : identity->cipherParts()) {
        found.insert(csid);
    }
    return found;
}

// One peer description offered to a node that holds the local fixtures' keys, with the outcome to
// expect.
struct DescriptionRow
{
    const char* name;
    std::vector<std::string> local;
    nlohmann::json peer;
    // The cipher parts the registered peer holds; empty: refused.
    std::set<std::string> expected;
    // A piece of the error text that must appear when the description is refused. Accepted rows
    // leave it empty and it is not read for them.
    const char* errorFragment;
};

// Googletest finds this by its name and argument types, and so prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const DescriptionRow& row, std::ostream* out)
{
    *out << row.name;
}

class ZNDescriptionFrom : public ::testing::TestWithParam<DescriptionRow>
{
};

TEST_P(ZNDescriptionFrom, RegistersEveryMatchingKeyOrNothing)
{
    const auto& row = GetParam();
    // A fresh context for each row, so that an identity registered by one row cannot be found by
    // the next.
    THTestContext ctx;
    auto local = std::make_shared<THIdentity>(*ctx);
    for (const auto& [csid, set] : privateSets(row.local)) {
        local->addCipherSet(set);
    }
    ctx->setLocalIdentity(local);
    std::string error;
    // The identity is registered in the context as part of this call, which is why a refusal is
    // checked against the registry below and not only by the empty result.
    auto identity = ZNDescription::identityFrom(*ctx, nullptr, row.peer, error);
    if (row.expected.empty()) {
        EXPECT_FALSE(identity);
        EXPECT_NE(error.find(row.errorFragment), std::string::npos) << error;
        // A refused description registers nothing.
        if (row.peer.contains("parts") && row.peer["parts"].is_object()) {
            // The hashname is needed to look the peer up, and it can be computed only when the
            // parts are all text: converting any other value to THParts would throw.
            auto parts = row.peer["parts"];
            bool textParts = true;
            for (const auto& [csid, value] : parts.items()) {
                textParts = textParts && value.is_string();
            }
            if (textParts) {
                EXPECT_FALSE(ctx->identities().find(THIdentity::hashnameForParts(parts.get<THParts>())));
            }
        }
        return;
    }
    ASSERT_TRUE(identity) << error;
    EXPECT_EQ(csidsOf(identity), row.expected);
    // The hashname covers all the parts the peer sent, including those of a set the local node
    // does not hold. Dropping such a part would change the peer's name.
    EXPECT_EQ(identity->hashname(), THIdentity::hashnameForParts(row.peer["parts"].get<THParts>()));
}

// Takes the base by value, so the caller's JSON stays as it was. A JSON pointer to a missing
// member creates it: "/paths" adds a member, while "/keys/3a" on a description of B and D replaces
// D's key.
nlohmann::json with(nlohmann::json base, const nlohmann::json::json_pointer& at, nlohmann::json value)
{
    base[at] = std::move(value);
    return base;
}

// The spoiled rows start from a description that would be accepted and change one member. In
// 3a_key_of_another_node the part is still D's while the key is C's, so the key no longer fits its
// fingerprint; the 2a half is intact, yet the whole description is refused. In
// 3a_key_without_its_part B's description has only a 2a part, so D's key has nothing to be checked
// against.
const DescriptionRow kDescriptionRows[] = {
    { "2a_peer_of_2a_node", { "A" }, description({ "B" }), { "2a" }, "" },
    { "both_peer_of_both_node", { "A", "C" }, description({ "B", "D" }), { "2a", "3a" }, "" },
    // Keys of a set this node lacks are still kept, for later use.
    { "both_peer_of_2a_node", { "A" }, description({ "B", "D" }), { "2a", "3a" }, "" },
    { "3a_peer_of_both_node", { "A", "C" }, description({ "D" }), { "3a" }, "" },
    { "3a_peer_of_2a_node", { "A" }, description({ "D" }), {}, "no key of a cipher set this node holds" },
    { "unknown_set_only", { "A" },
        nlohmann::json { { "parts", { { "4a", std::string(64, 'a') } } }, { "keys", { { "4a", "AAAA" } } } }, {},
        "no 2a or 3a key" },
    { "3a_key_of_another_node", { "A", "C" },
        with(description({ "B", "D" }), nlohmann::json::json_pointer("/keys/3a"), entry("C")["keys"]["3a"]), {},
        "fingerprint" },
    { "3a_key_too_short", { "A", "C" },
        with(description({ "B", "D" }), nlohmann::json::json_pointer("/keys/3a"), "AAAA"), {}, "3a public key" },
    { "3a_key_without_its_part", { "A", "C" },
        with(description({ "B" }), nlohmann::json::json_pointer("/keys/3a"), entry("D")["keys"]["3a"]), {},
        "\"parts\".3a" },
    { "paths_not_an_array", { "A" }, with(description({ "B" }), nlohmann::json::json_pointer("/paths"), "x"), {},
        "\"paths\"" },
    { "wrong_hashname", { "A" },
        with(description({ "B" }), nlohmann::json::json_pointer("/hashname"), entry("A")["hashname"]), {},
        "\"hashname\"" },
};

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ZNDescriptionFrom, ::testing::ValuesIn(kDescriptionRows),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZNDescription, DescribesEverySetUnderOneHashname)
{
    // The description is built here from private sets, and must publish the same parts and keys as
    // the recorded fixtures.
    auto d = ZNDescription::describe(privateSets({ "A", "C" }));
    auto expected = description({ "A", "C" });
    EXPECT_EQ(d["parts"], expected["parts"]);
    EXPECT_EQ(d["keys"], expected["keys"]);
    EXPECT_EQ(d["hashname"], THIdentity::hashnameForParts(expected["parts"].get<THParts>()));
    // A single set gives the fixture's own hashname.
    EXPECT_EQ(ZNDescription::describe(privateSets({ "C" }))["hashname"], entry("C")["hashname"]);
}

// One identity file and the cipher sets that must come out of it.
struct KeyFileRow
{
    const char* name;
    nlohmann::json file;
    std::set<std::string> expected; // empty: refused
};

void PrintTo(const KeyFileRow& row, std::ostream* out)
{
    *out << row.name;
}

class ZNKeyFileParse : public ::testing::TestWithParam<KeyFileRow>
{
};

TEST_P(ZNKeyFileParse, LoadsEveryKeyOrRefusesWithAReason)
{
    const auto& row = GetParam();
    std::string error;
    // The parser takes the file's text, hence the dump. The second argument is the name used for
    // the file in error messages, and a refusal is expected to mention it.
    auto keys = ZNKeyFile::parse(row.file.dump(), "id.json", error);
    if (row.expected.empty()) {
        EXPECT_TRUE(keys.empty());
        EXPECT_NE(error.find("id.json"), std::string::npos) << error;
        return;
    }
    ASSERT_FALSE(keys.empty()) << error;
    std::set<std::string> found;
    for (const auto& [csid, set] : keys) {
        found.insert(csid);
        // A set holding just a public key would still have the right identifier, so the private
        // key is asked for separately.
        EXPECT_TRUE(set->hasPrivateKey());
    }
    EXPECT_EQ(found, row.expected);
    // What is written reads back as the same identity.
    std::string again;
    // The round trip writes the loaded keys, parses them again and compares the two descriptions.
    // If the second parse fails, its reason is in the text shown with the failure.
    auto reread = ZNKeyFile::parse(ZNKeyFile::fileJson(keys).dump(), "copy", again);
    EXPECT_EQ(ZNDescription::describe(reread), ZNDescription::describe(keys)) << again;
}

nlohmann::json keyFile(const std::vector<std::string>& fixtures)
{
    auto file = ZNKeyFile::fileJson(privateSets(fixtures));
    return file;
}

// A file is loaded whole or not at all. In unknown_set C's own 3a key is still valid, but the
// extra 4a entry refuses the file; in description_of_2a_only_beside_both_keys the keys are A's and
// C's while the parts name A's alone, so the two do not describe the same identity.
const KeyFileRow kKeyFileRows[] = {
    // A file from before 3a keys: the 2a private key alone, no description.
    { "old_2a_file_without_description",
        nlohmann::json { { "privateKeys", { { "2a", entry("A")["privateKeyPkcs8"] } } } }, { "2a" } },
    { "2a", keyFile({ "A" }), { "2a" } },
    { "3a", keyFile({ "C" }), { "3a" } },
    { "2a_and_3a", keyFile({ "A", "C" }), { "2a", "3a" } },
    { "description_of_2a_only_beside_both_keys",
        with(keyFile({ "A", "C" }), nlohmann::json::json_pointer("/parts"), entry("A")["parts"]), {} },
    { "3a_key_of_other_length", with(keyFile({ "C" }), nlohmann::json::json_pointer("/privateKeys/3a"), "AAAA"), {} },
    { "unknown_set", with(keyFile({ "C" }), nlohmann::json::json_pointer("/privateKeys/4a"), "AAAA"), {} },
    { "no_private_keys", nlohmann::json { { "privateKeys", nlohmann::json::object() } }, {} },
    { "key_not_text", with(keyFile({ "C" }), nlohmann::json::json_pointer("/privateKeys/3a"), 5), {} },
};

INSTANTIATE_TEST_SUITE_P(Rows, ZNKeyFileParse, ::testing::ValuesIn(kKeyFileRows),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
