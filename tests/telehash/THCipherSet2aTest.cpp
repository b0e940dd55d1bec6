/*
 * Exercises the 2a cipher set from key loading through opens to encrypted line packets, and checks
 * that damaged, forged, repeated or malformed input is refused without changing what the receiver
 * knows. Node2a gives each fixture identity its own seeded context, and Handshake passes opens
 * between two of them directly, with no network. Order matters there: each side must have
 * processed the other's open before it finalizes its line keys. The vector tests put fixed
 * ephemeral keys and line ids in place of random ones so that results can be compared byte for
 * byte. For refusals that need correct encryption around bad content, handmadeOpen builds the open
 * piece by piece.
 */
#include "cipher/THCipherSet2a.h"

#include "THChannel.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THPacket.h"
#include "THTestContext.h"
#include "THWireFixtures.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"

#include <gtest/gtest.h>

namespace {

// One node with a fixture 2a identity ("A" or "B" of the wire vectors).
struct Node2a
{
    // The name picks the long-term key and the seed picks the random values. Two nodes with the
    // same name and different seeds therefore share a hashname but make different ephemeral keys
    // and line ids, which is how tests play a restarted peer.
    explicit Node2a(const char* name, std::uint64_t seed = 1)
        : ctx(seed)
    {
        const auto& v = wireVectors()["cs2a"][name];
        // Only the private key is given; the public half is worked out from it, as
        // FixtureKeysGiveTheVectorHashnames checks.
        set = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["privateKeyPkcs8"]));
        local = std::make_shared<THIdentity>(*ctx);
        local->addCipherSet(set);
        ctx->setLocalIdentity(local);
    }

    // Registers the other fixture identity as a known peer.
    std::shared_ptr<THIdentity> learn(const char* name)
    {
        // Uses only the public key and parts of the named fixture, so this node can encrypt to the
        // peer and check its signatures but cannot sign for it.
        const auto& v = wireVectors()["cs2a"][name];
        auto key = THCipherSet2a::initWithPublicKey(fixtureBase64(v["keys"]["2a"]));
        return ctx->identities().identityFromParts(v["parts"].get<THParts>(), key);
    }

    std::shared_ptr<THLine> lineTo(const std::shared_ptr<THIdentity>& peer)
    {
        auto line = std::make_shared<THLine>(*ctx);
        line->setToIdentity(peer);
        // Makes the line findable from the peer. When the peer's answering open is processed, its
        // line id and ephemeral key land on this line rather than on a new one.
        peer->setCurrentLine(line);
        return line;
    }

    THPacket openTo(const std::shared_ptr<THLine>& line)
    {
        // Besides returning the packet, generateOpen leaves the line with an incoming line id and
        // its 2a info, which later steps read. A failure is recorded with EXPECT and an empty
        // packet returned, since ASSERT cannot be used in a function that returns a value.
        auto open = set->generateOpen(*ctx, *line, *local);
        EXPECT_TRUE(open);
        return open ? *open : THPacket();
    }

    std::shared_ptr<THLine> process(const THPacket& open) { return set->processOpen(*ctx, open); }

    THTestContext ctx;
    std::shared_ptr<THCipherSet2a> set;
    std::shared_ptr<THIdentity> local;
};

THPacket parseDatagram(const std::string& hex)
{
    // A logger of its own keeps anything the parser reports out of the node logs that tests
    // inspect.
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    auto packet = THPacket::packetData(logger, dataFromHexString(hex));
    EXPECT_TRUE(packet);
    return packet ? *packet : THPacket();
}

std::shared_ptr<THCipherSetLineInfo2a> info2a(const std::shared_ptr<THLine>& line)
{
    // Null when the line has no cipher set info or that of another cipher set; callers use the
    // result without checking, so the line must have been through an open or been given its info
    // by hand.
    return std::dynamic_pointer_cast<THCipherSetLineInfo2a>(line->cipherSetInfo());
}

TEST(THCipherSet2a, FixtureKeysGiveTheVectorHashnames)
{
    for (const char* name : { "A", "B" }) {
        Node2a node(name);
        const auto& v = wireVectors()["cs2a"][name];
        EXPECT_EQ(node.local->hashname(), v["hashname"].get<std::string>());
        EXPECT_EQ(node.set->publicKey(), fixtureBase64(v["keys"]["2a"]));
    }
}

