#pragma once

// Simulated nodes for the stateful harnesses, cheap enough to build afresh
// for every input: their keys are loaded once per process (validating an RSA
// key takes milliseconds), and they hold a 3a key besides the 2a fixture key,
// so lines between them come up in 3a, whose handshake costs microseconds
// where 2a's costs four RSA private-key operations. A fresh world per input
// keeps every input replaying the same way alone, as ctest replays it.

#include "cipher/THCipherSet3a.h"
#include "crypto/SHA256.h"
#include "telehash/THSwitchSimNode.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

struct FuzzFixtureKeys
{
    // The fixture's own sets (with private keys) and the public halves its
    // peers hold.
    std::shared_ptr<THCipherSet2a> own2a;
    std::shared_ptr<THCipherSet3a> own3a;
    std::shared_ptr<THCipherSet2a> public2a;
    std::shared_ptr<THCipherSet3a> public3a;
};

// Fixture `name`'s keys (A, B, S, S2, T, E): its 2a fixture key and a 3a key
// derived from the name (any 32 bytes make a Curve25519 secret key). Cipher
// sets hold only immutable key material, so one object serves every node
// built from it.
inline const FuzzFixtureKeys& fuzzFixtureKeys(const std::string& name)
{
    static std::map<std::string, FuzzFixtureKeys> cache;
    auto found = cache.find(name);
    if (found == cache.end()) {
        FuzzFixtureKeys keys;
        keys.own2a = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(name));
        keys.own3a = THCipherSet3a::initWithPublicKey({}, SHA256::hash(thBytes("zolan fuzz fixture 3a " + name)));
        if (!keys.own2a || !keys.own3a) {
            std::abort(); // the fixtures must load
        }
        keys.public2a = THCipherSet2a::initWithPublicKey(keys.own2a->publicKey());
        keys.public3a = THCipherSet3a::initWithPublicKey(keys.own3a->publicKey());
        if (!keys.public2a || !keys.public3a) {
            std::abort(); // the fixtures must load
        }
        found = cache.emplace(name, std::move(keys)).first;
    }
    return found->second;
}

// One node on the simulator with fixture keys, a started switch on a
// simulated UDP transport and a recording switch delegate.
struct FuzzSimNode
{
    FuzzSimNode(THSimulator& sim, const std::string& fixture, const std::string& name, std::uint32_t address)
        : fixture(fixture)
        , address(address)
    {
        context = sim.makeNode(name, address);
        const auto& keys = fuzzFixtureKeys(fixture);
        local = std::make_shared<THIdentity>(*context);
        local->addCipherSet(keys.own2a);
        local->addCipherSet(keys.own3a);
        sw().setIdentity(local);
        recorder = std::make_shared<THRecordingSwitchDelegate>();
        sw().setDelegate(recorder);
        auto owned = std::make_shared<THIPv4Transport>(*context);
        transport = owned.get();
        if (!transport->startOnPort(kSwitchSimPort)) {
            std::abort();
        }
        sw().addTransport(owned);
        sw().start();
    }

    THSwitch& sw() { return context->defaultSwitch(); }
    THIPv4Endpoint endpoint() const { return { address, kSwitchSimPort }; }

    // Learns `other` as an application would from its description: every
    // key of it, and its address.
    std::shared_ptr<THIdentity> learn(const FuzzSimNode& other)
    {
        const auto& keys = fuzzFixtureKeys(other.fixture);
        auto identity = context->identities().identityFromParts(other.local->parts(), keys.public2a);
        if (!identity) {
            std::abort();
        }
        if (!identity->cipherPart("3a")) {
            identity->addCipherSet(keys.public3a);
        }
        identity->addPath(std::make_shared<THIPV4Path>(transport, other.endpoint()));
        return identity;
    }

    // This node's identity object for `other` (made on first use).
    std::shared_ptr<THIdentity> peer(const FuzzSimNode& other)
    {
        return context->identities().identityFromHashname(other.local->hashname());
    }

    std::string fixture;
    std::uint32_t address;
    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<THRecordingSwitchDelegate> recorder;
    THIPv4Transport* transport = nullptr;
};
