#pragma once

#include "ZLKeyPairGenerator.h"

class THRandomSource;

// RSA 2048 key pairs drawn from the node's random source.
class ZLRSAKeyPairGenerator : public ZLKeyPairGenerator
{
public:
    explicit ZLRSAKeyPairGenerator(THRandomSource& random)
        : m_random(random)
    {
    }
    std::optional<ZLKeyPair> generateKeyPair() override;

private:
    THRandomSource& m_random;
};