TEST(THCipherSet2a, AcceptsTheVectorOpenFromA)
{
    Node2a b("B");
    const auto& v = wireVectors()["cs2a"];
    auto line = b.process(parseDatagram(v["openFromAtoB"]["datagramHex"]));
    ASSERT_TRUE(line);
    const auto& expect = v["openFromAtoB"]["expectInner"];
    // Line ids cross over: the id A chose for packets coming to it is the one B must put on
    // packets going out. The inner "at" becomes the line's creation time, which later opens are
    // compared with.
    EXPECT_EQ(line->outLineId(), expect["line"].get<std::string>());
    EXPECT_EQ(line->createdAt(), expect["at"].get<std::uint64_t>());
    EXPECT_EQ(line->toIdentity()->hashname(), v["A"]["hashname"].get<std::string>());
    EXPECT_EQ(line->toIdentity()->parts(), v["A"]["parts"].get<THParts>());
    EXPECT_EQ(
        hexString(info2a(line)->remoteECCKey()), v["openFromAtoB"]["senderEphemeralPublicKeyHex"].get<std::string>());
}

TEST(THCipherSet2a, DerivesTheVectorLineKeysAndLinePacket)
{
    const auto& v = wireVectors()["cs2a"];
    // B's side: the line made by A's open, answered with B's fixed key.
    Node2a b("B");
    auto lineB = b.process(parseDatagram(v["openFromAtoB"]["datagramHex"]));
    ASSERT_TRUE(lineB);
    // Processing the open stored A's ephemeral key; here B's own key pair and line id are set to
    // the vector's values. Both must be in place before finalizeLineKeys, which derives the keys
    // from them.
    info2a(lineB)->setEcdh(ECDH::fromPrivateKey(fixtureHex(v["answer"]["receiverEphemeralPrivateKeyHex"])));
    lineB->setInLineId(v["answer"]["receiverInLineId"]);
    b.set->finalizeLineKeys(*b.ctx, *lineB);
    EXPECT_EQ(hexString(info2a(lineB)->encryptorKey()), v["lineKeys"]["B"]["encryptorKey"].get<std::string>());
    EXPECT_EQ(hexString(info2a(lineB)->decryptorKey()), v["lineKeys"]["B"]["decryptorKey"].get<std::string>());

    // A's side, from its fixed ephemeral key and B's answer.
    Node2a a("A");
    auto lineA = a.lineTo(a.learn("B"));
    // A generates no open here, because that would draw a random ephemeral key. Its info is put
    // together by hand from the same four inputs B has: own key pair, remote key and the two line
    // ids.
    auto infoA = std::make_shared<THCipherSetLineInfo2a>(lineA->toIdentity()->cipherPart("2a"));
    infoA->setEcdh(ECDH::fromPrivateKey(fixtureHex(v["openFromAtoB"]["senderEphemeralPrivateKeyHex"])));
    infoA->setRemoteECCKey(fixtureHex(v["answer"]["receiverEphemeralPublicKeyHex"]));
    lineA->setCipherSetInfo(infoA);
    lineA->setInLineId(v["lineKeys"]["A"]["inLineId"]);
    lineA->setOutLineId(v["lineKeys"]["A"]["outLineId"]);
    a.set->finalizeLineKeys(*a.ctx, *lineA);
    EXPECT_EQ(hexString(infoA->encryptorKey()), v["lineKeys"]["A"]["encryptorKey"].get<std::string>());
    EXPECT_EQ(hexString(infoA->decryptorKey()), v["lineKeys"]["A"]["decryptorKey"].get<std::string>());

    // The line packet from A to B, byte for byte, and B reads it.
    const auto& lp = v["linePacketAtoB"];
    auto plain = parseDatagram(lp["plainChannelPacketHex"]);
    // Passing the IV makes the ciphertext repeatable; the round trip test leaves the argument out.
    auto encrypted = infoA->encryptLinePacket(*a.ctx, plain, fixtureHex(lp["ivHex"]));
    ASSERT_TRUE(encrypted);
    std::string expected = lp["datagramHex"];
    // encryptLinePacket returns only the part after the line id, so the two leading zero bytes and
    // the id are put in front before comparing with the whole datagram.
    EXPECT_EQ("0000" + lineA->outLineId() + hexString(*encrypted), expected);

    auto received = parseDatagram(expected);
    // Decrypts in place: the body is replaced by the plaintext, which is itself a complete encoded
    // channel packet.
    info2a(lineB)->decryptLinePacket(received);
    EXPECT_EQ(hexString(received.body()), lp["plainChannelPacketHex"].get<std::string>());
}

