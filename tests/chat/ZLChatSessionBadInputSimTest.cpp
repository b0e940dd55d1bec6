#include "ZLChatSimSupport.h"

#include <fstream>
#include <sstream>

using namespace ZLChatTest;

// A group chat (host h, members a and b) where b and an outsider m feed a
// everything a hostile or broken peer could: forged host joins, a roster
// offered through the id resource, hostile ids and names, another sender's
// id, oversized texts. None of it may change what a shows or stores, and
// the chat's channels must stay usable afterwards.

namespace {

class ZLChatSessionBadInput : public THSimSeedTest
{
};

// What a's store holds about the session, in one comparable text.
std::string storedSummary(MemoryStore& store, const std::string& chat)
{
    std::ostringstream out;
    const auto& record = store.sessions[chat];
    out << record.hostHashname << ' ' << record.isOpen << ' ' << record.joinID << ' ' << record.secret << ' '
        << record.sequence << ' ' << record.currentMessageID << ' ' << record.locked << ' ';
    for (const auto& member : record.members) {
        out << member.deviceHashname << '=' << member.joinID << '/' << member.verified << ' ';
    }
    out << "seen " << store.seenIds[chat].size() << " kept " << store.kept[chat].size();
    return out.str();
}

ZLPacket chatPacket(const nlohmann::json& inner, const std::string& body = "")
{
    ZLPacket packet;
    packet.setType(ZLChatSession::kChannelType);
    packet.json() = inner;
    packet.body() = THBytes(body.begin(), body.end());
    return packet;
}

// An outsider's end of a chat channel: keeps what it hears.
class OutsiderChannel : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket&) override { return true; }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError& error) override
    {
        failure = error.localizedDescription;
    }
    std::string failure;
};

} // namespace

