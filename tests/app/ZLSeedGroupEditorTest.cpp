/*
 * Checks how pasted seed descriptions become entries in named seed group files. Descriptions are
 * built from the cs2a wire vector fixtures A and B, so hashname, parts and keys agree until a test
 * breaks one of them. The parser and the name rules are tested without a folder first. The last
 * test then drives one editor through adds, refusals and removals on a temporary folder, where
 * each step relies on the groups left by the steps before it. Entries that were accepted are read
 * back through ZLSeedPeer::parse, so the editor and the loader are held to the same format.
 */
#include "storage/ZLSeedGroupEditor.h"

#include "ZLStorageTestSupport.h"
#include "storage/ZLSeedPeer.h"

#include <gtest/gtest.h>

using namespace ZLTest;
using nlohmann::json;

namespace {

// The lookup result is dereferenced unchecked, so the fixture name must exist in the wire vectors.
std::string hashnameOf(const std::string& fixture)
{
    return *THWireVectors::text("/cs2a/" + fixture + "/hashname");
}

// What `zolan-node` prints as its "ready" description.
json description(const std::string& fixture,
    json paths = json::array({ { { "type", "ipv4" }, { "ip", "192.0.2.7" }, { "port", 42424 } } }))
{
    return {
        { "hashname", hashnameOf(fixture) },
        { "parts", { { "2a", *THWireVectors::text("/cs2a/" + fixture + "/parts/2a") } } },
        { "keys", { { "2a", *THWireVectors::text("/cs2a/" + fixture + "/keys/2a") } } },
        { "paths", paths },
    };
}

// Both arguments are json rather than string and int so that a case can pass a wrong type, such as
// the port as the text "42424".
json ipv4(const json& ip, const json& port)
{
    return json::array({ { { "type", "ipv4" }, { "ip", ip }, { "port", port } } });
}

} // namespace

