/*
 * Checks the 3a cipher set against fixed wire vectors and in exchanges between two in-memory
 * nodes, C and D. The vector tests pin line keys, ids, clock and nonce so that output can be
 * compared byte for byte, while the handshake tests leave those to the nodes. Data follows the
 * open exchange: one side's generateOpen feeds the other's processOpen, an answer returns the same
 * way, and finalizeLineKeys then derives the keys behind encryptLinePacket and decryptLinePacket.
 * The remaining cases flip single bits of an open or offer unusable key pairs.
 */
#include "cipher/THCipherSet3a.h"

#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THPacket.h"
#include "THTestContext.h"
#include "THWireFixtures.h"
#include "cipher/THCipherSetLineInfo3a.h"

#include <gtest/gtest.h>

namespace {

// The result is const, so looking up a key with [] never inserts it: the key must already exist in
// the fixture.
const nlohmann::json& v3a()
{
    return wireVectors()["cs3a"];
}

// One node with a fixture 3a identity ("C" or "D" of the wire vectors).
struct Node3a
{
    explicit Node3a(const char* name, std::uint64_t seed = 1)
        : ctx(seed)
    {
        const auto& v = v3a()[name];
        set = THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]), fixtureBase64(v["secretKey"]));
        local = std::make_shared<THIdentity>(*ctx);
        local->addCipherSet(set);
        ctx->setLocalIdentity(local);
    }

    // Passes the peer's public key without its secret, so the returned identity can be addressed
    // but not impersonated.
    std::shared_ptr<THIdentity> learn(const char* name)
    {
        const auto& v = v3a()[name];
        auto key = THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]));
        return ctx->identities().identityFromParts(v["parts"].get<THParts>(), key);
    }

    // Links both ways, line to peer and peer to line; Handshake3a::complete() expects the peer's
    // answer to resolve to this same line.
    std::shared_ptr<THLine> lineTo(const std::shared_ptr<THIdentity>& peer)
    {
        auto line = std::make_shared<THLine>(*ctx);
        line->setToIdentity(peer);
        peer->setCurrentLine(line);
        return line;
    }

    // Declared first, so it outlives the set and the identity built on it.
    THTestContext ctx;
    std::shared_ptr<THCipherSet3a> set;
    std::shared_ptr<THIdentity> local;
};

// A parse failure is recorded but not fatal, because ASSERT cannot be used in a function that
// returns a value; the test carries on with an empty packet.
THPacket datagram(const std::string& hex)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    auto packet = THPacket::packetData(logger, dataFromHexString(hex));
    EXPECT_TRUE(packet);
    return packet ? *packet : THPacket();
}

// Null when the line has no info yet or holds that of another set, so call it after generateOpen,
// processOpen or an explicit setCipherSetInfo.
std::shared_ptr<THCipherSetLineInfo3a> info3a(const std::shared_ptr<THLine>& line)
{
    return std::dynamic_pointer_cast<THCipherSetLineInfo3a>(line->cipherSetInfo());
}

TEST(THCipherSet3a, ReproducesTheVectorOpenByteForByte)
{
    const auto& o = v3a()["openFromCtoD"];
    Node3a c("C");
    EXPECT_EQ(c.local->hashname(), v3a()["C"]["hashname"].get<std::string>());
    auto line = c.lineTo(c.learn("D"));
    line->setInLineId(o["expectInner"]["line"]);
    line->setCipherSetInfo(std::make_shared<THCipherSetLineInfo3a>(line->toIdentity()->cipherPart("3a"),
        fixtureBase64(o["senderLineKeyPair"]["publicKey"]), fixtureBase64(o["senderLineKeyPair"]["secretKey"])));
    // The open carries the time in its "at" field, so the clock has to be set before generateOpen,
    // like the line id and key pair above.
    c.ctx.clock->wall = o["expectInner"]["at"].get<std::int64_t>();
    auto open = c.set->generateOpen(*c.ctx, *line, *c.local);
    ASSERT_TRUE(open);
    EXPECT_EQ(hexString(*open->encode(c.ctx->defaultLogger())), o["datagramHex"].get<std::string>());
}