TEST_P(ZLChatSessionBadInput, NothingStoredChangesAndChannelsStayUsable)
{
    THSimulator sim(seed());
    ChatDevice h(sim, "F1", 0);
    ChatDevice a(sim, "F2", 1);
    ChatDevice b(sim, "F3", 2);
    ChatDevice m(sim, "F4", 3);
    meshUp(sim, { &h, &a, &b, &m });

    // b answers a's request for its id card with its true id and a roster
    // that would let m in and block a's own device.
    int forgedServed = 0;
    b.registry.forgedIdAnswer = [&](const std::string& path) -> std::optional<ZLTHTPChatResponder::Answer> {
        if (path.find("/id/") == std::string::npos || b.registry.sessions.empty()) {
            return std::nullopt;
        }
        ++forgedServed;
        ZLTHTPChatResponder::Answer answer;
        answer.response.json() = { { "status", 200 }, { "id", b.registry.sessions.front()->joinID() }, { "at", 1 },
            { "text", "b" }, { "*", "invited" }, { m.hashname(), "invited" }, { a.hashname(), "block" } };
        return answer;
    };

    auto hosted = h.registry.hosted({ a.hashname(), b.hashname() });
    auto chat = hosted->fullChatIdentifier();
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto sa = a.registry.find(chat);
            auto sb = b.registry.find(chat);
            auto pb = sa ? sa->participantWithDeviceHashname(b.hashname()) : nullptr;
            auto pa = sb ? sb->participantWithDeviceHashname(a.hashname()) : nullptr;
            return pa && pb && pa->hasOpenChannel() && pb->hasOpenChannel() && pa->verified && pb->verified;
        },
        20'000));
    sim.runFor(3000);
    auto sa = a.registry.find(chat);
    auto sb = b.registry.find(chat);
    auto fromHost = hosted->sendMessage("from the host");
    auto fromB = sb->sendMessage("from b");
    auto own = sa->sendMessage("from a");
    ASSERT_TRUE(sim.runUntil(
        [&] { return sa->messages().size() == 3 && hosted->messages().size() == 3 && sb->messages().size() == 3; },
        10'000));
    ASSERT_TRUE(sim.runUntil([&] { return a.registry.store.kept[chat].empty(); }, 10'000));

    // The roster offered on the id path (with b's true id) changed nothing.
    EXPECT_GE(forgedServed, 1);
    EXPECT_EQ(a.events.count(std::string(ZLWarningEvent), "join response lacks id"), 0u);
    EXPECT_EQ(sa->rosterHash(), hosted->rosterHash());
    EXPECT_EQ(sa->participants().size(), 2u);
    EXPECT_EQ(sa->participantWithDeviceHashname(m.hashname()), nullptr);

    const auto before = storedSummary(a.registry.store, chat);
    const auto hostBefore = sa->participantWithDeviceHashname(h.hashname());
    const auto hostChannel = hostBefore->channel;
    const auto hostJoin = hostBefore->joinID;
    auto& seenByB = b.registry.recorder(*sb);
    const auto receiptsForB = seenByB.countState(*fromB, a.hashname(), "received");

    // b, a member, sends what no well-behaved peer sends.
    auto toA = sb->participantWithDeviceHashname(a.hashname())->channel;
    ASSERT_TRUE(toA);
    std::string hostile = "0123abcd,5";
    struct Case
    {
        const char* name;
        ZLPacket packet;
    };
    std::vector<Case> cases {
        { "traversal id", chatPacket({ { "id", "../../x,1" }, { "type", "chat" }, { "text", "x" } }) },
        { "upper-case id", chatPacket({ { "id", "0123ABCD,5" }, { "type", "chat" }, { "text", "x" } }) },
        { "counter too long", chatPacket({ { "id", "0123abcd,99999999999" }, { "type", "chat" }, { "text", "x" } }) },
        { "numeric id", chatPacket({ { "id", 5 }, { "type", "chat" }, { "text", "x" } }) },
        { "bad after", chatPacket({ { "id", hostile }, { "after", "../x" }, { "type", "chat" }, { "text", "x" } }) },
        { "text not a string", chatPacket({ { "id", hostile }, { "type", "chat" }, { "text", 7 } }) },
        { "host's id", chatPacket({ { "id", *fromHost }, { "type", "chat" }, { "text", "rewritten" } }) },
        { "a's own id", chatPacket({ { "id", *own }, { "type", "chat" }, { "text", "rewritten" } }) },
        { "own id again, new text", chatPacket({ { "id", *fromB }, { "type", "chat" }, { "text", "rewritten" } }) },
        { "unknown receipt word", chatPacket({ { "id", *own }, { "type", "state" }, { "text", "deleted" } }) },
        { "receipt for no message", chatPacket({ { "id", hostile }, { "type", "state" }, { "text", "read" } }) },
        { "roster on the channel",
            chatPacket({ { "*", "invited" }, { m.hashname(), "invited" }, { a.hashname(), "block" } }) },
    };
    ZLPacket otherChat = chatPacket(nlohmann::json::object());
    otherChat.headers()["to"] = "0123abcd@" + h.hashname();
    otherChat.headers()["from"] = "0123abcd,1000";
    cases.push_back({ "join from b naming another chat", otherChat });
    for (const auto& c : cases) {
        c.packet.sendOnReliableChannel(*toA);
    }
    // A chunk whose inner packet's JSON length points past its end.
    THPacket undecodable(nlohmann::json { { "type", "chat" }, { "done", true } });
    undecodable.setBody(THBytes { 0xff, 0xff, 'x' });
    toA->sendPacket(std::move(undecodable));

    // m, no member, forges the host's join: from the host's own join id,
    // with the current digest and with another, then writes a message.
    std::vector<std::shared_ptr<THReliableChannel>> forged;
    auto outsider = std::make_shared<OutsiderChannel>();
    auto identityOfA = m.node.context->identities().identityFromHashname(a.hashname());
    ASSERT_TRUE(identityOfA);
    for (const auto& digest : { hosted->rosterHash(), std::string("00000000") }) {
        auto channel = std::make_shared<THReliableChannel>(identityOfA);
        channel->setDelegate(outsider);
        ZLPacket join = chatPacket(nlohmann::json::object());
        join.headers()["to"] = chat;
        join.headers()["from"] = hosted->joinID();
        join.headers()["roster"] = digest;
        m.node.sw().openChannel(channel, join.thPacket());
        chatPacket({ { "id", "0badf00d,1" }, { "type", "chat" }, { "text", "spam" } }).sendOnReliableChannel(*channel);
        forged.push_back(channel);
    }
    sim.runFor(15'000);

    // Every one of them reached a and was turned away.
    EXPECT_EQ(a.events.errors("message without a valid id"), 4u);
    EXPECT_EQ(a.events.count(std::string(ZLWarningEvent), "already held from another sender"), 2u);
    EXPECT_EQ(a.events.errors("join for another chat"), 1u);
    EXPECT_EQ(a.events.errors("decode of inner packet failed"), 1u);
    EXPECT_EQ(outsider->failure, "blocked");
    // A text over the limit is not sent (nor could the inner packet's JSON
    // carry one).
    EXPECT_FALSE(sb->sendMessage(std::string(ZLChatMessage::kMaxTextBytes + 1, 'x')));

    // Nothing a shows or stores moved.
    EXPECT_EQ(storedSummary(a.registry.store, chat), before);
    EXPECT_EQ(sa->messages().size(), 3u);
    EXPECT_EQ(sa->messageWithID(*fromHost)->text, "from the host");
    EXPECT_EQ(sa->messageWithID(*fromB)->text, "from b");
    EXPECT_EQ(sa->messageWithID(*own)->text, "from a");
    EXPECT_EQ(sa->messageWithID(*fromHost)->participant->deviceHashname, h.hashname());
    EXPECT_EQ(sa->rosterHash(), hosted->rosterHash());
    EXPECT_EQ(sa->participants().size(), 2u);
    EXPECT_EQ(sa->participantWithDeviceHashname(m.hashname()), nullptr);
    auto host = sa->participantWithDeviceHashname(h.hashname());
    EXPECT_EQ(host->channel, hostChannel);
    EXPECT_EQ(host->joinID, hostJoin);
    EXPECT_FALSE(sa->locked());
    EXPECT_EQ(sa->heldJoinCount(), 0u);
    for (const auto& channel : forged) {
        EXPECT_NE(channel->state(), THChannelState::Open) << "a forged host join was kept";
    }
    // The repeat of b's own id was acknowledged again, so b stops resending.
    EXPECT_EQ(seenByB.countState(*fromB, a.hashname(), "received"), receiptsForB + 1);

    // The chat goes on, both ways, on the same channels.
    auto later = sb->sendMessage("still talking");
    auto reply = sa->sendMessage("me too");
    ASSERT_TRUE(sim.runUntil(
        [&] {
            return sa->messageWithID(*later) && sb->messageWithID(*reply) && hosted->messageWithID(*reply)
                && hosted->messageWithID(*later);
        },
        10'000));
    EXPECT_EQ(sa->messageWithID(*later)->text, "still talking");
    EXPECT_TRUE(h.events.errorTexts().empty()) << h.events.errorTexts();
}

TEST_P(ZLChatSessionBadInput, HostileResourceNamesAreNotFound)
{
    THSimulator sim(seed());
    ChatDevice a(sim, "F1", 0);
    ChatDevice b(sim, "F2", 1);
    TempDirForChat folder;
    a.registry.folder = folder.path;
    meshUp(sim, { &a, &b });
    auto hosted = a.registry.hosted({ b.hashname() });
    ASSERT_TRUE(
        sim.runUntil([&] { return a.registry.find(hosted->fullChatIdentifier()) && !hosted->locked(); }, 10'000));
    hosted->sendMessage("pic", { { "a.png", THBytes { 0x89, 'P', 'N', 'G' } } });
    std::filesystem::create_directories(folder.path / "secret");
    {
        std::ofstream(folder.path / "app.db") << "x";
        std::ofstream(folder.path / hosted->chatIdentifier() / "unlisted.png") << "x";
    }

    auto base = "/chat/" + hosted->chatIdentifier();
    for (const std::string& path : std::vector<std::string> {
             base + "/attachments/..%2Fapp.db",
             base + "/attachments/%2e%2e%2fapp.db",
             base + "/attachments/..",
             base + "/attachments/.",
             base + "/attachments/a.png%00.txt",
             base + "/attachments/a.png%2F..%2F..%2Fapp.db",
             base + "/attachments/%",
             base + "/attachments/unlisted.png",
             base + "/attachments/a.png/extra",
             base + "/id/..%2F..%2Fapp.db",
             base + "/id/" + hosted->joinID() + "/x",
             std::string("/chat/..%2F..%2F/roster"),
             "/chat/" + hosted->chatIdentifier() + "@" + std::string(64, 'f') + "/roster",
         }) {
        EXPECT_FALSE(a.registry.thtpRequest(hosted->chatIdentifier(), path, b.hashname()).has_value()) << path;
    }
    EXPECT_TRUE(
        a.registry
            .thtpRequest(hosted->chatIdentifier(), base + "/attachments/" + hosted->attachments()[0], b.hashname())
            .has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLChatSessionBadInput, ::testing::ValuesIn(simSeeds()), simSeedName);
