/*
 * Turns an invitation into link text and back. Going out, link() writes toJson() as compact text,
 * encodes it as base64url and puts kPrefix in front. Coming in, parse() undoes those steps in
 * reverse order and stops at the first thing it refuses, leaving the cause in the caller's
 * `reason`. Reader checks the device and seed descriptions for it and writes to that same string.
 * Peer::fromIdentity() builds a description from a live identity, leaving out keys of other cipher
 * sets and paths of other kinds, which Reader would refuse.
 */
#include "ZLInvitation.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentityParts.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THPublicKeyReader.h"
#include "runtime/THNetwork.h"
#include "transport/THIPV4Path.h"

#include <algorithm>

using nlohmann::json;

namespace {

// Base64url (RFC 4648 section 5) without padding: a link survives being
// pasted into chats and URL bars unchanged.
std::string base64Url(std::string_view text)
{
    std::string encoded = base64Encode(THByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // The padding follows from the length, so it can be dropped here and rebuilt by
    // fromBase64Url(): 4 bytes encode to 8 characters ending in "==", and 6 remain.
    while (!encoded.empty() && encoded.back() == '=') {
        encoded.pop_back();
    }
    std::replace(encoded.begin(), encoded.end(), '+', '-');
    std::replace(encoded.begin(), encoded.end(), '/', '_');
    return encoded;
}

// Strict inverse of base64Url(): a character outside the URL alphabet refuses the whole text, and
// that includes '=', '+', '/' and white space.
std::optional<std::string> fromBase64Url(std::string_view text)
{
    std::string standard;
    standard.reserve(text.size() + 2);
    for (char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain) {
            standard += c;
        } else if (c == '-') {
            standard += '+';
        } else if (c == '_') {
            standard += '/';
        } else {
            return std::nullopt;
        }
    }
    // Four characters carry three bytes, so one left over holds 6 bits, less than a byte, and no
    // encoding has that length. A remainder of 2 gets two '=' below and a remainder of 3 gets one.
    if (standard.size() % 4 == 1) {
        return std::nullopt;
    }
    while (standard.size() % 4 != 0) {
        standard += '=';
    }
    auto bytes = base64Decode(standard);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

// Lower case only, so that one hashname has one spelling and can be compared as a plain string.
bool isHashname(const std::string& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Well-formed UTF-8 (no overlong forms, no surrogates) without control
// characters: the name is shown and becomes part of a group name.
bool isPrintableUtf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f) {
                return false;
            }
            // One-byte characters end here, so the sequence code below deals with lengths 2 to 4.
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            // The lead byte gives the length and the top bits of the code point. For C3 A9, 0xC3 &
            // 0x1f is 3, and the loop below makes (3 << 6) | 0x29 = 0xE9.
            length = 2;
            point = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            point = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            point = c & 0x07;
        } else {
            // A continuation byte with no lead (0x80 to 0xBF) or a byte from 0xF8 up, which starts
            // no sequence.
            return false;
        }
        // Must come before the loop, which reads text[i + k] without a bound of its own.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by length, with the first two entries as fillers. A point below its entry was
        // written in more bytes than it needs: C0 AF decodes to 0x2F, below 0x80, and is refused.
        // The last range below is the second block of control characters, which takes two bytes in
        // UTF-8.
        static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)
            || (point >= 0x80 && point < 0xa0)) {
            return false;
        }
        i += length;
    }
    return true;
}

// An integer 1-65535; JSON numbers of any other kind or range are refused,
// never truncated or wrapped.
bool isPort(const json& value)
{
    // The parser stores non-negative integers as unsigned, so a huge value is compared at full
    // width instead of being read as a negative one. Other integers take the signed test below,
    // and 80.0 is refused because it is stored as a float.
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 65535;
    }
    return value.is_number_integer() && value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 65535;
}

// Checks the descriptions of one link. It holds references to the options and to the caller's
// reason string, so it must not outlive the parse() call that made it.
class Reader
{
public:
    Reader(const ZLInvitation::ParseOptions& options, std::string& reason)
        : m_options(options)
        , m_reason(reason)
    {
    }

