#pragma once

// Private keys of the fixture identities: A and B from the wire vectors, and
// further pre-generated 2a keys (S, S2, T, E) from tests/fixtures/keys, for
// scenarios with more nodes. Keys are never generated in tests (slow under
// the sanitizers, and seeds must replay exactly).

#include "THWireFixtures.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#ifndef ZOLAN_SOURCE_DIR
#error "ZOLAN_SOURCE_DIR must name the source tree"
#endif

inline const nlohmann::json& extraFixtureKeys()
{
    static const nlohmann::json keys = [] {
        std::ifstream in(std::string(ZOLAN_SOURCE_DIR) + "/tests/fixtures/keys/fixture-keys.json");
        auto parsed = nlohmann::json::parse(in, nullptr, false);
        return parsed.is_discarded() ? nlohmann::json::object() : parsed;
    }();
    return keys;
}

// PKCS #8 DER of fixture `name`'s 2a key; empty when there is no such fixture.
inline THBytes fixturePrivateKey2a(const std::string& name)
{
    const auto& vectors = wireVectors()["cs2a"];
    if (vectors.contains(name)) {
        return fixtureBase64(vectors[name]["privateKeyPkcs8"]);
    }
    const auto& extra = extraFixtureKeys();
    if (extra.contains("cs2a") && extra["cs2a"].contains(name)) {
        return fixtureBase64(extra["cs2a"][name]["privateKeyPkcs8"]);
    }
    return {};
}
