/*
 * Decodes a base64 public key and hands it to the cipher set its id names, with null as the one
 * answer to every failure.
 */
#include "THPublicKeyReader.h"

#include "THBase64.h"
#include "THCipherSet2a.h"
#include "THCipherSet3a.h"

std::shared_ptr<THCipherSet> THPublicKeyReader::fromBase64(const std::string& csid, const std::string& base64)
{
    auto bytes = base64Decode(base64);
    if (!bytes) {
        return nullptr;
    }
    if (csid == "2a") {
        return THCipherSet2a::initWithPublicKey(*bytes);
    }
    if (csid == "3a") {
        return THCipherSet3a::initWithPublicKey(*bytes);
    }
    return nullptr;
}
