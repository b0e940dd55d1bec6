#pragma once

// Short forms over THWireVectors for tests that walk the vectors as JSON.

#include "THBase64.h"
#include "THHex.h"
#include "THWireVectors.h"

#include <nlohmann/json.hpp>

#include <string>

inline const nlohmann::json& wireVectors()
{
    return THWireVectors::load();
}

inline THBytes fixtureBase64(const nlohmann::json& value)
{
    auto decoded = value.is_string() ? base64Decode(value.get<std::string>()) : std::nullopt;
    return decoded ? *decoded : THBytes {};
}

inline THBytes fixtureHex(const nlohmann::json& value)
{
    return value.is_string() ? dataFromHexString(value.get<std::string>()) : THBytes {};
}
