/*
 * Serves Crypto++'s requests from the injected source, skipping empty ones.
 */
#include "RNG.h"

void RNG::GenerateBlock(CryptoPP::byte* output, size_t size)
{
    if (size > 0) {
        m_source.fill(output, size);
    }
}
