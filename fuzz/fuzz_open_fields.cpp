// Opens whose inner fields the input chooses, authenticated with a real key,
// so what a node does with a well-signed open is fuzzed and not only the
// signature check: the line-age rules ("at" older than, or repeating, the
// current line's), identity replacement (new "line" ids, "from" parts that
// name other or extra keys, a body key that is not the signer's) and the
// closing of channels when the peer restarts. The node N holds 2a and 3a
// keys; the peer P is no node but a sender of opens from one of two
// addresses, holding P's keys and those of a third identity S.
//
// Input: a sequence of operations, each one byte followed by its operands:
//   0 + open     P sends an open (below)
//   1 + byte     N opens a reliable channel to P (type chosen by the byte)
//   2            N learns P's keys and first address, as from a description
//   3            N opens a line to P
//   4 + byte     let byte * 250 ms pass
//   5 + byte     run (byte % 16) single events
// An open is a flags byte, a "line" byte, an "at" byte with its operands, a
// "to" byte and a chunk of JSON whose members override the header's:
//   flags bit 0     2a (else 3a)
//   flags bits 1-2  "from": P's parts, P's part of this set only, P's parts
//                   and a part of an unknown set, S's parts
//   flags bit 3     the body key is S's (else P's)
//   flags bit 4     S authenticates the open (else P)
//   flags bit 5     sent from P's second address
//   flags bit 6     one byte of the datagram flipped (position: next byte)
//   flags bit 7     the second ephemeral key (else the first)
//   line % 5        one of four line ids, or 4: a chunk of text
//   at % 4          0: N's clock plus a signed 2-byte number of seconds,
//                   1: the last "at" sent, 2: that plus the next byte, in ms,
//                   3: a chunk of JSON text taken as the value
//   to % 3          N's hashname, absent, P's hashname
// A chunk is a 2-byte big-endian length and that many bytes.
//
// Besides the sanitizers, the harness checks that N's own identity is never
// replaced, that no line takes the line id and "at" of an open that its
// "from" and body key's owner did not authenticate, and that a line's
// "at" never goes back.
#include "FuzzInputReader.h"
#include "FuzzSimNode.h"
#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"
#include "sim/THSimRandomSource.h"
#include "sim/THSimUdpProbe.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sodium.h>
#include <tuple>

