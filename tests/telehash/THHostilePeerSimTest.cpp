// A line peer that keeps to no rule, at full speed for a simulated minute:
// path offers naming many addresses (loopback and private ones among them),
// newer opens, introductions of others and of itself through a seed, and
// path answers naming addresses of its choosing for us. What it can make the
// victim send to addresses it names, and what the victim believes about its
// own addresses, stay within the limits; an honest peer still gets through.

#include "THHex.h"
#include "THSwitchSimNode.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "control/THExternalPaths.h"
#include "control/THPathHandler.h"
#include "relay/THConnectBudget.h"
#include "sim/THSimSeeds.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressH = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressS = thSimIPv4("10.0.0.3");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.4");

constexpr std::int64_t kAttackMillis = 60000;
constexpr std::int64_t kStepMillis = 20;
// Opens, connects and introductions every this many steps.
constexpr int kSlowEvery = 5;

std::shared_ptr<THCipherSetLineInfo2a> info2a(const std::shared_ptr<THLine>& line)
{
    return std::dynamic_pointer_cast<THCipherSetLineInfo2a>(line->cipherSetInfo());
}

bool inBlock(std::uint32_t address, const char* base, int bits)
{
    std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (address & mask) == (thSimIPv4(base) & mask);
}

// Lines logged from index `from` on that contain `fragment` (and `also`).
std::size_t countSince(
    THMemoryLogSink& log, std::size_t from, const std::string& fragment, const std::string& also = std::string())
{
    std::size_t n = 0;
    for (std::size_t i = from; i < log.lines().size(); ++i) {
        const auto& text = log.lines()[i].text;
        n += text.find(fragment) != std::string::npos && text.find(also) != std::string::npos ? 1 : 0;
    }
    return n;
}

// What the victim sends, by destination and kind.
struct VictimTraffic
{
    explicit VictimTraffic(THSimulator& sim)
        : sim(sim)
    {
        hook = sim.network().addObserver([this](const THSimDatagramEvent& event) {
            if (event.fate != THSimDatagramFate::Sent || event.from.address != kAddressA) {
                return;
            }
            std::uint32_t to = event.to.address;
            if (to == kAddressH || to == kAddressS || to == kAddressB) {
                ++counts["to line peers"];
                return;
            }
            if (inBlock(to, "127.0.0.0", 8)) {
                ++counts["to loopback"];
            }
            if (inBlock(to, "192.168.0.0", 16)) {
                ++counts["to 192.168/16"];
            }
            THBytes bytes(event.bytes.begin(), event.bytes.end());
            if (bytes.empty()) {
                ++counts["empty to named"];
            } else if (isOpenDatagram(bytes)) {
                ++counts["open to named"];
            } else {
                ++counts["line packet to named"];
            }
        });
    }
    ~VictimTraffic() { sim.network().removeObserver(hook); }

    std::size_t operator[](const std::string& kind) const
    {
        auto found = counts.find(kind);
        return found == counts.end() ? 0 : found->second;
    }

    THSimulator& sim;
    THSimNetwork::HookId hook;
    std::map<std::string, std::size_t> counts;
};

// The hostile peer's side: its own node, plus the line it currently speaks
// on. Every newer open it sends starts a new session (a new line id), so the
// victim re-keys and answers each; the hostile side keys its new line itself.
struct Hostile
{
    Hostile(THSimulator& sim, THSwitchSimNode& node, std::shared_ptr<THIdentity> victim)
        : node(node)
        , victim(std::move(victim))
        , line(this->victim->currentLine())
    {
        (void)sim;
    }

    bool newerOpen(const THIPv4Endpoint& to)
    {
        auto fresh = std::make_shared<THLine>(*node.context);
        fresh->setToIdentity(victim);
        auto open = node.sw().generateOpen(*fresh);
        auto previous = info2a(line);
        if (!open || !previous || !info2a(fresh)) {
            return false;
        }
        // The victim answers with the open it sent before (its key stays), so
        // the new line's keys follow from that and the new ephemeral key.
        info2a(fresh)->setRemoteECCKey(previous->remoteECCKey());
        fresh->setOutLineId(line->outLineId());
        fresh->setCreatedAt(line->createdAt());
        fresh->openLine();
        std::make_shared<THIPV4Path>(node.transport, to)->sendPacket(*open);
        if (line != victim->currentLine()) {
            line->close();
        }
        line = fresh;
        ++opens;
        return true;
    }

    // An unused channel id of the hostile side's numbering.
    std::uint64_t nextId()
    {
        nextChannelId += 2;
        return nextChannelId + line->channelIdParity() % 2;
    }