// Opens both ways between two fixture identities, as a handshake does.
struct Handshake
{
    // Stops once A's open exists, so a test can alter it or deliver it in its own way before B has
    // seen anything. The different seeds keep the two nodes' random values apart.
    Handshake()
        : a("A", 11)
        , b("B", 22)
    {
        lineA = a.lineTo(a.learn("B"));
        openA = a.openTo(lineA);
    }

    // Kept out of the constructor because ASSERT works only in functions returning void.
    void complete()
    {
        lineB = b.process(openA);
        ASSERT_TRUE(lineB);
        openB = b.openTo(lineB);
        // The result is only checked for success: the answer fills in lineA, which is already the
        // current line for B.
        ASSERT_TRUE(a.process(openB));
        a.set->finalizeLineKeys(*a.ctx, *lineA);
        b.set->finalizeLineKeys(*b.ctx, *lineB);
    }

    Node2a a;
    Node2a b;
    std::shared_ptr<THLine> lineA;
    std::shared_ptr<THLine> lineB;
    THPacket openA;
    THPacket openB;
};

TEST(THCipherSet2a, RoundTripGivesCrossedLineKeys)
{
    Handshake h;
    h.complete();
    EXPECT_EQ(h.lineA->outLineId(), h.lineB->inLineId());
    EXPECT_EQ(h.lineB->outLineId(), h.lineA->inLineId());
    EXPECT_TRUE(isLowerHexString(h.lineA->inLineId(), 32));
    EXPECT_EQ(info2a(h.lineA)->encryptorKey(), info2a(h.lineB)->decryptorKey());
    EXPECT_EQ(info2a(h.lineA)->decryptorKey(), info2a(h.lineB)->encryptorKey());
    // Each direction has its own key, so one side's encryptor key matches the other's decryptor
    // key and never its own.
    EXPECT_NE(info2a(h.lineA)->encryptorKey(), info2a(h.lineA)->decryptorKey());

    // An open is 533 bytes plus the encoded inner packet.
    THPacket inner(nlohmann::json { { "to", h.b.local->hashname() }, { "at", h.a.ctx.clock->wallSeconds() * 1000 },
        { "from", h.a.local->parts() }, { "line", h.lineA->inLineId() } });
    // Rebuilds an inner packet whose encoding is as long as the real one. Only its size is used.
    inner.setBody(h.a.set->publicKey());
    EXPECT_EQ(h.openA.body().size(), THCipherSet2a::openOverhead + inner.encode(h.a.ctx->defaultLogger())->size());
    EXPECT_EQ(h.openA.jsonLength(), 1);

    // Line packets both ways.
    THPacket hello(nlohmann::json { { "c", 3 }, { "type", "probe" } });
    hello.setBody(thBytes("hello"));
    auto sealed = info2a(h.lineA)->encryptLinePacket(*h.a.ctx, hello);
    ASSERT_TRUE(sealed);
    THPacket wire;
    wire.setJson(std::nullopt);
    // The receiver expects the line id in front of the encrypted part: 32 hex characters become 16
    // bytes, then the sealed bytes follow.
    wire.setBody(dataFromHexString(h.lineA->outLineId()));
    wire.body().insert(wire.body().end(), sealed->begin(), sealed->end());
    info2a(h.lineB)->decryptLinePacket(wire);
    auto opened = THPacket::packetData(h.b.ctx->defaultLogger(), wire.body());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->json(), hello.json());
    EXPECT_EQ(opened->body(), hello.body());
}

// One bit to flip in an otherwise valid open, and the log line of the check that must catch it.
struct TamperCase
{
    const char* name;
    std::size_t offset; // into the open body; counted from the end when fromEnd
    bool fromEnd;
    const char* logged;
};

class THCipherSet2aTamperTest : public ::testing::TestWithParam<TamperCase>
{
};

