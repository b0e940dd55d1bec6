#pragma once

#include "THIdentity.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An invitation link: what a device hands a person so that their device can
// reach it and ask for friendship with no seed in common. The link is
//
//     zolan:invite/<base64url of the JSON document, no padding>
//
// and the document, written without spaces, is
//
//     {"v":1,"device":DESC,"profile":HASHNAME,"name":TEXT,"seeds":[DESC...],
//      "created":UNIX_SECONDS}
//
// where DESC is an identity description {"hashname","parts","keys","paths"}
// (paths: [{"type":"ipv4","ip","port"}]). The key material does not
// compress, so the document is not compressed.
//
// A link comes from a stranger: parse() reads it with every size bounded and
// every field type-checked, and each description must certify itself (its
// hashname is the one of its parts, each key's fingerprint is its part), so
// a link cannot pair a name or a seed with someone else's key.
class ZLInvitation
{
public:
    static constexpr std::string_view kPrefix = "zolan:invite/";
    static constexpr int kVersion = 1;
    // Room for a device and eight seeds holding both 2a and 3a keys.
    static constexpr std::size_t kMaxLinkBytes = 12 * 1024;
    static constexpr std::size_t kMaxSeeds = 8;
    static constexpr std::size_t kMaxPaths = 8;
    static constexpr std::size_t kMaxNameBytes = 128;
    // Clocks differ; a link made "tomorrow" is a made-up one.
    static constexpr std::int64_t kMaxFutureSeconds = 24 * 3600;

    // One self-certifying identity description.
    struct Peer
    {
        struct Path
        {
            std::string ip;
            std::uint16_t port = 0;
            bool operator==(const Path&) const = default;
        };
        std::string hashname;
        THParts parts;
        // csid -> public key in Base64, as "keys" holds them.
        std::map<std::string, std::string> keys;
        std::vector<Path> paths;

        // The identity's parts, keys and ipv4 paths (at most kMaxPaths).
        static Peer fromIdentity(const THIdentity& identity);
        nlohmann::json toJson() const;
        bool operator==(const Peer&) const = default;
    };

    struct ParseOptions
    {
        // The opener's clock, unix seconds.
        std::int64_t now = 0;
        // Loopback addresses (127.0.0.0/8) are refused unless the opener
        // itself runs on loopback (zolan-node --ip 127.x.y.z): a link must
        // not point a device at services on its own host.
        bool allowLoopback = false;
    };

    Peer device;
    std::string profile;
    std::string name;
    std::vector<Peer> seeds;
    std::int64_t created = 0;

    // Whether a display name may travel in a link: printable UTF-8 of at
    // most kMaxNameBytes.
    static bool isAcceptableName(const std::string& name);

    // The link text.
    std::string link() const;
    nlohmann::json toJson() const;
    // The inviter's profile hashname grouped by four for reading aloud.
    std::string fingerprint() const;

    // The invitation a link holds; nothing, with `reason` saying why, for a
    // link that is malformed, too large, or names unusable addresses.
    static std::optional<ZLInvitation> parse(std::string_view link, const ParseOptions& options, std::string& reason);

    bool operator==(const ZLInvitation&) const = default;
};