    // Returns false so that a check can record its reason and leave in one statement.
    bool fail(std::string why)
    {
        m_reason = std::move(why);
        return false;
    }

    // Checks run from the hashname to the parts to the keys, each step relying on the one before.
    // A refusal can come after some keys or paths were stored, so the caller must drop `out` when
    // this returns false. `what` opens the reason, as in "seed 2: ...". Missing paths are accepted
    // here, and parse() decides whether the link can do without them.
    bool peer(const json& value, const std::string& what, ZLInvitation::Peer& out)
    {
        if (!value.is_object()) {
            return fail(what + " is not an object");
        }
        auto hashname = value.find("hashname");
        // The type test must precede get(), which throws on a value that is not a string.
        if (hashname == value.end() || !hashname->is_string() || !isHashname(hashname->get<std::string>())) {
            return fail(what + ": \"hashname\" must be 64 lower-case hex digits");
        }
        auto parts = value.find("parts");
        if (parts == value.end()) {
            return fail(what + ": \"parts\" is missing");
        }
        std::string why;
        auto wellFormed = THIdentityParts::fromJson(*parts, &why);
        if (!wellFormed || wellFormed->empty()) {
            return fail(what + ": \"parts\": " + (why.empty() ? "no part" : why));
        }
        if (THIdentity::hashnameForParts(*wellFormed) != hashname->get<std::string>()) {
            return fail(what + ": the hashname is not the one of its parts");
        }
        auto keys = value.find("keys");
        if (keys == value.end() || !keys->is_object() || keys->empty()) {
            return fail(what + ": \"keys\" must be a non-empty object");
        }
        for (const auto& [csid, key] : keys->items()) {
            if (csid != "2a" && csid != "3a") {
                return fail(what + ": a key of an unknown cipher set");
            }
            if (!key.is_string()) {
                return fail(what + ": key " + csid + " is not text");
            }
            auto decoded = THPublicKeyReader::fromBase64(csid, key.get<std::string>());
            if (!decoded) {
                return fail(what + ": key " + csid + " is not a valid public key");
            }
            // The hashname fixes the parts and the part fixes the key, so a swapped key fails
            // here. The loop runs over the keys, so a part without a key is accepted: parts 2a and
            // 3a with a 3a key alone will pass.
            auto part = wellFormed->find(csid);
            if (part == wellFormed->end() || part->second != hexString(decoded->fingerprint())) {
                return fail(what + ": key " + csid + " does not match its part");
            }
            out.keys[csid] = key.get<std::string>();
        }
        out.hashname = hashname->get<std::string>();
        // Moved out last, because the key loop above still looks things up in it.
        out.parts = std::move(*wellFormed);
        auto paths = value.find("paths");
        if (paths == value.end()) {
            return true;
        }
        if (!paths->is_array()) {
            return fail(what + ": \"paths\" is not an array");
        }
        // Counted before the paths are read, so an over-long list is refused without going through
        // it.
        if (paths->size() > ZLInvitation::kMaxPaths) {
            return fail(what + ": more than " + std::to_string(ZLInvitation::kMaxPaths) + " paths");
        }
        for (const auto& path : *paths) {
            if (!this->path(path, what, out)) {
                return false;
            }
        }
        return true;
    }

private:
    bool path(const json& path, const std::string& what, ZLInvitation::Peer& out)
    {
        if (!path.is_object()) {
            return fail(what + ": a path is not an object");
        }
        auto type = path.find("type");
        auto ip = path.find("ip");
        auto port = path.find("port");
        if (type == path.end() || !type->is_string() || type->get<std::string>() != "ipv4") {
            return fail(what + ": a path is not of type ipv4");
        }
        if (port == path.end() || !port->is_number_integer() || !isPort(*port)) {
            return fail(what + ": a path's port is not 1-65535");
        }
        std::uint32_t address = 0;
        if (ip == path.end() || !ip->is_string() || !thParseIPv4(ip->get<std::string>(), address)) {
            return fail(what + ": a path's ip is not a dotted-quad IPv4 address");
        }
        // The transport's own rule first: no unspecified, multicast,
        // reserved or broadcast address.
        if (!THIPV4Path::isSendableAddress(address)) {
            return fail(what + ": " + ip->get<std::string>() + " is not an address to send to");
        }
        if ((address >> 24) == 127 && !m_options.allowLoopback) {
            return fail(what + ": " + ip->get<std::string>() + " is a loopback address");
        }
        // The text is rebuilt from the parsed number, giving the address one spelling. isPort()
        // has already bounded the port, so the cast to 16 bits loses nothing.
        out.paths.push_back({ thIPv4String(address), static_cast<std::uint16_t>(port->get<std::uint64_t>()) });
        return true;
    }

