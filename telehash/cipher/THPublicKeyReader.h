#pragma once

#include <memory>
#include <string>

class THCipherSet;

// A peer's public key as descriptions, invitations and announcements carry
// it: a cipher set id and the key in base64.
class THPublicKeyReader
{
public:
    // The cipher set, or null for bad base64, an unknown cipher set or a key
    // that does not load.
    static std::shared_ptr<THCipherSet> fromBase64(const std::string& csid, const std::string& base64);
};
