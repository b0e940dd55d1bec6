#pragma once

#include "THIdentity.h"

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class THCipherSet;
class THNodeContext;
class THTransport;

// Cipher set id -> key pair (or public key), as an identity holds them.
using ZNCipherSets = std::map<std::string, std::shared_ptr<THCipherSet>>;

// The identity description JSON ({"hashname","parts","keys","paths"}) that
// keygen prints, the ready event carries and seed files hold per hashname,
// and the way back from such JSON to a registered identity.
class ZNDescription
{
public:
    // The cipher sets this node can speak, in the order they are tried.
    static const std::vector<std::string>& knownCipherSets();

    // {"hashname","parts":{csid:F},"keys":{csid:BASE64}} of every set.
    static nlohmann::json describe(const ZNCipherSets& cipherSets);

    // The public key of one set as its "keys" entry holds it, decoded into a
    // cipher set; nothing for an unknown set or a key that does not decode.
    static std::shared_ptr<THCipherSet> publicKeyFrom(const std::string& csid, const std::string& base64);

    // Registers (or updates) the identity a description names. Every "keys"
    // entry of a known set (2a, 3a) must decode and match its "parts" entry;
    // at least one must be of a set this node holds, so a line can be made.
    // Entries of unknown sets are passed over. A "hashname", when given, must
    // be the one the parts give. Usable ipv4 "paths" are added through
    // `transport`; others are skipped. Nothing, with `error` saying why, for
    // anything else.
    static std::shared_ptr<THIdentity> identityFrom(
        THNodeContext& context, THTransport* transport, const nlohmann::json& description, std::string& error);

    // Parses a seed group file's text: hashname -> description. Entries that
    // do not load are skipped and each is described in `warnings`.
    static std::vector<std::shared_ptr<THIdentity>> seedsFrom(THNodeContext& context, THTransport* transport,
        const std::string& text, std::string& error, std::vector<std::string>& warnings);
};