namespace {

const std::uint32_t kAddressN = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressP = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressP2 = thSimIPv4("10.0.0.3");
constexpr std::int64_t kMaxMillis = 15 * 60 * 1000;

const std::array<const char*, 4> kLineIds = {
    "00000000000000000000000000000001",
    "00000000000000000000000000000002",
    "0123456789abcdef0123456789abcdef",
    "fedcba9876543210fedcba9876543210",
};

const std::array<const char*, 4> kChannelTypes = { "chat", "link", "path", "thtp" };

// Ephemeral keys of P's opens, made once per process from a fixed seed: their
// 2a RSA block (the key sealed to N's RSA key) is the costly part of an open.
struct Ephemeral
{
    THBytes public2a; // the P-256 public key without its 0x04 prefix
    THBytes rsaBlock; // sealed to N's 2a key
    THBytes public3a;
    THBytes secret3a;
};

const Ephemeral& ephemeral(std::size_t index)
{
    static const std::array<Ephemeral, 2> keys = [] {
        THSimRandomSource random(THSimRandom(0x5eed));
        const auto& n = fuzzFixtureKeys("A");
        std::array<Ephemeral, 2> made;
        for (auto& key : made) {
            ECDH ecdh = ECDH::generate(random);
            key.public2a.assign(ecdh.publicKey().begin() + 1, ecdh.publicKey().end());
            auto block = n.public2a->rsaKeys().encrypt(random, key.public2a);
            key.public3a.resize(crypto_box_PUBLICKEYBYTES);
            key.secret3a.resize(crypto_box_SECRETKEYBYTES);
            THBytes seed(crypto_box_SEEDBYTES);
            random.fill(seed.data(), seed.size());
            if (!block || crypto_box_seed_keypair(key.public3a.data(), key.secret3a.data(), seed.data()) != 0) {
                std::abort();
            }
            key.rsaBlock = std::move(*block);
        }
        return made;
    }();
    return keys[index];
}

// RSA signatures are deterministic and cost a private-key operation each:
// inputs that share their opens share the signatures.
THBytes sign2a(const RSA& key, const std::string& signer, const THBytes& message)
{
    static std::map<std::pair<std::string, THBytes>, THBytes> cache;
    auto entry = std::make_pair(signer, message);
    if (auto found = cache.find(entry); found != cache.end()) {
        return found->second;
    }
    THSimRandomSource random(THSimRandom(1));
    auto signature = key.sign(random, message);
    if (!signature) {
        std::abort();
    }
    if (cache.size() >= 4096) {
        cache.clear();
    }
    cache.emplace(std::move(entry), *signature);
    return *signature;
}

THBytes seal2a(const Ephemeral& e, const THBytes& inner, const RSA& signerKey, const std::string& signer,
    const std::string& lineId)
{
    static const THBytes iv = [] {
        THBytes bytes(16, 0);
        bytes[15] = 1;
        return bytes;
    }();
    THBytes innerCiphertext;
    THBytes innerTag;
    GCMAES256Encryptor innerCipher(SHA256::hash(e.public2a));
    innerCipher.encrypt(iv, inner, 16, innerCiphertext, innerTag);
    THBytes signedPart = innerCiphertext;
    signedPart.insert(signedPart.end(), innerTag.begin(), innerTag.end());
    THBytes signature = sign2a(signerKey, signer, signedPart);
    THBytes signatureCiphertext;
    THBytes signatureTag;
    GCMAES256Encryptor signatureCipher(SHA256::hash(e.public2a, dataFromHexString(lineId)));
    signatureCipher.encrypt(iv, signature, 4, signatureCiphertext, signatureTag);

    THBytes body { THCipherSet2a::csId2a };
    body.insert(body.end(), e.rsaBlock.begin(), e.rsaBlock.end());
    body.insert(body.end(), signatureCiphertext.begin(), signatureCiphertext.end());
    body.insert(body.end(), signatureTag.begin(), signatureTag.end());
    body.insert(body.end(), signedPart.begin(), signedPart.end());
    return body;
}

THBytes seal3a(const Ephemeral& e, const THBytes& inner, const THCipherSet3a& signer, const THBytes& nPublic)
{
    auto sealKey = THCipherSet3a::boxKey(nPublic, e.secret3a);
    auto authKey = THCipherSet3a::boxKey(nPublic, signer.secretKey());
    if (!sealKey || !authKey) {
        std::abort();
    }
    constexpr std::size_t lineKeyOffset = 1 + crypto_onetimeauth_BYTES;
    constexpr std::size_t boxOffset = lineKeyOffset + crypto_box_PUBLICKEYBYTES;
    THBytes body(boxOffset + crypto_secretbox_MACBYTES + inner.size(), 0);
    body[0] = THCipherSet3a::csId3a;
    std::copy(e.public3a.begin(), e.public3a.end(), body.begin() + lineKeyOffset);
    crypto_secretbox_easy(
        body.data() + boxOffset, inner.data(), inner.size(), THCipherSet3a::nonce3a().data(), sealKey->data());
    crypto_onetimeauth(body.data() + 1, body.data() + lineKeyOffset, body.size() - lineKeyOffset, authKey->data());
    return body;
}

THParts partsOf(const FuzzFixtureKeys& keys)
{
    return { { "2a", hexString(keys.own2a->fingerprint()) }, { "3a", hexString(keys.own3a->fingerprint()) } };
}

// What the harness knows of the opens it sent and of N's lines.
struct Oracle
{
    // (hashname, line id, at) of every open whose "from" its body key's
    // owner authenticated.
    std::set<std::tuple<std::string, std::string, std::uint64_t>> genuine;
    // The last line and "at" seen per hashname.
    std::map<std::string, std::pair<std::weak_ptr<THLine>, std::uint64_t>> seen;