    void send(nlohmann::json header, THBytes body = {})
    {
        THPacket packet(std::move(header));
        packet.setBody(std::move(body));
        line->sendPacket(packet);
    }

    THSwitchSimNode& node;
    std::shared_ptr<THIdentity> victim;
    std::shared_ptr<THLine> line;
    std::uint64_t nextChannelId = 100000;
    std::size_t opens = 0;
};

class THHostilePeerSim : public THSimSeedTest
{
};

TEST_P(THHostilePeerSim, AMinuteOfHostileTrafficCausesBoundedDatagramsAndNoLastingOwnPath)
{
    THSimulator sim(seed());
    THSwitchSimNode a(sim, "A", "a", kAddressA);
    THSwitchSimNode h(sim, "E", "h", kAddressH);
    THSwitchSimNode s(sim, "S", "s", kAddressS);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    // The victim's interface: 10/8 is its own network, 192.168/16 is not.
    a.local->addPath(std::make_shared<THIPV4Path>(a.transport, THIPv4Endpoint { kAddressA, 0 }));

    auto sAtA = a.learn(s);
    sAtA->setIsSeed(true);
    a.sw().openLine(sAtA);
    auto aAtH = h.learn(a);
    auto sAtH = h.learn(s);
    h.sw().openLine(aAtH);
    h.sw().openLine(sAtH);
    auto aAtB = b.learn(a);
    b.sw().openLine(aAtB);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            for (const auto& identity : { sAtA, aAtH, sAtH, aAtB }) {
                if (!identity->currentLine() || !identity->currentLine()->isOpen()) {
                    return false;
                }
            }
            return true;
        },
        5000));
    sim.runFor(4000);
    auto hAtA = a.peer(h);
    const std::string hashnameH = h.local->hashname();
    const std::string hashnameS = s.local->hashname();
    const std::size_t ownPathsBefore = a.local->availablePaths().size();

    // Others the hostile peer introduces (keys it knows; nobody runs them).
    std::vector<std::pair<THParts, THBytes>> requesters;
    for (const char* fixture : { "S2", "T" }) {
        auto set = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(fixture));
        ASSERT_TRUE(set);
        requesters.push_back({ THParts { { "2a", hexString(set->fingerprint()) } }, set->publicKey() });
    }
    auto named = [](int round, int i) {
        return nlohmann::json { { "type", "ipv4" }, { "ip", fmt::format("203.0.113.{}", (round * 8 + i) % 250 + 1) },
            { "port", 2000 + i } };
    };

    VictimTraffic traffic(sim);
    const std::size_t logStart = a.log().lines().size();
    Hostile hostile(sim, h, aAtH);
    auto sLine = sAtH->currentLine();
    std::uint64_t nextSeedChannel = 200000 + sLine->channelIdParity() % 2;
    int step = 0;
    for (std::int64_t elapsed = 0; elapsed < kAttackMillis; elapsed += kStepMillis, ++step) {
        if (step % kSlowEvery == 0) {
            ASSERT_TRUE(hostile.newerOpen(a.endpoint()));
        }
        // A path offer: every kind of address, new ones each time.
        nlohmann::json paths = nlohmann::json::array();
        for (int i = 0; i < 2; ++i) {
            int n = step * 2 + i;
            paths.push_back({ { "type", "ipv4" }, { "ip", fmt::format("10.9.{}.{}", n / 250 % 250, n % 250 + 1) },
                { "port", 1000 + i } });
            paths.push_back({ { "type", "ipv4" }, { "ip", fmt::format("192.168.{}.{}", n / 250 % 250, n % 250 + 1) },
                { "port", 1000 + i } });
            paths.push_back({ { "type", "ipv4" }, { "ip", fmt::format("127.0.{}.{}", n / 250 % 250, n % 250 + 1) },
                { "port", 1000 + i } });
            paths.push_back(named(step, i));
        }
        hostile.send({ { "c", hostile.nextId() }, { "type", "path" }, { "paths", paths } });
        // Answers to the victim's own offers, naming addresses for it.
        if (auto pathChannel = hAtA->channelForType("path")) {
            hostile.send({ { "c", pathChannel->channelId() },
                { "path",
                    { { "type", "ipv4" }, { "ip", fmt::format("6.6.{}.{}", step / 250 % 250, step % 250 + 1) },
                        { "port", 7 } } } });
        }
        if (step % kSlowEvery == 0) {
            // Introductions of others, with paths to send opens to...
            const auto& [parts, key] = requesters[static_cast<std::size_t>(step / kSlowEvery) % requesters.size()];
            nlohmann::json hints = nlohmann::json::array();
            for (int i = 0; i < 8; ++i) {
                hints.push_back(named(step + 1, i));
            }
            hostile.send(
                { { "c", hostile.nextId() }, { "type", "connect" }, { "from", parts }, { "paths", hints } }, key);
            // ...and of itself through the seed, which passes them on.
            THPacket request(nlohmann::json {
                { "type", "peer" }, { "c", nextSeedChannel }, { "peer", a.local->hashname() }, { "paths", hints } });
            request.setBody(h.local->cipherPart("2a")->publicKey());
            nextSeedChannel += 2;
            sLine->sendPacket(request);
        }
        sim.runFor(kStepMillis);
    }
    sim.runFor(5000);
    const std::int64_t countedMillis = kAttackMillis + 5000;

    std::printf("[ hostile ] seed %llu: %zu newer opens sent; victim sent", static_cast<unsigned long long>(seed()),
        hostile.opens);
    for (const auto& [kind, count] : traffic.counts) {
        std::printf(" | %s: %zu", kind.c_str(), count);
    }
    const std::size_t viaH = countSince(a.log(), logStart, "connect received for ", " via " + hashnameH);
    const std::size_t viaS = countSince(a.log(), logStart, "connect received for ", " via " + hashnameS);
    const std::size_t signatures = countSince(a.log(), logStart, "Generated a ");
    std::printf(" | connects taken via hostile: %zu, via seed: %zu | opens built: %zu\n", viaH, viaS, signatures);

    const std::size_t windows = static_cast<std::size_t>((countedMillis + THLine::kPathOfferWindowMillis - 1)
                                    / THLine::kPathOfferWindowMillis)
        + 1;
    const std::size_t minutes = static_cast<std::size_t>((countedMillis + 59999) / 60000);
    // Introductions: each introducer's budget, and the total.
    EXPECT_LE(viaH, THConnectBudget::kPerIntroducerBurst + THConnectBudget::kPerIntroducerPerMinute * minutes);
    EXPECT_LE(viaS, THConnectBudget::kPerIntroducerBurst + THConnectBudget::kPerIntroducerPerMinute * minutes);
    EXPECT_LE(viaH + viaS, THConnectBudget::kTotalBurst + THConnectBudget::kTotalPerMinute * minutes);
    EXPECT_GT(viaH, 0u);
    // An open (and its signature) for each introduction at most.
    EXPECT_LE(signatures, viaH + viaS);
    // Path answers: two offers per window, on at most 4 paths each, one of
    // which is the hostile peer's own address.
    EXPECT_LE(
        traffic["line packet to named"], THLine::kPathOffersPerWindow * windows * (THPathHandler::kMaxAnswerPaths - 1));
    EXPECT_GT(traffic["line packet to named"], 0u);
    // Opens to named addresses: the hostile line's fan-outs, and for each
    // introduction one fan-out of the line it starts or of its hints.
    EXPECT_LE(traffic["open to named"],
        THLine::kOpenFanOutsPerWindow * (windows + 1) * (THLine::kMaxOpenPaths - 1) + viaH * THLine::kMaxOpenPaths);
    EXPECT_LE(traffic["empty to named"], viaH * THLine::kMaxOpenPaths);
    // Never to loopback or to a private network the victim is not on.
    EXPECT_EQ(traffic["to loopback"], 0u);
    EXPECT_EQ(traffic["to 192.168/16"], 0u);
    // Nothing the hostile peer said about the victim's address is believed.
    for (const auto& path : a.local->availablePaths()) {
        EXPECT_EQ(path->information()["ip"].get<std::string>().rfind("6.6.", 0), std::string::npos)
            << path->information().dump();
    }
    EXPECT_EQ(a.local->availablePaths().size(), ownPathsBefore);
    EXPECT_LE(a.sw().externalPaths().addresses().reportCount(), THExternalAddresses::kMaxReports);
    EXPECT_EQ(countSince(a.log(), logStart, "Adding a local path"), 0u);

    // An honest peer still gets through.
    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    b.openReliable(aAtB, "probe", "honest", recorder);
    ASSERT_TRUE(sim.runUntil([&] { return !a.recorder->ofType("probe").empty(); }, 10000));
    EXPECT_EQ(bodyText(a.recorder->ofType("probe").back().recorder->packets.at(0)), "honest");

    // Reports lapse: nothing of the hostile peer's is left after their life.
    sim.runFor(THExternalAddresses::kLifeMillis + 60000);
    a.sw().externalPaths().refresh();
    EXPECT_EQ(a.sw().externalPaths().addresses().reportCount(), 0u);
    EXPECT_EQ(a.local->availablePaths().size(), ownPathsBefore);
}

INSTANTIATE_TEST_SUITE_P(Seeds, THHostilePeerSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
