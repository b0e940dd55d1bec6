// Raw costs of the primitives beneath cipher set 2a: an open costs one RSA
// decryption and one verification to process, one encryption and one
// signature to generate; every line packet costs one GCM pass under a key set
// up once per line.

#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"
#include "runtime/THRandomSource.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Reproducible randomness so every run measures the same key.
class BenchRandom final : public THRandomSource
{
public:
    void fill(std::uint8_t* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) {
            m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
            out[i] = static_cast<std::uint8_t>(m_state >> 56);
        }
    }

private:
    std::uint64_t m_state = 0x2a2a2a2a;
};

BenchRandom& random()
{
    static BenchRandom source;
    return source;
}

const RSA& rsaKey()
{
    static const RSA key = [] {
        auto generated = RSA::generate(random()); // 2048 bits, exponent 17, as cipher set 2a makes
        if (!generated) {
            std::fprintf(stderr, "RSA key generation failed\n");
            std::abort();
        }
        return *generated;
    }();
    return key;
}

void rsaOaepEncrypt(benchmark::State& state)
{
    const RSA& key = rsaKey();
    const THBytes ephemeral(64, 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.encrypt(random(), ephemeral));
    }
}
BENCHMARK(rsaOaepEncrypt)->Unit(benchmark::kMicrosecond);

void rsaOaepDecrypt(benchmark::State& state)
{
    const RSA& key = rsaKey();
    const THBytes ciphertext = *key.encrypt(random(), THBytes(64, 0x11));
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.decrypt(random(), ciphertext));
    }
}
BENCHMARK(rsaOaepDecrypt)->Unit(benchmark::kMicrosecond);

void rsaPkcs1Sign(benchmark::State& state)
{
    const RSA& key = rsaKey();
    const THBytes message(300, 0x22);
    for (auto _ : state) {
        benchmark::DoNotOptimize(key.sign(random(), message));
    }
}
BENCHMARK(rsaPkcs1Sign)->Unit(benchmark::kMicrosecond);

void rsaPkcs1Verify(benchmark::State& state)
{
    const RSA& key = rsaKey();
    const THBytes message(300, 0x22);
    const THBytes signature = *key.sign(random(), message);
    const RSA peer = *RSA::fromPublicKey(key.publicKeyDer());
    for (auto _ : state) {
        benchmark::DoNotOptimize(peer.verify(message, signature));
    }
}
BENCHMARK(rsaPkcs1Verify)->Unit(benchmark::kMicrosecond);

void rsaLoadPublicKey(benchmark::State& state)
{
    const THBytes der = rsaKey().publicKeyDer();
    for (auto _ : state) {
        benchmark::DoNotOptimize(RSA::fromPublicKey(der));
    }
}
BENCHMARK(rsaLoadPublicKey)->Unit(benchmark::kMicrosecond);

void p256Generate(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(ECDH::generate(random()));
    }
}
BENCHMARK(p256Generate)->Unit(benchmark::kMicrosecond);

void p256Agree(benchmark::State& state)
{
    const ECDH own = ECDH::generate(random());
    const ECDH peer = ECDH::generate(random());
    for (auto _ : state) {
        benchmark::DoNotOptimize(own.agree(peer.publicKey()));
    }
}
BENCHMARK(p256Agree)->Unit(benchmark::kMicrosecond);

void sha256(benchmark::State& state)
{
    const THBytes data(static_cast<std::size_t>(state.range(0)), 0x33);
    for (auto _ : state) {
        benchmark::DoNotOptimize(SHA256::hash(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(sha256)->Arg(64)->Arg(1000);

// One line packet each way: a fresh 16-byte IV, 1000 bytes, a 16-byte tag,
// under keys set up once.
void gcmEncryptDecrypt1000KeyedOnce(benchmark::State& state)
{
    const THBytes key(32, 0x44);
    GCMAES256Encryptor encryptor(key);
    GCMAES256Decryptor decryptor(key);
    const THBytes plaintext(1000, 0x55);
    THBytes iv(16, 0);
    THBytes ciphertext, tag;
    for (auto _ : state) {
        ++iv[15];
        encryptor.encrypt(iv, plaintext, 16, ciphertext, tag);
        benchmark::DoNotOptimize(decryptor.decrypt(iv, ciphertext, tag));
    }
    state.SetBytesProcessed(state.iterations() * 2000);
}
BENCHMARK(gcmEncryptDecrypt1000KeyedOnce);

// The baseline the keyed-once form is measured against: key set-up per
// message, as an open's one-off keys need.
void gcmEncryptDecrypt1000KeyedPerMessage(benchmark::State& state)
{
    const THBytes key(32, 0x44);
    const THBytes plaintext(1000, 0x55);
    THBytes iv(16, 0);
    THBytes ciphertext, tag;
    for (auto _ : state) {
        ++iv[15];
        GCMAES256Encryptor encryptor(key);
        encryptor.encrypt(iv, plaintext, 16, ciphertext, tag);
        GCMAES256Decryptor decryptor(key);
        benchmark::DoNotOptimize(decryptor.decrypt(iv, ciphertext, tag));
    }
    state.SetBytesProcessed(state.iterations() * 2000);
}
BENCHMARK(gcmEncryptDecrypt1000KeyedPerMessage);

} // namespace

BENCHMARK_MAIN();
