#pragma once

#include "THIdentity.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class THCipherSet;
class THNodeContext;
class THTransport;

// The identity description JSON ({"hashname","parts","keys","paths"}) that
// keygen prints, the ready event carries and seed files hold per hashname,
// and the way back from such JSON to a registered identity.
class ZNDescription
{
public:
    // {"hashname","parts":{csid:F},"keys":{csid:BASE64}} of one cipher set.
    static nlohmann::json describe(const THCipherSet& cipherSet);

    // Registers (or updates) the identity a description names. Its "parts"
    // must hold a "2a" part and "keys" a "2a" key whose fingerprint is that
    // part; a "hashname", when given, must be the one the parts give. Usable
    // ipv4 "paths" are added through `transport`; others are skipped.
    // Nothing, with `error` saying why, for anything else.
    static std::shared_ptr<THIdentity> identityFrom(
        THNodeContext& context, THTransport* transport, const nlohmann::json& description, std::string& error);

    // Parses a seed group file's text: hashname -> description. Entries that
    // do not load are skipped and each is described in `warnings`.
    static std::vector<std::shared_ptr<THIdentity>> seedsFrom(THNodeContext& context, THTransport* transport,
        const std::string& text, std::string& error, std::vector<std::string>& warnings);
};
