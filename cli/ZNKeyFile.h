#pragma once

#include "ZNDescription.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class THRandomSource;

// The device identity file: the public description plus one private key per
// cipher set under "privateKeys" (2a: Base64 PKCS #8 DER; 3a: the Base64
// 32-byte crypto_box secret key). Written with mode 0600 and atomically, so
// a crash never leaves a half-written key behind.
class ZNKeyFile
{
public:
    // Largest identity file read; a 2048-bit key file is about 3 KiB.
    static constexpr std::size_t kMaxFileBytes = 64 * 1024;

    // New key pairs for the given cipher sets ("2a", "3a"), drawn from
    // `random`. Empty, with `error` set, when any cannot be made.
    static ZNCipherSets generate(const std::vector<std::string>& csids, THRandomSource& random, std::string& error);

    // The JSON written to the file.
    static nlohmann::json fileJson(const ZNCipherSets& keys);

    // Writes `keys` to `path` through a temporary file in the same folder.
    // Without `force` an existing file is left alone and the write fails.
    static bool write(const std::string& path, const ZNCipherSets& keys, bool force, std::string& error);

    // The key pairs of a file's text (`source` names it in errors). Refuses
    // text that is not a JSON object, has no private key, a key that does
    // not load, a cipher set this node does not know, or a description that
    // does not match the keys. Empty, with `error` set, on refusal.
    static ZNCipherSets parse(const std::string& text, const std::string& source, std::string& error);

    // What the operator must hear about an identity holding these sets:
    // 3a authenticates every open between the same two identities with one
    // and the same Poly1305 key (both identity keys fix it), so recorded
    // opens let an eavesdropper forge opens. Empty when the sets are sound.
    static std::string cipherSetWarning(const ZNCipherSets& keys);

    // Reads and parses a file. Refuses files that are too big or not regular.
    // `warning` is set (and loading still succeeds) when others may read it.
    static ZNCipherSets read(const std::string& path, std::string& error, std::string& warning);
};
