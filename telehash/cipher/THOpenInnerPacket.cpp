/*
 * Builds the plaintext of an open: a two-byte big-endian header length, the JSON header, then the
 * raw public key. thOpenInnerForLine gathers the fields and encode lays them out. The result is
 * kept in the caller's `pinned`, so later calls return the first bytes, old timestamp included.
 */
#include "THOpenInnerPacket.h"

#include "THHex.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet.h"

#include <nlohmann/json.hpp>

std::optional<THBytes> THOpenInnerPacket::encode() const
{
    // The ordered type keeps insertion order; plain nlohmann::json would sort the keys and put
    // "at" first.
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
    // A header of 300 bytes (0x012c) is written as 01 2c.
    out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::optional<THBytes> thOpenInnerForLine(THNodeContext& context, THLine& line, THIdentity& peer, THIdentity& from,
    const THBytes& publicKey, std::optional<THBytes>& pinned, int timestampLevel)
{
    if (line.inLineId().empty()) {
        std::uint8_t id[16];
        context.random().fill(id, sizeof id);
        line.setInLineId(hexString(THByteView(id, sizeof id)));
    }
    if (pinned) {
        return pinned;
    }
    // Whole seconds scaled to milliseconds: opens made within one second share the same "at".
    std::int64_t at = context.clock().wallSeconds() * 1000;
    CLCLog(context.defaultLogger(), timestampLevel, "Open timestamp is {}", at);
    THOpenInnerPacket inner;
    inner.to = peer.hashname();
    inner.at = static_cast<std::uint64_t>(at);
    for (const auto& [csid, set] : from.cipherParts()) {
        inner.from[csid] = hexString(set->fingerprint());
    }
    inner.line = line.inLineId();
    inner.body = publicKey;
    // A failed encode leaves `pinned` empty, so the next call builds afresh.
    pinned = inner.encode();
    return pinned;
}
