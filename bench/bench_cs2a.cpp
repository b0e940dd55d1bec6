// Cipher set 2a costs next to the raw primitives each one needs, from the
// same run, so the ratios say how much the framing itself adds.
//
//   generate open  ~ ECDH keygen + RSA encrypt + RSA sign + 2 GCM + SHA-256
//   process open   ~ RSA decrypt + RSA verify + public key load + 2 GCM + SHA-256
//   line packet    ~ GCM encrypt + decrypt of 1,000 bytes, keyed once
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THPacket.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"

#include <benchmark/benchmark.h>

namespace {

// Two contexts take the two ends of the exchange: setA, under a, generates opens, and setB, under
// b, processes them. Each test context owns its own identities, and the private keys are read from
// the wire vectors, so every run works on the same RSA keys.
struct Fixture
{
    Fixture()
        : a(1)
        , b(2)
    {
        const auto& v = wireVectors()["cs2a"];
        setA = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["A"]["privateKeyPkcs8"]));
        setB = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["B"]["privateKeyPkcs8"]));
        localA = std::make_shared<THIdentity>(*a);
        localA->addCipherSet(setA);
        a->setLocalIdentity(localA);
        localB = std::make_shared<THIdentity>(*b);
        localB->addCipherSet(setB);
        b->setLocalIdentity(localB);
        // A's view of B is built from B's public key alone, as for a remote peer, while setB keeps
        // the private half that processOpen needs.
        peerB = a->identities().identityFromParts(localB->parts(), THCipherSet2a::initWithPublicKey(setB->publicKey()));
        // Keeps messages below warning level out of the timed loops.
        a->defaultLogger().setFilter(CLCLevel::Warning);
        b->defaultLogger().setFilter(CLCLevel::Warning);
    }

    // Makes a new line on each call, so BM_GenerateOpen also times building the line and attaching
    // the peer to it.
    THPacket freshOpen()
    {
        auto line = std::make_shared<THLine>(*a);
        line->setToIdentity(peerB);
        return *setA->generateOpen(*a, *line, *localA);
    }

    THTestContext a;
    THTestContext b;
    std::shared_ptr<THCipherSet2a> setA, setB;
    std::shared_ptr<THIdentity> localA, localB, peerB;
};

// Built on the first call and shared by all the benchmarks here. Each one calls this before its
// loop, so loading the keys is never timed.
Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_GenerateOpen(benchmark::State& state)
{
    auto& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.freshOpen());
    }
}
BENCHMARK(BM_GenerateOpen)->Unit(benchmark::kMicrosecond);

// The baseline for BM_GenerateOpen: the same primitives in the order their data depends on,
// without packets or lines.
void BM_GenerateOpenPrimitives(benchmark::State& state)
{
    auto& f = fixture();
    THBytes inner(420, 0x42), iv(16, 0);
    for (auto _ : state) {
        auto ecdh = ECDH::generate(f.a->random());
        // Drops the first byte of the encoded public key. The remaining bytes are both the RSA
        // plaintext and the hash input for the two GCM keys.
        auto e = THByteView(ecdh.publicKey()).subspan(1);
        benchmark::DoNotOptimize(f.setB->rsaKeys().encrypt(f.a->random(), e));
        THBytes ct, tag, sct, stag;
        GCMAES256Encryptor(SHA256::hash(e)).encrypt(iv, inner, 16, ct, tag);
        // The signature covers the ciphertext, not the plaintext, so the first GCM pass must come
        // before it. The signature is then encrypted itself, under a second key that also hashes
        // in the IV, with a 4-byte tag instead of 16.
        auto sig = f.setA->rsaKeys().sign(f.a->random(), ct);
        GCMAES256Encryptor(SHA256::hash(e, iv)).encrypt(iv, *sig, 4, sct, stag);
        benchmark::DoNotOptimize(stag);
    }
}
BENCHMARK(BM_GenerateOpenPrimitives)->Unit(benchmark::kMicrosecond);

void BM_ProcessOpen(benchmark::State& state)
{
    auto& f = fixture();
    std::vector<THPacket> opens;
    // The opens are made ahead so that generating them is not timed. The loop cycles through them:
    // pass 65 has i = 64 and takes open 0 again.
    for (int i = 0; i < 64; ++i) {
        opens.push_back(f.freshOpen());
    }
    std::size_t i = 0;
    for (auto _ : state) {
        // Each open is for a new line, so drop the last one first.
        if (auto peer = f.b->identities().find(f.localA->hashname())) {
            peer->setCurrentLine(nullptr);
        }
        benchmark::DoNotOptimize(f.setB->processOpen(*f.b, opens[i++ % opens.size()]));
    }
}
BENCHMARK(BM_ProcessOpen)->Unit(benchmark::kMicrosecond);

