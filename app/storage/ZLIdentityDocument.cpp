/*
 * Turns an identity into the JSON text kept as a keychain secret, and back. encode writes what the
 * object holds without checking it. decode checks the outer shape, the format and the version
 * first and then the members, and the first failed check ends it through refuse, so a caller gets
 * a complete identity or nothing.
 */
#include "ZLIdentityDocument.h"

#include "THBase64.h"
#include "THHex.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// `error` may be null, as it is by default in decode; the reason is then dropped. Returning
// nullopt lets a failed check end decode in one statement.
std::optional<ZLIdentityDocument> refuse(std::string* error, std::string why)
{
    if (error) {
        *error = std::move(why);
    }
    return std::nullopt;
}

bool isPassphrase(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < 'a' || c > 'z') {
            return false;
        }
    }
    return true;
}

// One spelling per device matters because device lists are searched by plain string comparison: an
// upper-case copy of a hashname would count as a second device.
bool isLowercaseHashname(const std::string& text)
{
    if (!isHexString(text, 64)) {
        return false;
    }
    for (char c : text) {
        if (c >= 'A' && c <= 'F') {
            return false;
        }
    }
    return true;
}

} // namespace

std::string ZLIdentityDocument::encode() const
{
    json document = {
        { "format", formatName },
        { "version", currentVersion },
        { "databasePassphrase", databasePassphrase },
        { "publicKey", base64Encode(publicKey) },
        { "privateKey", base64Encode(privateKey) },
        { "devices", devices },
    };
    // The keys come out sorted by name, not in the order written above.
    return document.dump();
}

std::optional<ZLIdentityDocument> ZLIdentityDocument::decode(std::string_view text, std::string* error)
{
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next test catches.
    json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return refuse(error, "the item is not a JSON object");
    }
    auto format = document.find("format");
    if (format == document.end() || !format->is_string() || format->get<std::string>() != formatName) {
        return refuse(error, "the item is not a Zolan Messenger identity");
    }
    auto version = document.find("version");
    // Read as 64 bits so that a large number is not cut down to a match: 4294967297 would become 1
    // in a 32-bit int.
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != currentVersion) {
        return refuse(error, "the item has an unknown version");
    }

    ZLIdentityDocument result;
    auto passphrase = document.find("databasePassphrase");
    if (passphrase == document.end() || !passphrase->is_string() || !isPassphrase(passphrase->get<std::string>())) {
        return refuse(error, "the item's databasePassphrase is missing or malformed");
    }
    result.databasePassphrase = passphrase->get<std::string>();

    for (auto [name, target] :
        { std::pair { "publicKey", &result.publicKey }, std::pair { "privateKey", &result.privateKey } }) {
        auto member = document.find(name);
        if (member == document.end() || !member->is_string()) {
            return refuse(error, std::string("the item's ") + name + " is missing");
        }
        auto bytes = base64Decode(member->get<std::string>());
        if (!bytes || bytes->empty()) {
            return refuse(error, std::string("the item's ") + name + " is not Base64");
        }
        *target = std::move(*bytes);
    }

    auto devices = document.find("devices");
    if (devices == document.end() || !devices->is_array()) {
        return refuse(error, "the item's devices list is missing");
    }
    // An empty list passes: a newly generated identity has no devices yet.
    for (const auto& device : *devices) {
        if (!device.is_string() || !isLowercaseHashname(device.get<std::string>())) {
            return refuse(error, "the item's devices list holds something that is not a hashname");
        }
        result.devices.push_back(device.get<std::string>());
    }
    return result;
}
