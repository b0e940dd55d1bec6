#pragma once

#include "THIdentity.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// What a device says about itself on the local network: its hashname, the
// parts the hashname is made of, the public keys behind the parts and the
// port of its telehash transport (the address is where the datagram came
// from). One compact JSON object per datagram:
//
//   {"lan":"zolan","v":1,"hashname":H,"parts":{csid:F},"keys":{csid:B64},"port":N}
//
// A description certifies itself: the hashname is recomputed from the parts
// and every key of a cipher set we know must hash to its part, so nobody can
// announce a friend's hashname with other keys. Checking that costs hashing
// only; nothing here touches RSA.
class ZLLocalAnnouncement
{
public:
    // Room for an RSA-2048 key and a Curve25519 key with plenty to spare,
    // and far below what would fragment on any link.
    static constexpr std::size_t kMaxBytes = 2048;
    // Largest decoded public key accepted (a DER RSA-4096 key is ~550).
    static constexpr std::size_t kMaxKeyBytes = 1024;
    static constexpr std::string_view kMagic = "zolan";
    static constexpr int kVersion = 1;

    std::string hashname;
    THParts parts;
    // Cipher set id -> public key as Base64, only sets this build knows.
    std::map<std::string, std::string> keys;
    std::uint16_t port = 0;

    // The announcement of an identity that holds its keys.
    static ZLLocalAnnouncement of(const THIdentity& identity, std::uint16_t port);

    std::string encode() const;

    // A datagram heard on the network; nothing (with `why`) unless it is a
    // well-formed, self-consistent announcement. Later versions are read as
    // long as the members above are there, so senders can add members.
    static std::optional<ZLLocalAnnouncement> parse(THByteView datagram, std::string& why);
};
