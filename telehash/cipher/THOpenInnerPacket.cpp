#include "THOpenInnerPacket.h"

#include <nlohmann/json.hpp>

std::optional<THBytes> THOpenInnerPacket::encode() const
{
    nlohmann::ordered_json header;
    header["to"] = to;
    header["at"] = at;
    nlohmann::ordered_json parts = nlohmann::ordered_json::object();
    for (const auto& [csid, fingerprint] : from) {
        parts[csid] = fingerprint;
    }
    header["from"] = parts;
    header["line"] = line;
    std::string text = header.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() > 65535) {
        return std::nullopt;
    }
    THBytes out;
    out.reserve(2 + text.size() + body.size());
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
