#pragma once

// The shared known-answer vectors and the fixture identities built from them.

#include "THBase64.h"
#include "THHex.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

inline const nlohmann::json& wireVectors()
{
    static const nlohmann::json vectors = [] {
        std::ifstream in(std::string(ZOLAN_SHARED_DIR) + "/vectors/telehash-wire.json");
        return nlohmann::json::parse(in, nullptr, false);
    }();
    return vectors;
}

inline THBytes fixtureBase64(const nlohmann::json& value)
{
    auto decoded = base64Decode(value.get<std::string>());
    return decoded ? *decoded : THBytes {};
}

inline THBytes fixtureHex(const nlohmann::json& value)
{
    return dataFromHexString(value.get<std::string>());
}