TEST(THCipherSet3a, AcceptsTheVectorOpenAndDerivesItsKeysAndLinePacket)
{
    const auto& v = v3a();
    Node3a d("D");
    auto lineD = d.set->processOpen(*d.ctx, datagram(v["openFromCtoD"]["datagramHex"]));
    ASSERT_TRUE(lineD);
    EXPECT_EQ(lineD->toIdentity()->hashname(), v["C"]["hashname"].get<std::string>());
    EXPECT_EQ(lineD->outLineId(), v["openFromCtoD"]["expectInner"]["line"].get<std::string>());
    EXPECT_EQ(lineD->createdAt(), v["openFromCtoD"]["expectInner"]["at"].get<std::uint64_t>());

    // D answers with its fixed line key pair.
    auto peerSet = lineD->toIdentity()->cipherPart("3a");
    auto answer = std::make_shared<THCipherSetLineInfo3a>(peerSet,
        fixtureBase64(v["answer"]["receiverLineKeyPair"]["publicKey"]),
        fixtureBase64(v["answer"]["receiverLineKeyPair"]["secretKey"]));
    // Must run before the replacement below: C's line key sits in the info that processOpen
    // created, and afterwards info3a(lineD) would return answer itself.
    answer->setRemoteLineKey(info3a(lineD)->remoteLineKey());
    lineD->setCipherSetInfo(answer);
    lineD->setInLineId(v["answer"]["receiverInLineId"]);
    d.set->finalizeLineKeys(*d.ctx, *lineD);
    EXPECT_EQ(hexString(answer->encryptorKey()), v["lineKeys"]["D"]["encryptorKey"].get<std::string>());
    EXPECT_EQ(hexString(answer->decryptorKey()), v["lineKeys"]["D"]["decryptorKey"].get<std::string>());

    // C's side and its line packet, byte for byte.
    Node3a c("C");
    auto lineC = c.lineTo(c.learn("D"));
    auto infoC = std::make_shared<THCipherSetLineInfo3a>(lineC->toIdentity()->cipherPart("3a"),
        fixtureBase64(v["openFromCtoD"]["senderLineKeyPair"]["publicKey"]),
        fixtureBase64(v["openFromCtoD"]["senderLineKeyPair"]["secretKey"]));
    // C processes no open from D here, so the remote line key and, below, the out line id that an
    // open would bring are set by hand before the keys are derived.
    infoC->setRemoteLineKey(answer->publicLineKey());
    lineC->setCipherSetInfo(infoC);
    lineC->setInLineId(v["lineKeys"]["C"]["inLineId"]);
    lineC->setOutLineId(v["lineKeys"]["C"]["outLineId"]);
    c.set->finalizeLineKeys(*c.ctx, *lineC);
    EXPECT_EQ(hexString(infoC->encryptorKey()), v["lineKeys"]["C"]["encryptorKey"].get<std::string>());

    const auto& lp = v["linePacketCtoD"];
    auto sealed = infoC->encryptLinePacket(*c.ctx, datagram(lp["plainChannelPacketHex"]), fixtureHex(lp["nonceHex"]));
    ASSERT_TRUE(sealed);
    // The sealed bytes include neither the packet head nor the line id, so both are put in front
    // before comparing with the whole datagram.
    EXPECT_EQ("0000" + lineC->outLineId() + hexString(*sealed), lp["datagramHex"].get<std::string>());
    auto received = datagram(lp["datagramHex"]);
    answer->decryptLinePacket(received);
    EXPECT_EQ(hexString(received.body()), lp["plainChannelPacketHex"].get<std::string>());
}

// The constructor stops once C's open exists, letting the tamper tests alter it before D sees it;
// complete() runs the rest.
struct Handshake3a
{
    Handshake3a()
        : c("C", 5)
        , d("D", 6)
    {
        lineC = c.lineTo(c.learn("D"));
        openC = *c.set->generateOpen(*c.ctx, *lineC, *c.local);
    }
    void complete()
    {
        lineD = d.set->processOpen(*d.ctx, openC);
        ASSERT_TRUE(lineD);
        auto openD = d.set->generateOpen(*d.ctx, *lineD, *d.local);
        ASSERT_TRUE(openD);
        // C has to take in D's open before finalizing, since it brings D's line key and line id.
        ASSERT_EQ(c.set->processOpen(*c.ctx, *openD), lineC);
        c.set->finalizeLineKeys(*c.ctx, *lineC);
        d.set->finalizeLineKeys(*d.ctx, *lineD);
    }
    Node3a c, d;
    std::shared_ptr<THLine> lineC, lineD;
    THPacket openC;
};