    const ZLInvitation::ParseOptions& m_options;
    std::string& m_reason;
};

} // namespace

// The hashname is computed from the copied parts, so the two agree when Reader::peer() compares
// them.
ZLInvitation::Peer ZLInvitation::Peer::fromIdentity(const THIdentity& identity)
{
    Peer peer;
    peer.parts = identity.parts();
    peer.hashname = THIdentity::hashnameForParts(peer.parts);
    for (const auto& [csid, set] : identity.cipherParts()) {
        if (set && (csid == "2a" || csid == "3a")) {
            peer.keys[csid] = base64Encode(set->publicKey());
        }
    }
    for (const auto& path : identity.availablePaths()) {
        const auto* ipv4 = dynamic_cast<const THIPV4Path*>(path.get());
        // The cast gives null for a path of another kind. Port 0 would fail isPort() when the link
        // is read. The limit counts entries kept, so skipped and repeated paths use up no room.
        if (!ipv4 || ipv4->port() == 0 || peer.paths.size() >= kMaxPaths) {
            continue;
        }
        Path entry { ipv4->ip(), ipv4->port() };
        if (std::find(peer.paths.begin(), peer.paths.end(), entry) == peer.paths.end()) {
            peer.paths.push_back(std::move(entry));
        }
    }
    return peer;
}

json ZLInvitation::Peer::toJson() const
{
    // Starts as an explicit array, so that no paths gives [] and not null, which Reader::peer()
    // would refuse. The seed list in ZLInvitation::toJson() needs the same.
    json paths = json::array();
    for (const auto& path : this->paths) {
        paths.push_back({ { "type", "ipv4" }, { "ip", path.ip }, { "port", path.port } });
    }
    return { { "hashname", hashname }, { "parts", parts }, { "keys", keys }, { "paths", paths } };
}

json ZLInvitation::toJson() const
{
    json seedList = json::array();
    for (const auto& seed : seeds) {
        seedList.push_back(seed.toJson());
    }
    return { { "v", kVersion }, { "device", device.toJson() }, { "profile", profile }, { "name", name },
        { "seeds", seedList }, { "created", created } };
}

// The limit is in bytes, not characters: 128 bytes hold 64 two-byte letters. An empty name is
// acceptable.
bool ZLInvitation::isAcceptableName(const std::string& name)
{
    return name.size() <= kMaxNameBytes && isPrintableUtf8(name);
}

// Limits such as kMaxSeeds are applied by parse(), so the caller keeps the fields within them
// before asking for a link. The -1 gives text without spaces, and `false` leaves UTF-8 unescaped,
// which keeps the link short.
std::string ZLInvitation::link() const
{
    // A profile name is not guaranteed UTF-8; a bad byte is replaced, never
    // thrown on.
    return std::string(kPrefix) + base64Url(toJson().dump(-1, ' ', false, json::error_handler_t::replace));
}

// The 64 digits of a profile give 16 groups and 15 spaces, 79 characters. append() stops at the
// end of the string, so an odd tail becomes a shorter last group, and an empty profile gives an
// empty text.
std::string ZLInvitation::fingerprint() const
{
    std::string out;
    for (std::size_t i = 0; i < profile.size(); i += 4) {
        if (!out.empty()) {
            out += ' ';
        }
        out.append(profile, i, 4);
    }
    return out;
}