// The receiving half of BM_GenerateOpenPrimitives. The block, both ciphertexts and their tags are
// made once, before the loop.
void BM_ProcessOpenPrimitives(benchmark::State& state)
{
    auto& f = fixture();
    auto ecdh = ECDH::generate(f.a->random());
    auto e = THByteView(ecdh.publicKey()).subspan(1);
    auto block = *f.setB->rsaKeys().encrypt(f.a->random(), e);
    THBytes inner(420, 0x42), iv(16, 0), ct, tag, sct, stag;
    GCMAES256Encryptor(SHA256::hash(e)).encrypt(iv, inner, 16, ct, tag);
    auto sig = *f.setA->rsaKeys().sign(f.a->random(), ct);
    GCMAES256Encryptor(SHA256::hash(e, iv)).encrypt(iv, sig, 4, sct, stag);
    THBytes publicKey = f.setA->publicKey();
    for (auto _ : state) {
        auto d = f.setB->rsaKeys().decrypt(f.b->random(), block);
        benchmark::DoNotOptimize(GCMAES256Decryptor(SHA256::hash(*d)).decrypt(iv, ct, tag));
        // Loaded again on every pass, because the cost of parsing the sender's key belongs to the
        // baseline.
        auto key = RSA::fromPublicKey(publicKey);
        benchmark::DoNotOptimize(SHA256::hash(publicKey));
        // The second key needs the decrypted d, and verify needs the decrypted signature, so these
        // steps cannot change places.
        auto s = GCMAES256Decryptor(SHA256::hash(*d, iv)).decrypt(iv, sct, stag);
        benchmark::DoNotOptimize(key->verify(ct, *s));
    }
}
BENCHMARK(BM_ProcessOpenPrimitives)->Unit(benchmark::kMicrosecond);

void BM_LinePacketRoundTrip(benchmark::State& state)
{
    auto& f = fixture();
    THCipherSetLineInfo2a sender(f.setB), receiver(f.setB);
    THBytes k1(32, 1), k2(32, 2);
    // The keys are crossed: the sender gets (k1, k2) and the receiver (k2, k1), so the key one end
    // encrypts with is the one the other decrypts with.
    sender.setLineKeys(k1, k2);
    receiver.setLineKeys(k2, k1);
    THPacket packet; // 1,000 bytes encoded
    packet.setJson(std::nullopt);
    packet.setBody(THBytes(998, 0x42));
    THBytes lineId(16, 7);
    for (auto _ : state) {
        auto sealed = sender.encryptLinePacket(*f.a, packet);
        THPacket wire;
        wire.setJson(std::nullopt);
        THBytes body = lineId;
        // The receiver expects the 16-byte line id ahead of the sealed bytes. Putting the two
        // together is part of the timed framing cost.
        body.insert(body.end(), sealed->begin(), sealed->end());
        wire.setBody(std::move(body));
        receiver.decryptLinePacket(wire);
        benchmark::DoNotOptimize(wire.body().data());
    }
    // Counts the 1000 bytes once per round trip, as BM_RawGcmRoundTrip does, so the two
    // throughputs compare directly.
    state.SetBytesProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LinePacketRoundTrip);

void BM_RawGcmRoundTrip(benchmark::State& state)
{
    auto& f = fixture();
    THBytes key(32, 1), iv(16, 0), plain(1000, 0x42);
    GCMAES256Encryptor encryptor(key);
    GCMAES256Decryptor decryptor(key);
    for (auto _ : state) {
        // A fresh random IV per pass is part of this baseline, while both keys are set up outside
        // the loop.
        f.a->random().fill(iv.data(), iv.size());
        THBytes ct, tag;
        encryptor.encrypt(iv, plain, 16, ct, tag);
        benchmark::DoNotOptimize(decryptor.decrypt(iv, ct, tag));
    }
    state.SetBytesProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RawGcmRoundTrip);

} // namespace

// Prints the ratios against the primitive baselines after the usual table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // The time is in the run's own unit, so a ratio holds only if both benchmarks of a
            // pair use the same one, as the pairs below do. A later run of the same name replaces
            // the earlier.
            m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // Prints nothing unless both names have run, as when a filter leaves one out. For example,
        // 1100 over 1000 prints 1.100x. The goal is only shown: missing it does not change the
        // exit code.
        auto ratio = [&](const char* what, const char* base, double goal) {
            if (m_times.count(what) && m_times.count(base) && m_times[base] > 0) {
                double r = m_times[what] / m_times[base];
                std::printf("%-28s %.3fx of %s (goal <= %.1fx)\n", what, r, base, goal);
            }
        };
        ratio("BM_GenerateOpen", "BM_GenerateOpenPrimitives", 1.1);
        ratio("BM_ProcessOpen", "BM_ProcessOpenPrimitives", 1.1);
        ratio("BM_LinePacketRoundTrip", "BM_RawGcmRoundTrip", 1.3);
    }

private:
    std::map<std::string, double> m_times;
};

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