TEST(ZLSeedGroupEditor, DescriptionsAcceptedOrRefusedWithTheReason)
{
    json withoutHashname = description("A");
    withoutHashname.erase("hashname");
    json fileMember = withoutHashname;
    // A single pair that starts with a string becomes an object, giving { hashname: description },
    // the shape of one member in a group file.
    fileMember = { { hashnameOf("A"), withoutHashname } };
    json wrongHashname = description("A");
    wrongHashname["hashname"] = hashnameOf("B");
    json keyOfAnother = description("A");
    // Only the key comes from B. The hashname and the part still agree with each other, so the
    // refusal has to come from comparing the key with its part.
    keyOfAnother["keys"]["2a"] = description("B")["keys"]["2a"];
    json hashnameNotText = description("A");
    hashnameNotText["hashname"] = 7;
    json noKeys = description("A");
    noKeys.erase("keys");
    // The ipv6 path has no port, yet the description is accepted: that path is dropped and one
    // ipv4 path is left.
    json mixedPaths = description("A",
        json::array({ { { "type", "ipv6" }, { "ip", "::1" } },
            { { "type", "ipv4" }, { "ip", "127.0.0.1" }, { "port", 42424 } } }));

    struct Case
    {
        const char* name;
        std::string text;
        // Empty: accepted.
        const char* reason;
    };
    const Case cases[] = {
        { "ready description", description("A").dump(), "" },
        { "without its hashname", withoutHashname.dump(), "" },
        { "one member of a seed file", fileMember.dump(), "" },
        { "loopback seed, ipv6 path dropped", mixedPaths.dump(), "" },
        { "not JSON", "{\"hashname\": ", "not JSON" },
        { "empty", "", "not JSON" },
        { "an array", "[1, 2]", "JSON object" },
        { "hashname of other keys", wrongHashname.dump(), "hashname is not the one of these keys" },
        { "key of another part", keyOfAnother.dump(), "does not match its part" },
        { "no keys", noKeys.dump(), "\"keys\"" },
        { "hashname not text", hashnameNotText.dump(), "not text" },
        { "address out of range", description("A", ipv4("300.1.2.3", 42424)).dump(), "bad address or port" },
        { "address not dotted", description("A", ipv4("seed.example", 42424)).dump(), "bad address or port" },
        { "port zero", description("A", ipv4("192.0.2.7", 0)).dump(), "bad address or port" },
        { "port too large", description("A", ipv4("192.0.2.7", 70000)).dump(), "bad address or port" },
        { "port as text", description("A", ipv4("192.0.2.7", "42424")).dump(), "bad address or port" },
        { "unspecified address", description("A", ipv4("0.0.0.0", 42424)).dump(), "cannot reach a seed" },
        { "multicast address", description("A", ipv4("224.0.0.1", 42424)).dump(), "cannot reach a seed" },
        { "no paths", description("A", json::array()).dump(), "no ipv4 path" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto entry = ZLSeedGroupEditor::parseDescription(c.text, error);
        if (*c.reason == '\0') {
            // Fatal because the entry is dereferenced next; a failure here ends the whole test,
            // and the remaining cases do not run.
            ASSERT_TRUE(entry) << error;
            EXPECT_EQ(entry->hashname, hashnameOf("A"));
            // What is stored passes the loader's own check, with only the
            // ipv4 paths.
            auto loaded = ZLSeedPeer::parse(entry->hashname, entry->description);
            ASSERT_TRUE(loaded);
            ASSERT_EQ(loaded->paths.size(), 1u);
            EXPECT_EQ(loaded->paths[0].type, "ipv4");
            // The hashname is kept beside the description, since in the group file it is the
            // member's key.
            EXPECT_FALSE(entry->description.contains("hashname"));
        } else {
            EXPECT_FALSE(entry);
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        }
    }
}

TEST(ZLSeedGroupEditor, GroupNames)
{
    // A null second value means the name must be refused. The last row is made of digits, which
    // the second row shows are allowed, so its length is what rules it out.
    const std::pair<const char*, const char*> cases[] = {
        { "  My Home Seeds ", "my home seeds" },
        { "o'brien-2.lab_x", "o'brien-2.lab_x" },
        { "", nullptr },
        { "   ", nullptr },
        { "../etc", nullptr },
        { "a/b", nullptr },
        { ".hidden", nullptr },
        { "ünïcode", nullptr },
        { "0123456789012345678901234567890123456789012345678901234567890123456789", nullptr },
    };
    for (const auto& [text, expected] : cases) {
        std::string error;
        auto name = ZLSeedGroupEditor::groupName(text, error);
        if (expected) {
            // Comparing the optional itself makes a refused name a plain test failure instead of a
            // dereference of nothing.
            EXPECT_EQ(name, std::string(expected)) << text;
        } else {
            EXPECT_FALSE(name) << text;
            EXPECT_NE(error, "") << text;
        }
    }
}

TEST(ZLSeedGroupEditor, AddRemoveAndDuplicates)
{
    TempDir temp;
    ZLSeedGroupEditor editor(ZLSeedGroupEditor::folderIn(temp.path()));
    std::string error;
    EXPECT_TRUE(editor.groups().empty());

    // A bad entry makes no group.
    EXPECT_FALSE(editor.addSeed("Home", "nonsense", error));
    // The entry has to be checked before the group is created, or a failed add would leave an
    // empty group behind.
    EXPECT_FALSE(editor.hasGroup("home"));

    EXPECT_EQ(editor.addSeed("Home", description("A").dump(), error), "home") << error;
    EXPECT_EQ(editor.addSeed("home", description("B").dump(), error), "home") << error;
    // The third spelling leads to the same group, "home", where A was stored under "Home", so this
    // is a duplicate.
    EXPECT_FALSE(editor.addSeed("HOME", description("A").dump(), error));
    EXPECT_NE(error.find("in the group already"), std::string::npos) << error;
    // The same seed may be in another group.
    EXPECT_EQ(editor.addSeed("work", description("A").dump(), error), "work") << error;

    EXPECT_EQ(editor.groups(), (std::vector<std::string> { "home", "work" }));
    auto home = editor.seeds("home", error);
    ASSERT_TRUE(home);
    std::vector<std::string> both { hashnameOf("A"), hashnameOf("B") };
    // The expected list is sorted because the comparison depends on order and nothing here fixes
    // which fixture's hashname comes first.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(*home, both);

    // The file is a seed group as the loader reads it.
    auto file = json::parse(readFile(editor.folder() / "home.json"));
    ASSERT_TRUE(file.is_object());
    for (const auto& [hashname, entry] : file.items()) {
        EXPECT_TRUE(ZLSeedPeer::parse(hashname, entry)) << hashname;
    }

    EXPECT_TRUE(editor.removeSeed("home", hashnameOf("A"), error)) << error;
    EXPECT_EQ(editor.seeds("home", error), (std::vector<std::string> { hashnameOf("B") }));
    // Removing a seed that is already gone is reported as an error, not passed over as done.
    EXPECT_FALSE(editor.removeSeed("home", hashnameOf("A"), error));
    EXPECT_NE(error.find("not in the group"), std::string::npos);

    // A group file edited by hand into something else is never rewritten.
    writeFile(editor.folder() / "mine.json", "[\"my notes\"]");
    EXPECT_FALSE(editor.addSeed("mine", description("A").dump(), error));
    EXPECT_NE(error.find("not a seed group"), std::string::npos) << error;
    EXPECT_EQ(readFile(editor.folder() / "mine.json"), "[\"my notes\"]");
}
