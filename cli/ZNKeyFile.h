#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

class THCipherSet2a;

// The device identity file: the public description plus the private key as
// Base64 PKCS #8 DER under "privateKeys". Written with mode 0600 and
// atomically, so a crash never leaves a half-written key behind.
class ZNKeyFile
{
public:
    // Largest identity file read; a 2048-bit key file is about 3 KiB.
    static constexpr long kMaxFileBytes = 64 * 1024;

    // The JSON written to the file.
    static nlohmann::json fileJson(const THCipherSet2a& keys);

    // Writes `keys` to `path` through a temporary file in the same folder.
    // Without `force` an existing file is left alone and the write fails.
    static bool write(const std::string& path, const THCipherSet2a& keys, bool force, std::string& error);

    // Loads the key pair. Refuses files that are too big, not JSON, missing
    // the private key, or whose description does not match the key.
    // `warning` is set (and loading still succeeds) when others may read it.
    static std::shared_ptr<THCipherSet2a> read(const std::string& path, std::string& error, std::string& warning);
};
