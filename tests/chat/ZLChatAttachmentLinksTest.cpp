/*
 * Checks two rules that decide what a received message can make this device fetch and where it is
 * stored. The first tests feed HTML to the link finder and compare the names it returns, for
 * single links and for far too many. The last one asks the fetcher for local file names in a
 * folder prepared with taken names. No network or chat session is involved.
 */
#include "chat/ZLChatAttachmentLinks.h"

#include "chat/ZLChatAttachmentFetcher.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const std::string kSender(64, 'a');
const std::string kOther(64, 'b');
const std::string kChat = "0123abcd";
// The part after the @ differs from both device hashnames, so a link cannot match by confusing the
// chat's identifier with the sender.
const std::string kFull = kChat + "@" + std::string(64, 'c');

std::string url(const std::string& host, const std::string& rest)
{
    return "thtp://" + host + rest;
}

// The process id and the object's address make the name, so test processes running side by side,
// or two folders alive at once, do not share a directory.
struct TempFolder
{
    TempFolder()
    {
        path = std::filesystem::temp_directory_path()
            / ("zolan-links-" + std::to_string(::getpid()) + "-"
                + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(path);
    }
    ~TempFolder()
    {
        // The overload with an error code does not throw when the removal fails, which matters in
        // a destructor.
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::filesystem::path path;
};

} // namespace

TEST(ZLChatAttachmentLinks, OnlyThisChatsAttachmentsOnTheSendersDevice)
{
    const std::string good = url(kSender, "/chat/" + kChat + "/attachments/a.png");
    struct Case
    {
        const char* what;
        std::string html;
        std::vector<std::string> names;
    };
    // Most refused cases change one point of a link that would otherwise be accepted. Names are
    // judged after decoding: my%20pic.png becomes "my pic.png", while ..%2F..%2Fapp.db would
    // decode to ../../app.db and is dropped. Attribute names may be in upper case, but the host
    // may not.
    std::vector<Case> cases {
        { "image", "<div><img src=\"" + good + "\" class=\"attachment\"></div>", { "a.png" } },
        { "link, single quotes, upper-case attribute", "<a HREF='" + good + "'>a</a>", { "a.png" } },
        { "escaped name is decoded",
            "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/my%20pic.png") + "\">", { "my pic.png" } },
        { "full identifier in the path", "<img src=\"" + url(kSender, "/chat/" + kFull + "/attachments/b.png") + "\">",
            { "b.png" } },
        { "the same URL twice is one attachment", "<img src=\"" + good + "\"><a href=\"" + good + "\">x</a>",
            { "a.png" } },
        { "another device", "<img src=\"" + url(kOther, "/chat/" + kChat + "/attachments/a.png") + "\">", {} },
        { "another chat", "<img src=\"" + url(kSender, "/chat/99999999/attachments/a.png") + "\">", {} },
        { "another resource", "<img src=\"" + url(kSender, "/chat/" + kChat + "/roster") + "\">", {} },
        { "the profile picture", "<img src=\"" + url(kSender, "/profile/thumbnail.png") + "\">", {} },
        { "encoded slash", "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/..%2F..%2Fapp.db") + "\">",
            {} },
        { "dot dot", "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/..") + "\">", {} },
        { "deeper path", "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/a/b.png") + "\">", {} },
        { "NUL in the name", "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/a%00.png") + "\">", {} },
        { "a query", "<img src=\"" + good + "?x=1\">", {} },
        { "upper-case host", "<img src=\"" + url(std::string(64, 'A'), "/chat/" + kChat + "/attachments/a.png") + "\">",
            {} },
        { "file URL", "<img src=\"file:///a.png\">", {} },
        { "in the text, not an attribute", "see " + good, {} },
        { "attribute name inside another", "<img datasrc=\"" + good + "\">", {} },
        { "unclosed quote", "<img src=\"" + good, {} },
    };
    for (const auto& c : cases) {
        auto links = ZLChatAttachmentLinks::find(c.html, kSender, kChat, kFull);
        std::vector<std::string> names;
        for (const auto& link : links) {
            names.push_back(link.name);
        }
        // Comparing the whole list also catches a duplicate or an extra link, not just a missing
        // one.
        EXPECT_EQ(names, c.names) << c.what;
    }
    // The link itself is a good one; with a sender that is no hashname, nothing can match.
    EXPECT_TRUE(ZLChatAttachmentLinks::find("<img src=\"" + good + "\">", "not-a-hashname", kChat, kFull).empty());
}

TEST(ZLChatAttachmentLinks, ManyLinksAreCut)
{
    std::string html;
    for (std::size_t i = 0; i < ZLChatAttachmentLinks::kMaxLinks * 4; ++i) {
        // Each link gets a name of its own, p0.png, p1.png and so on. Repeated URLs would be
        // merged into one attachment and the limit would never be reached.
        html += "<img src=\"" + url(kSender, "/chat/" + kChat + "/attachments/p" + std::to_string(i) + ".png") + "\">";
    }
    EXPECT_EQ(ZLChatAttachmentLinks::find(html, kSender, kChat, kFull).size(), ZLChatAttachmentLinks::kMaxLinks);
}

TEST(ZLChatAttachmentFetcher, LocalNamesStayInsideAndNeverReplace)
{
    TempFolder folder;
    std::ofstream(folder.path / "taken.png") << "x";
    std::ofstream(folder.path / "taken-2.png") << "x";
    // The link's target does not exist, so a check that follows links would call this name free,
    // and writing to it would create the target instead. The name has to count as taken.
    std::filesystem::create_symlink(folder.path / "nowhere", folder.path / "dangling.png");
    std::string longStem(250, 'n');
    struct Case
    {
        std::string name;
        std::vector<std::string> served;
        std::string expected;
    };
    // Numbering goes on to the first free name: taken.png and taken-2.png exist, so the result is
    // taken-3.png. A name being served counts as taken even with no such file in the folder.
    // Hidden names and names with a path are replaced whole, not trimmed. An overlong stem is
    // replaced but keeps its extension, and an overlong extension is dropped.
    std::vector<Case> cases {
        { "free.png", {}, "free.png" },
        { "taken.png", {}, "taken-3.png" },
        { "dangling.png", {}, "dangling-2.png" },
        { "served.png", { "served.png" }, "served-2.png" },
        { "noextension", {}, "noextension" },
        { ".hidden", {}, "attachment" },
        { "../escape.png", {}, "attachment" },
        { "a/b.png", {}, "attachment" },
        { "", {}, "attachment" },
        { "..", {}, "attachment" },
        { longStem + ".png", {}, "attachment.png" },
        { "x." + longStem, {}, "x" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZLChatAttachmentFetcher::localName(folder.path, c.name, c.served), c.expected) << c.name;
    }
}
