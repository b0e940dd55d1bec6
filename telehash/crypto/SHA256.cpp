#include "SHA256.h"

#include <cryptopp/sha.h>

struct SHA256::State
{
    CryptoPP::SHA256 hash;
};

namespace {

void feed(CryptoPP::SHA256& hash, THByteView data)
{
    // An empty span may carry a null pointer; Crypto++ need not see it.
    if (!data.empty()) {
        hash.Update(data.data(), data.size());
    }
}

THBytes finish(CryptoPP::SHA256& hash)
{
    THBytes digest(SHA256::digestLength);
    hash.Final(digest.data());
    return digest;
}

} // namespace

THBytes SHA256::hash(THByteView data)
{
    CryptoPP::SHA256 hash;
    feed(hash, data);
    return finish(hash);
}

THBytes SHA256::hash(THByteView a, THByteView b)
{
    CryptoPP::SHA256 hash;
    feed(hash, a);
    feed(hash, b);
    return finish(hash);
}

THBytes SHA256::hash(THByteView a, THByteView b, THByteView c)
{
    CryptoPP::SHA256 hash;
    feed(hash, a);
    feed(hash, b);
    feed(hash, c);
    return finish(hash);
}

SHA256::SHA256()
    : m_state(std::make_unique<State>())
{
}

SHA256::~SHA256() = default;

void SHA256::update(THByteView data)
{
    feed(m_state->hash, data);
}

THBytes SHA256::final()
{
    // Crypto++ restarts the state after Final, so the object can hash again.
    return finish(m_state->hash);
}
