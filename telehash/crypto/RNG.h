#pragma once

#include "runtime/THRandomSource.h"

#include <cryptopp/cryptlib.h>

// Crypto++'s view of the node's random source: every Crypto++ operation that
// needs randomness (key generation, OAEP padding) draws from the injected
// source, so the simulator replays runs and nothing seeds a private
// generator per call. The RSA private operations blind from OpenSSL's own
// generator; their results do not depend on it.
class RNG : public CryptoPP::RandomNumberGenerator
{
public:
    explicit RNG(THRandomSource& source)
        : m_source(source)
    {
    }

    void GenerateBlock(CryptoPP::byte* output, size_t size) override;
    std::string AlgorithmName() const override { return "THRandomSource"; }

    // Convenience for callers that want plain bytes.
    static void fill(THRandomSource& source, std::uint8_t* out, std::size_t length) { source.fill(out, length); }

private:
    THRandomSource& m_source;
};
