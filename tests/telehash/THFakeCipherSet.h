#pragma once

// A stand-in for a cipher set whose keys do not matter: only its id and
// fingerprint travel (in parts, in "from"), and it opens nothing.

#include "THHex.h"
#include "THPacket.h"
#include "cipher/THCipherSet.h"

#include <string>

class THFakeCipherSet : public THCipherSet
{
public:
    THFakeCipherSet(std::string id, THBytes fingerprint)
        : m_id(std::move(id))
        , m_fingerprint(std::move(fingerprint))
    {
    }
    std::string identifier() const override { return m_id; }
    std::uint8_t csid() const override
    {
        auto bytes = dataFromHexString(m_id);
        return bytes.size() == 1 ? bytes[0] : 0;
    }
    THBytes publicKey() const override { return m_fingerprint; }
    THBytes fingerprint() const override { return m_fingerprint; }
    bool hasPrivateKey() const override { return false; }
    std::shared_ptr<THLine> processOpen(THNodeContext&, const THPacket&) override { return nullptr; }
    std::optional<THPacket> generateOpen(THNodeContext&, THLine&, THIdentity&) override { return std::nullopt; }
    void finalizeLineKeys(THNodeContext&, THLine&) override { }

private:
    std::string m_id;
    THBytes m_fingerprint;
};