// `reason` is written on refusal and left as it was on success, so test the result and not the
// string. Members of the document that are not looked up below are ignored.
std::optional<ZLInvitation> ZLInvitation::parse(std::string_view link, const ParseOptions& options, std::string& reason)
{
    // Comes first so that it bounds all later work: 12288 characters less the 13 of the prefix
    // decode to at most 9206 bytes.
    if (link.size() > kMaxLinkBytes) {
        reason = "the link is longer than " + std::to_string(kMaxLinkBytes) + " characters";
        return std::nullopt;
    }
    if (link.substr(0, kPrefix.size()) != kPrefix) {
        reason = "not an invitation link (it must start with " + std::string(kPrefix) + ")";
        return std::nullopt;
    }
    auto text = fromBase64Url(link.substr(kPrefix.size()));
    if (!text) {
        reason = "the link is not valid base64url (cut short or altered?)";
        return std::nullopt;
    }
    // With `false` the parser throws nothing and hands back a discarded value for malformed text.
    json document = json::parse(*text, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        reason = "the link does not hold a JSON object (cut short or altered?)";
        return std::nullopt;
    }
    auto version = document.find("v");
    // Tested before the other fields, so a link of another version is reported as that and not as
    // one with a missing field.
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != kVersion) {
        reason = "the link is not of version " + std::to_string(kVersion);
        return std::nullopt;
    }
    ZLInvitation invitation;
    Reader reader(options, reason);
    auto device = document.find("device");
    if (device == document.end() || !reader.peer(*device, "device", invitation.device)) {
        // Reader has already given its reason if it refused the device. Only a missing device,
        // which it was not shown, still needs one.
        if (device == document.end()) {
            reason = "the link has no \"device\"";
        }
        return std::nullopt;
    }
    auto profile = document.find("profile");
    // Form only: the document has no profile key to compute this hashname from, unlike the
    // device's.
    if (profile == document.end() || !profile->is_string() || !isHashname(profile->get<std::string>())) {
        reason = "\"profile\" must be 64 lower-case hex digits";
        return std::nullopt;
    }
    invitation.profile = profile->get<std::string>();
    auto name = document.find("name");
    if (name == document.end() || !name->is_string()) {
        reason = "\"name\" must be text";
        return std::nullopt;
    }
    invitation.name = name->get<std::string>();
    if (!isAcceptableName(invitation.name)) {
        reason = "\"name\" must be printable UTF-8 of at most " + std::to_string(kMaxNameBytes) + " bytes";
        return std::nullopt;
    }
    auto seeds = document.find("seeds");
    if (seeds == document.end() || !seeds->is_array()) {
        reason = "\"seeds\" must be an array";
        return std::nullopt;
    }
    if (seeds->size() > kMaxSeeds) {
        reason = "more than " + std::to_string(kMaxSeeds) + " seeds";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < seeds->size(); ++i) {
        Peer seed;
        if (!reader.peer((*seeds)[i], "seed " + std::to_string(i + 1), seed)) {
            return std::nullopt;
        }
        // Stricter than for the device, which may have no paths of its own as long as a seed is
        // given.
        if (seed.paths.empty()) {
            reason = "seed " + std::to_string(i + 1) + " has no path to reach it on";
            return std::nullopt;
        }
        invitation.seeds.push_back(std::move(seed));
    }
    if (invitation.device.paths.empty() && invitation.seeds.empty()) {
        reason = "the link gives no way to reach the device (no paths and no seeds)";
        return std::nullopt;
    }
    auto created = document.find("created");
    // An unsigned value too large for 64 signed bits turns negative in get(), so it is refused
    // here as well.
    if (created == document.end() || !created->is_number_integer() || created->get<std::int64_t>() <= 0) {
        reason = "\"created\" must be a positive number of seconds";
        return std::nullopt;
    }
    invitation.created = created->get<std::int64_t>();
    // With `now` at 1000000, a link made at 1086400 passes and one made at 1086401 does not. `now`
    // defaults to 0, so the caller must set it or present-day links are refused. There is no limit
    // on age.
    if (invitation.created > options.now + kMaxFutureSeconds) {
        reason = "the link was made in the future (check the clocks)";
        return std::nullopt;
    }
    return invitation;
}
