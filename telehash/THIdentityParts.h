#pragma once

#include "THIdentity.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The shape every "parts" / "from" object must have, wherever it comes from
// (opens, connects, descriptions): ids of two lowercase hex digits, values of
// 64 lowercase hex digits, at most a handful of entries. Parts of cipher sets
// this node does not speak are kept as they are, because the hashname covers
// every part.
class THIdentityParts
{
public:
    static constexpr std::size_t kMaxParts = 8;
    static constexpr std::size_t kIdDigits = 2;
    static constexpr std::size_t kValueDigits = 64;

    // The parts a JSON object holds; nothing (and `why`, when asked for) when
    // it is not an object of well-formed parts.
    static std::optional<THParts> fromJson(const nlohmann::json& value, std::string* why = nullptr);
    // Whether parts already in a map are well-formed (same rules).
    static bool isWellFormed(const THParts& parts, std::string* why = nullptr);
};