TEST_P(THCipherSet2aTamperTest, EachFlipFailsWithItsOwnLine)
{
    const TamperCase& c = GetParam();
    Handshake h;
    // B has heard of A only by name: a refused open must not give it keys.
    auto knownA = h.b.ctx->identities().identityFromHashname(h.a.local->hashname());
    THPacket open = h.openA;
    // With fromEnd, an offset of 3 means the third byte from the end, which is in the inner tag
    // however long the inner packet is.
    std::size_t at = c.fromEnd ? open.body().size() - c.offset : c.offset;
    open.body()[at] ^= 0x01;
    EXPECT_FALSE(h.b.process(open));
    EXPECT_TRUE(h.b.ctx.log->contains(c.logged)) << "expected: " << c.logged;
    // Exactly one line shows that processing stopped at the first failed check instead of carrying
    // on with bad data.
    EXPECT_EQ(h.b.ctx.log->lines().size(), 1u);
    EXPECT_TRUE(knownA->parts().empty());
    EXPECT_FALSE(knownA->currentLine());
}

// The offsets follow the layout of the open body: byte 0 is the cipher set id, 1 to 256 the RSA
// block, 257 to 512 the encrypted signature, 513 to 516 its 4-byte tag, then the inner ciphertext
// and its 16-byte tag. So 514 is in the signature tag and 600 in the inner ciphertext.
INSTANTIATE_TEST_SUITE_P(Table, THCipherSet2aTamperTest,
    ::testing::Values(TamperCase { "rsaBlock", 100, false, "Unable to decrypt remote ecc key" },
        TamperCase { "signatureBlock", 300, false, "Unable to authenticate the signature." },
        TamperCase { "signatureTag", 514, false, "Unable to authenticate the signature." },
        TamperCase { "innerCiphertext", 600, false, "Unable to verify incoming packet" },
        TamperCase { "innerTag", 3, true, "Unable to verify incoming packet" }),
    [](const auto& info) { return std::string(info.param.name); });

// An open assembled by hand, so that its signature can come from a key
// other than the one it names.
THPacket handmadeOpen(THNodeContext& ctx, const RSA& receiver, const RSA& signer, const THParts& from,
    const THBytes& innerKey, const std::string& lineId)
{
    auto ecdh = ECDH::generate(ctx.random());
    // Leaves out the first byte of the encoded public key. The RSA block and both key hashes below
    // use this same shortened form, so they must change together.
    THByteView e = THByteView(ecdh.publicKey()).subspan(1);
    THPacket inner(nlohmann::json {
        { "to", std::string(64, 'b') }, { "at", 1765700000000 }, { "from", from }, { "line", lineId } });
    inner.setBody(innerKey);
    auto innerBytes = *inner.encode(ctx.defaultLogger());

    THBytes body { 0x2a };
    auto rsaBlock = receiver.encrypt(ctx.random(), e);
    body.insert(body.end(), rsaBlock->begin(), rsaBlock->end());
    THBytes ct, tag, sct, stag;
    // The inner packet is sealed with a key made from the ephemeral key alone, so the receiver can
    // open it as soon as it has decrypted the RSA block.
    GCMAES256Encryptor(SHA256::hash(e)).encrypt(THCipherSet2a::iv2a(), innerBytes, 16, ct, tag);
    // The signature covers the inner ciphertext together with its tag, not the plaintext.
    THBytes signedPart = ct;
    signedPart.insert(signedPart.end(), tag.begin(), tag.end());
    auto signature = signer.sign(ctx.random(), signedPart);
    // This key also mixes in the line id, which the receiver learns only from the inner packet.
    // That is why the inner packet is decrypted before the signature, and why damage to it is
    // logged as a packet failure, not a signature one.
    GCMAES256Encryptor(SHA256::hash(e, dataFromHexString(lineId)))
        .encrypt(THCipherSet2a::iv2a(), *signature, 4, sct, stag);
    // The signature goes in front of the part it signs, although it is made after it: 1 + 256 +
    // 256 + 4 = 517 bytes come before the inner ciphertext, and its 16-byte tag brings the
    // overhead to 533.
    body.insert(body.end(), sct.begin(), sct.end());
    body.insert(body.end(), stag.begin(), stag.end());
    body.insert(body.end(), signedPart.begin(), signedPart.end());
    THPacket open;
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    open.setBody(body);
    return open;
}

