#pragma once

#include "THBase64.h"
#include "THHex.h"
#include "runtime/THBytes.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Known-answer vectors for the wire formats (tests/fixtures/wire-vectors.json),
// for tests, fuzz harnesses and benchmarks. The file is found through the
// ZOLAN_SOURCE_DIR compile definition, so a clean clone is all they need.
namespace THWireVectors {

#ifndef ZOLAN_SOURCE_DIR
#error "ZOLAN_SOURCE_DIR must name the source tree"
#endif

inline std::string path()
{
    return std::string(ZOLAN_SOURCE_DIR) + "/tests/fixtures/wire-vectors.json";
}

// The parsed file, read once per process; a discarded value when the file is
// missing or not JSON (check with is_discarded()).
inline const nlohmann::json& load()
{
    static const nlohmann::json document = [] {
        std::ifstream file(path(), std::ios::binary);
        if (!file) {
            return nlohmann::json(nlohmann::json::value_t::discarded);
        }
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    }();
    return document;
}

// The value at a JSON pointer ("/cs2a/A/keys/2a"), or nothing when absent.
inline const nlohmann::json* at(const std::string& pointer)
{
    const nlohmann::json& document = load();
    if (document.is_discarded()) {
        return nullptr;
    }
    const nlohmann::json::json_pointer where(pointer);
    return document.contains(where) ? &document.at(where) : nullptr;
}

inline std::optional<std::string> text(const std::string& pointer)
{
    const nlohmann::json* value = at(pointer);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

// A Base64 text field decoded (strictly), or nothing.
inline std::optional<THBytes> base64(const std::string& pointer)
{
    auto value = text(pointer);
    return value ? base64Decode(*value) : std::nullopt;
}

// A hex text field decoded, or nothing when absent or not hex.
inline std::optional<THBytes> hex(const std::string& pointer)
{
    auto value = text(pointer);
    if (!value || value->size() % 2 != 0 || !isHexString(*value, value->size())) {
        return std::nullopt;
    }
    return dataFromHexString(*value);
}

} // namespace THWireVectors