    void check(FuzzSimNode& n, const std::shared_ptr<THIdentity>& self)
    {
        if (n.sw().identity() != self || n.local->hashname() != self->hashname()) {
            std::abort(); // our own identity was replaced
        }
        n.context->identities().forEach([&](const std::shared_ptr<THIdentity>& identity) {
            const auto& line = identity->currentLine();
            if (!line || line->createdAt() == 0) {
                return;
            }
            if (!genuine.count({ identity->hashname(), line->outLineId(), line->createdAt() })) {
                std::abort(); // a line took an open nobody authenticated
            }
            auto& last = seen[identity->hashname()];
            if (last.first.lock() == line && line->createdAt() < last.second) {
                std::abort(); // a line went back in time
            }
            last = { line, line->createdAt() };
        });
    }
};

class Harness
{
public:
    Harness(THSimulator& sim)
        : m_sim(sim)
        , m_n(sim, "A", "n", kAddressN)
        , m_probe(sim, "p", kAddressP, kSwitchSimPort)
        , m_probe2(sim, "p2", kAddressP2, kSwitchSimPort)
        , m_p(fuzzFixtureKeys("B"))
        , m_s(fuzzFixtureKeys("S"))
    {
    }

    void run(FuzzInputReader& in)
    {
        const std::int64_t start = m_sim.nowMillis();
        auto self = m_n.local;
        while (!in.done() && m_sim.nowMillis() - start < kMaxMillis) {
            switch (in.byte() % 6) {
            case 0:
                sendOpen(in);
                m_sim.runFor(50);
                break;
            case 1:
                openChannel(in.byte());
                break;
            case 2:
                learnPeer();
                break;
            case 3:
                if (auto peer = m_n.context->identities().find(pHashname())) {
                    m_n.sw().openLine(peer);
                }
                break;
            case 4:
                m_sim.runFor(static_cast<std::int64_t>(in.byte()) * 250);
                break;
            case 5:
                for (int i = in.byte() % 16; i > 0; --i) {
                    m_sim.step();
                }
                break;
            }
            m_oracle.check(m_n, self);
        }
        m_sim.runFor(500);
        m_oracle.check(m_n, self);
    }

private:
    std::string pHashname() const { return THIdentity::hashnameForParts(partsOf(m_p)); }

    void learnPeer()
    {
        auto identity = m_n.context->identities().identityFromParts(partsOf(m_p), m_p.public2a);
        if (!identity) {
            return;
        }
        if (!identity->cipherPart("3a")) {
            identity->addCipherSet(m_p.public3a);
        }
        identity->addPath(std::make_shared<THIPV4Path>(m_n.transport, THIPv4Endpoint { kAddressP, kSwitchSimPort }));
    }

    void openChannel(std::uint8_t type)
    {
        auto peer = m_n.context->identities().find(pHashname());
        if (!peer) {
            return;
        }
        auto channel = std::make_shared<THReliableChannel>(peer);
        channel->setDelegate(std::make_shared<THRecordingChannelDelegate>());
        m_n.sw().openChannel(channel, THPacket(nlohmann::json { { "type", kChannelTypes[type % 4] } }));
        m_channels.push_back(channel);
    }