TEST(THCipherSet3a, RoundTripGivesCrossedKeysAndA65ByteOverhead)
{
    Handshake3a h;
    h.complete();
    EXPECT_EQ(info3a(h.lineC)->encryptorKey(), info3a(h.lineD)->decryptorKey());
    EXPECT_EQ(info3a(h.lineC)->decryptorKey(), info3a(h.lineD)->encryptorKey());
    EXPECT_EQ(h.openC.body().size(), THCipherSet3a::openOverhead + info3a(h.lineC)->sentOpenInner()->size());

    THPacket hello(nlohmann::json { { "c", 4 }, { "seq", 0 } });
    hello.setBody(thBytes("hi"));
    auto sealed = info3a(h.lineD)->encryptLinePacket(*h.d.ctx, hello);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), hello.encode(h.d.ctx->defaultLogger())->size() + 40); // nonce and tag
    THPacket wire;
    wire.setBody(dataFromHexString(h.lineD->outLineId()));
    wire.body().insert(wire.body().end(), sealed->begin(), sealed->end());
    // Copied now because decryptLinePacket replaces the body in place.
    THPacket tampered = wire;
    info3a(h.lineC)->decryptLinePacket(wire);
    auto opened = THPacket::packetData(h.c.ctx->defaultLogger(), wire.body());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->json(), hello.json());

    // One flipped bit in the last byte must leave an empty body, not partly decrypted data; the
    // 55-byte body below, too short to hold a sealed packet, ends the same way.
    tampered.body().back() ^= 1;
    info3a(h.lineC)->decryptLinePacket(tampered);
    EXPECT_TRUE(tampered.body().empty());
    THPacket tiny;
    tiny.setBody(THBytes(55, 1));
    info3a(h.lineC)->decryptLinePacket(tiny);
    EXPECT_TRUE(tiny.body().empty());
}

struct Tamper3a
{
    const char* name;
    // Index into the open's body, which must be longer than this.
    std::size_t offset;
    const char* logged;
};

class THCipherSet3aTamperTest : public ::testing::TestWithParam<Tamper3a>
{
};

TEST_P(THCipherSet3aTamperTest, EachFlipFailsWithItsOwnLine)
{
    const Tamper3a& t = GetParam();
    Handshake3a h;
    // Fetched by hashname alone, so it starts without parts; a refused open must not fill them in.
    auto known = h.d.ctx->identities().identityFromHashname(h.c.local->hashname());
    THPacket open = h.openC;
    open.body()[t.offset] ^= 0x01;
    EXPECT_FALSE(h.d.set->processOpen(*h.d.ctx, open));
    EXPECT_TRUE(h.d.ctx.log->contains(t.logged)) << t.logged;
    EXPECT_TRUE(known->parts().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, THCipherSet3aTamperTest,
    ::testing::Values(Tamper3a { "authenticator", 5, "Unable to authenticate the packet body." },
        Tamper3a { "lineKey", 20, "Unable to decrypt the incoming packet." },
        Tamper3a { "boxTag", 50, "Unable to decrypt the incoming packet." },
        Tamper3a { "boxCiphertext", 100, "Unable to decrypt the incoming packet." }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THCipherSet3a, KeysOfTheWrongLengthOrMismatchedAreRefused)
{
    EXPECT_FALSE(THCipherSet3a::initWithPublicKey(THBytes(31, 1)));
    EXPECT_FALSE(THCipherSet3a::initWithPublicKey(THBytes(33, 1)));
    // Fails on the secret's length, not on the missing public key, which the last case below shows
    // is allowed.
    EXPECT_FALSE(THCipherSet3a::initWithPublicKey({}, THBytes(16, 1)));
    // Both keys are well formed but belong to different pairs, C's public and D's secret.
    EXPECT_FALSE(THCipherSet3a::initWithPublicKey(
        fixtureBase64(v3a()["C"]["keys"]["3a"]), fixtureBase64(v3a()["D"]["secretKey"])));
    // With no public key given, it is derived from the secret and must equal D's published one.
    auto fromSecret = THCipherSet3a::initWithPublicKey({}, fixtureBase64(v3a()["D"]["secretKey"]));
    ASSERT_TRUE(fromSecret);
    EXPECT_EQ(fromSecret->publicKey(), fixtureBase64(v3a()["D"]["keys"]["3a"]));
}

} // namespace