TEST(THCipherSet2a, ForgedOpenLeavesAKnownIdentityUntouched)
{
    // B knows A and has a line to it. Someone without A's private key sends
    // B an open naming A's key, signed with another key.
    Node2a b("B");
    auto knownA = b.learn("A");
    // Kept as pointers, so the comparisons below also fail if the key or line was replaced by an
    // equal one.
    auto keysBefore = knownA->cipherPart("2a");
    auto lineBefore = b.lineTo(knownA);
    const auto& v = wireVectors()["cs2a"];
    // B's own key pair stands in as the wrong signer; any key other than A's would do. Everything
    // else is well formed, so the open gets as far as the signature check.
    auto forged = handmadeOpen(*b.ctx, b.set->rsaKeys(), b.set->rsaKeys(), v["A"]["parts"].get<THParts>(),
        fixtureBase64(v["A"]["keys"]["2a"]), "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(b.process(forged));
    EXPECT_TRUE(b.ctx.log->contains("Invalid signature, dumping."));
    EXPECT_EQ(knownA->cipherPart("2a"), keysBefore);
    EXPECT_EQ(knownA->currentLine(), lineBefore);
    // The line id carried by the forged open must not have reached the existing line.
    EXPECT_TRUE(lineBefore->outLineId().empty());
}

struct BadInnerCase
{
    const char* name;
    const char* lineId;
    // When false, "from" names parts that do not belong to the key in the inner body.
    bool fromA;
    const char* logged;
};

class THCipherSet2aInnerTest : public ::testing::TestWithParam<BadInnerCase>
{
};

TEST_P(THCipherSet2aInnerTest, BadInnerFieldsDropTheOpen)
{
    const BadInnerCase& c = GetParam();
    Node2a b("B");
    const auto& v = wireVectors()["cs2a"];
    Node2a a("A");
    // Not B's own parts: an open naming B's own hashname is refused before
    // its key is looked at.
    THParts from = c.fromA ? v["A"]["parts"].get<THParts>() : THParts { { "2a", std::string(64, 'c') } };
    // Signed with the key that the inner body carries, so the signature holds and the refusal can
    // only come from the inner field under test.
    auto open = handmadeOpen(*b.ctx, b.set->rsaKeys(), a.set->rsaKeys(), from, a.set->publicKey(), c.lineId);
    EXPECT_FALSE(b.process(open));
    EXPECT_TRUE(b.ctx.log->contains(c.logged)) << c.logged;
    // A refused open leaves no entry behind for the sender it claimed.
    EXPECT_EQ(b.ctx->identities().size(), 0u);
}

// A line id must be exactly 32 lowercase hex characters; these have 4, 32 with two that are not
// hex, and 34. The last row has a good id but parts that do not match the key.
INSTANTIATE_TEST_SUITE_P(Table, THCipherSet2aInnerTest,
    ::testing::Values(BadInnerCase { "shortLineId", "0011", true, "Invalid line id in open" },
        BadInnerCase { "nonHexLineId", "zz112233445566778899aabbccddeeff", true, "Invalid line id in open" },
        BadInnerCase { "longLineId", "00112233445566778899aabbccddeeff00", true, "Invalid line id in open" },
        BadInnerCase {
            "partsOfAnotherKey", "00112233445566778899aabbccddeeff", false, "Unable to validate and verify identity" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THCipherSet2a, OlderRepeatedAndNewerOpens)
{
    Handshake h;
    h.complete();
    auto channelsClosed = [&] { return h.lineB->toIdentity()->channels().empty(); };
    auto line = h.lineB;
    // Read now because the newer open updates this same line object.
    std::uint64_t createdAt = line->createdAt();

    // The same open again is a reopen and is refused.
    h.b.ctx.log->clear();
    // Same "at" and same line id as the current line, which marks it as a repeat rather than a
    // restart.
    EXPECT_FALSE(h.b.process(h.openA));
    EXPECT_TRUE(h.b.ctx.log->contains("Attempted to reopen the line for"));

    // A newer open from a restarted A: same line object, new "at", channels closed.
    Node2a restarted("A", 55);
    restarted.ctx.clock->wall += 5000;
    auto lineR = restarted.lineTo(restarted.learn("B"));
    auto newer = restarted.openTo(lineR);
    // A bare channel put straight into the table, there to show whether the restart ends channels
    // or merely forgets them.
    auto probe = std::make_shared<THChannel>();
    probe->setChannelId(7);
    line->toIdentity()->channels()[7] = probe;
    auto reused = h.b.process(newer);
    ASSERT_TRUE(reused);
    EXPECT_EQ(reused, line);
    EXPECT_EQ(line->createdAt(), createdAt + 5000);
    EXPECT_EQ(line->outLineId(), lineR->inLineId());
    EXPECT_TRUE(channelsClosed());
    EXPECT_EQ(probe->state(), THChannelState::Ended);

    // The first (older) open is now dumped.
    h.b.ctx.log->clear();
    // Its "at" is now 5000 ms behind the line's creation time, so it is refused for its age and no
    // longer as a repeat.
    EXPECT_FALSE(h.b.process(h.openA));
    EXPECT_TRUE(h.b.ctx.log->contains("Dumped a line that is older than current"));
}

TEST(THCipherSet2a, RestartWithinTheSameSecondStillClosesChannels)
{
    // "at" has whole-second resolution: a peer that restarts at once sends
    // the same "at" with a new line id, and its old channels are gone.
    Handshake h;
    h.complete();
    auto probe = std::make_shared<THChannel>();
    probe->setChannelId(7);
    h.lineB->toIdentity()->channels()[7] = probe;

    // The clock is left alone, so "at" equals that of the first open; the new seed gives a
    // different line id, and that difference alone must tell a restart from a repeat.
    Node2a restarted("A", 66);
    auto lineR = restarted.lineTo(restarted.learn("B"));
    auto again = restarted.openTo(lineR);
    auto line = h.b.process(again);
    ASSERT_EQ(line, h.lineB);
    EXPECT_EQ(line->outLineId(), lineR->inLineId());
    EXPECT_EQ(probe->state(), THChannelState::Ended);
    EXPECT_TRUE(line->toIdentity()->channels().empty());
}

TEST(THCipherSet2a, RebuiltOpenRepeatsItsPlaintext)
{
    // Two opens built on one line in different seconds share the ephemeral
    // key and so the fixed-IV GCM key: their inner ciphertexts must be equal.
    Handshake h;
    // Moves the clock three seconds on. If the rebuilt open took a fresh "at", the same key and IV
    // would encrypt two different plaintexts, which breaks GCM.
    h.a.ctx.clock->wall += 3000;
    auto again = h.a.openTo(h.lineA);
    THByteView first(h.openA.body());
    THByteView second(again.body());
    // Starts after the id byte and the RSA block (1 + 256), since RSA encryption draws on the
    // random source. The signature part is compared as well, so it must also repeat.
    EXPECT_TRUE(std::equal(first.begin() + 257, first.end(), second.begin() + 257, second.end()));
}

TEST(THCipherSet2a, ShortOrUnkeyedLinePacketsYieldNothing)
{
    Handshake h;
    h.complete();
    // From nothing at all, through a line id with nothing behind it, to a body with some bytes
    // after the id but too few. Failure shows as an emptied body, so a caller cannot take
    // ciphertext for plaintext.
    for (std::size_t size : { 0u, 16u, 47u }) {
        THPacket packet;
        packet.setJson(std::nullopt);
        packet.setBody(THBytes(size, 0x11));
        info2a(h.lineB)->decryptLinePacket(packet);
        EXPECT_TRUE(packet.body().empty()) << size;
    }
    // No key exchange has taken place on this info. The 100-byte body is longer than the sizes
    // refused above, so it is the absent key that stops decryption; encryption returns nothing.
    THCipherSetLineInfo2a unkeyed(h.b.set);
    THPacket packet;
    packet.setBody(THBytes(100, 0x11));
    unkeyed.decryptLinePacket(packet);
    EXPECT_TRUE(packet.body().empty());
    EXPECT_FALSE(unkeyed.encryptLinePacket(*h.b.ctx, THPacket()));
}

TEST(THCipherSet2a, MalformedKeysAreRefused)
{
    EXPECT_FALSE(THCipherSet2a::initWithPublicKey(thBytes("not a key")));
    EXPECT_FALSE(THCipherSet2a::initWithPublicKey({}, thBytes("not a key")));
    // With neither half given there is no key to build a cipher set from.
    EXPECT_FALSE(THCipherSet2a::initWithPublicKey({}, {}));
    // A public key that is not the private key's own half.
    const auto& v = wireVectors()["cs2a"];
    // Each half is valid alone; they are refused because A's public key does not belong to B's
    // private key.
    EXPECT_FALSE(THCipherSet2a::initWithPublicKey(
        fixtureBase64(v["A"]["keys"]["2a"]), fixtureBase64(v["B"]["privateKeyPkcs8"])));
}

} // namespace