    void sendOpen(FuzzInputReader& in)
    {
        const std::uint8_t flags = in.byte();
        const bool use2a = flags & 1;
        const std::string csid = use2a ? "2a" : "3a";
        const FuzzFixtureKeys& bodyOwner = (flags & 8) ? m_s : m_p;
        const FuzzFixtureKeys& signer = (flags & 16) ? m_s : m_p;

        THParts from;
        switch ((flags >> 1) & 3) {
        case 0:
            from = partsOf(m_p);
            break;
        case 1:
            from = { { csid, partsOf(m_p)[csid] } };
            break;
        case 2:
            from = partsOf(m_p);
            from["7f"] = std::string(62, '0') + hexString(THBytes { in.byte() });
            break;
        default:
            from = partsOf(m_s);
            break;
        }

        nlohmann::json header = nlohmann::json::object();
        std::uint8_t lineChoice = in.byte() % 5;
        if (lineChoice < 4) {
            header["line"] = kLineIds[lineChoice];
        } else {
            THBytes text = in.chunk();
            header["line"] = std::string(text.begin(), text.end());
        }
        switch (in.byte() % 4) {
        case 0: {
            // Two statements: the order of the reads is fixed.
            int seconds = in.byte() << 8;
            seconds |= in.byte();
            std::int64_t at = (m_n.context->clock().wallSeconds() + static_cast<std::int16_t>(seconds)) * 1000;
            header["at"] = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
            break;
        }
        case 1:
            header["at"] = m_lastAt;
            break;
        case 2:
            header["at"] = m_lastAt + in.byte();
            break;
        default: {
            THBytes text = in.chunk();
            auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
            if (!value.is_discarded()) {
                header["at"] = std::move(value);
            }
            break;
        }
        }
        switch (in.byte() % 3) {
        case 0:
            header["to"] = m_n.local->hashname();
            break;
        case 2:
            header["to"] = pHashname();
            break;
        default:
            break;
        }
        nlohmann::json fromJson = nlohmann::json::object();
        for (const auto& [id, fingerprint] : from) {
            fromJson[id] = fingerprint;
        }
        header["from"] = std::move(fromJson);
        if (auto extra = in.object()) {
            for (auto& [key, value] : extra->items()) {
                header[key] = value;
            }
        }
        const nlohmann::json& fields = header;
        const std::string lineText
            = fields.contains("line") && fields["line"].is_string() ? fields["line"].get<std::string>() : "";
        std::optional<std::uint64_t> at;
        if (fields.contains("at") && fields["at"].is_number_unsigned()) {
            at = fields["at"].get<std::uint64_t>();
            m_lastAt = *at;
        }

        const auto& e = ephemeral(flags >> 7);
        THPacket innerPacket(header);
        innerPacket.setBody(use2a ? bodyOwner.public2a->publicKey() : bodyOwner.public3a->publicKey());
        CLCLogger& logger = m_n.context->defaultLogger();
        auto inner = innerPacket.encode(logger);
        if (!inner) {
            return;
        }
        THBytes body = use2a ? seal2a(e, *inner, signer.own2a->rsaKeys(), &signer == &m_s ? "S" : "P", lineText)
                             : seal3a(e, *inner, *signer.own3a, fuzzFixtureKeys("A").public3a->publicKey());
        THBytes datagram { 0, 1 };
        datagram.insert(datagram.end(), body.begin(), body.end());
        bool tampered = false;
        if (flags & 64) {
            std::size_t at = in.byte() % datagram.size();
            datagram[at] ^= 0x5a;
            tampered = at >= 2;
        }

        // Genuine when the body key's owner authenticated it and "from"
        // names that key for this set.
        const std::string bodyFingerprint
            = hexString(use2a ? bodyOwner.public2a->fingerprint() : bodyOwner.public3a->fingerprint());
        if (&signer == &bodyOwner && !tampered && at && fields.contains("from") && fields["from"].is_object()) {
            THParts named;
            for (const auto& [id, fingerprint] : fields["from"].items()) {
                if (fingerprint.is_string()) {
                    named[id] = fingerprint.get<std::string>();
                }
            }
            if (named.size() == fields["from"].size() && named.count(csid) && named[csid] == bodyFingerprint) {
                m_oracle.genuine.emplace(THIdentity::hashnameForParts(named), lineText, *at);
            }
        }

        THSimUdpProbe& sender = (flags & 32) ? m_probe2 : m_probe;
        sender.socket().sendTo(datagram, m_n.endpoint());
    }

    THSimulator& m_sim;
    FuzzSimNode m_n;
    THSimUdpProbe m_probe;
    THSimUdpProbe m_probe2;
    const FuzzFixtureKeys& m_p;
    const FuzzFixtureKeys& m_s;
    Oracle m_oracle;
    std::uint64_t m_lastAt = 0;
    std::vector<std::shared_ptr<THReliableChannel>> m_channels;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    THSimulator sim(1);
    {
        Harness harness(sim);
        FuzzInputReader in(data, size);
        harness.run(in);
    }
    return 0;
}
