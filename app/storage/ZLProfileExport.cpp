/*
 * Seals a profile's key pair and device list into a JSON file under a passphrase, and opens such a
 * file again. exportProfile derives a key from the passphrase and a new salt, encrypts the text
 * from encodeContents and writes the salt, nonce and derivation limits beside it, since opening
 * needs the same values. importProfile checks those outer members, derives the key again,
 * decrypts, and passes the result to decodeContents, which checks the inner document. Along the
 * way, several buffers that held key material are wiped as soon as they have served.
 */
#include "ZLProfileExport.h"

#include "THBase64.h"
#include "THHex.h"
#include "crypto/RSA.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <vector>

using json = nlohmann::json;

namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;

// The local static makes the call happen once and keeps its outcome, so a failed initialisation is
// not tried again.
bool sodiumReady()
{
    // sodium_init is idempotent; it fails only when the library cannot
    // initialise at all.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The result type cannot be deduced from the arguments, so callers name it, as in
// refuse<Result>(...).
template <typename T> std::optional<T> refuse(std::string* error, std::string why)
{
    if (error) {
        *error = std::move(why);
    }
    return std::nullopt;
}

// sodium_memzero is used because a compiler may drop a plain memset on memory that is not read
// again. It must come before clear(), after which size() is 0 and nothing would be overwritten.
void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
    text.clear();
}

void wipe(THBytes& bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
    bytes.clear();
}

// A key that lives only as long as one seal or open, wiped when it goes.
class DerivedKey
{
public:
    DerivedKey() = default;
    ~DerivedKey() { sodium_memzero(m_key, sizeof m_key); }
    // Not copyable, so there is no second copy of the key that the destructor would miss.
    DerivedKey(const DerivedKey&) = delete;
    DerivedKey& operator=(const DerivedKey&) = delete;

    // The same passphrase, salt and limits give the same key, which is how an import arrives at
    // the key of the export. False means the derivation failed, typically because the memory it
    // asks for was not available.
    bool derive(std::string_view passphrase, THByteView salt, ZLProfileExport::Limits limits)
    {
        return crypto_pwhash(m_key, sizeof m_key, passphrase.data(), passphrase.size(), salt.data(),
                   static_cast<unsigned long long>(limits.opslimit), limits.memlimit, crypto_pwhash_ALG_ARGON2ID13)
            == 0;
    }
    const unsigned char* data() const { return m_key; }

private:
    unsigned char m_key[kKeyBytes] = {};
};

// The Base64 private key a JSON object holds, wiped in place before the
// object goes.
void wipePrivateKeyMember(json& document)
{
    if (auto member = document.find("privateKey"); member != document.end() && member->is_string()) {
        // get_ref reaches the string inside the document; get would return a copy and leave the
        // original in place.
        wipe(member->get_ref<std::string&>());
    }
}

bool isLowercaseHashname(const std::string& text)
{
    return isLowerHexString(text, 64);
}

// An unsigned JSON integer, or nothing for anything else (negatives,
// fractions, texts).
std::optional<std::uint64_t> unsignedMember(const json& document, const char* name)
{
    auto member = document.find(name);
    // The parser stores 5 as unsigned, -5 as signed and 5.0 as floating point, so just the first
    // passes.
    if (member == document.end() || !member->is_number_unsigned()) {
        return std::nullopt;
    }
    return member->get<std::uint64_t>();
}

// A Base64 member of exactly `length` bytes (any length when 0).
std::optional<THBytes> bytesMember(const json& document, const char* name, std::size_t length = 0)
{
    auto member = document.find(name);
    if (member == document.end() || !member->is_string()) {
        return std::nullopt;
    }
    auto bytes = base64Decode(member->get<std::string>());
    // The length counts decoded bytes, not characters: \"AAAA\" is three bytes and passes with
    // length 3 or 0.
    if (!bytes || (length != 0 && bytes->size() != length)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

// What a new file costs to open, unless the caller passes other limits. They are written into the
// file, so changing them here does not affect files made earlier.
ZLProfileExport::Limits ZLProfileExport::exportLimits()
{
    return { crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE };
}

// Higher than the export limits, so files sealed with costlier settings can still be opened, while
// the work a file can demand stays bounded.
ZLProfileExport::Limits ZLProfileExport::importCeiling()
{
    return { crypto_pwhash_OPSLIMIT_SENSITIVE, crypto_pwhash_MEMLIMIT_SENSITIVE };
}

// Below these values crypto_pwhash refuses to run; checking them first lets an import name the
// file as the cause and not a lack of memory.
ZLProfileExport::Limits ZLProfileExport::minimumLimits()
{
    return { crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN };
}

std::string ZLProfileExport::encodeContents(const ZLIdentityDocument& profile)
{
    // The database passphrase is left out, because a device that imports the profile makes its
    // own.
    json contents = {
        { "publicKey", base64Encode(profile.publicKey) },
        { "privateKey", base64Encode(profile.privateKey) },
        { "devices", profile.devices },
    };
    // The text holds the private key as well; wiping it is left to the caller, as exportProfile
    // does after sealing.
    std::string text = contents.dump();
    wipePrivateKeyMember(contents);
    return text;
}

std::optional<ZLIdentityDocument> ZLProfileExport::decodeContents(std::string_view text, std::string* error)
{
    using Result = ZLIdentityDocument;
    json contents = json::parse(text.begin(), text.end(), nullptr, false);
    if (contents.is_discarded() || !contents.is_object()) {
        return refuse<Result>(error, "its contents are not a JSON object");
    }
    ZLIdentityDocument profile;
    auto publicKey = bytesMember(contents, "publicKey");
    auto privateKey = bytesMember(contents, "privateKey");
    // Done before the first test of the decoded keys, so that the refusals below need to wipe no
    // more than the decoded copy.
    wipePrivateKeyMember(contents);
    if (!publicKey || !privateKey) {
        return refuse<Result>(error, "its key pair is missing or not Base64");
    }
    profile.publicKey = std::move(*publicKey);
    profile.privateKey = std::move(*privateKey);
    // Whatever else a file claims, its keys must be one RSA key pair: a
    // damaged key would surface much later as a profile nobody can verify.
    auto key = RSA::fromPrivateKey(profile.privateKey);
    const bool pair = key && key->publicKeyDer() == profile.publicKey;
    if (!pair) {
        wipe(profile.privateKey);
        return refuse<Result>(error, "its keys are not one RSA key pair");
    }

    auto devices = contents.find("devices");
    if (devices == contents.end() || !devices->is_array() || devices->size() > kMaxDevices) {
        wipe(profile.privateKey);
        return refuse<Result>(error, "its device list is missing or too long");
    }
    for (const auto& device : *devices) {
        if (!device.is_string() || !isLowercaseHashname(device.get<std::string>())) {
            wipe(profile.privateKey);
            return refuse<Result>(error, "its device list holds something that is not a hashname");
        }
        const auto& hashname = device.get_ref<const std::string&>();
        // Repeated hashnames are dropped and the first position is kept: A, B, A becomes A, B. The
        // linear search is bounded by kMaxDevices.
        if (std::find(profile.devices.begin(), profile.devices.end(), hashname) == profile.devices.end()) {
            profile.devices.push_back(hashname);
        }
    }
    // databasePassphrase is still empty here, so this is not yet an identity that
    // ZLIdentityDocument::decode would accept once encoded.
    return profile;
}

std::optional<std::string> ZLProfileExport::exportProfile(const ZLIdentityDocument& profile,
    std::string_view passphrase, THRandomSource& random, std::string* error, Limits limits)
{
    using Result = std::string;
    if (passphrase.empty()) {
        return refuse<Result>(error, "An empty passphrase cannot protect a profile.");
    }
    if (profile.publicKey.empty() || profile.privateKey.empty()) {
        return refuse<Result>(error, "There is no profile key pair to export.");
    }
    if (!sodiumReady()) {
        return refuse<Result>(error, "The cryptography library could not be initialised.");
    }
    THBytes salt(crypto_pwhash_SALTBYTES);
    THBytes nonce(crypto_secretbox_NONCEBYTES);
    // Both are drawn anew for each export. The salt gives two exports under one passphrase
    // different keys, and a nonce must not be used twice with the same key.
    random.fill(salt.data(), salt.size());
    random.fill(nonce.data(), nonce.size());

    DerivedKey key;
    if (!key.derive(passphrase, salt, limits)) {
        return refuse<Result>(error, "The passphrase could not be turned into a key (not enough memory?).");
    }
    std::string contents = encodeContents(profile);
    // The box is the authentication tag followed by the ciphertext, which is as long as the text.
    // The tag takes 16 bytes, so 1000 bytes of contents make a box of 1016.
    THBytes box(contents.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(
        box.data(), reinterpret_cast<const unsigned char*>(contents.data()), contents.size(), nonce.data(), key.data());
    wipe(contents);

    // In the order a person reading the file expects.
    nlohmann::ordered_json file = {
        { "format", formatName },
        { "version", currentVersion },
        { "kdf", kdfName },
        { "opslimit", limits.opslimit },
        { "memlimit", limits.memlimit },
        { "salt", base64Encode(salt) },
        { "nonce", base64Encode(nonce) },
        { "box", base64Encode(box) },
    };
    return file.dump(2) + "\n";
}

// The checks run from cheap to costly: size, JSON shape, format, version and limits come before
// the key derivation, and the contents are parsed after their tag has been verified.
std::optional<ZLIdentityDocument> ZLProfileExport::importProfile(
    std::string_view text, std::string_view passphrase, std::string* error, Limits ceiling)
{
    using Result = ZLIdentityDocument;
    if (passphrase.empty()) {
        return refuse<Result>(error, "An empty passphrase cannot open a profile file.");
    }
    if (text.size() > kMaxFileBytes) {
        return refuse<Result>(error, "The file is too large to be a Zolan Messenger profile.");
    }
    json file = json::parse(text.begin(), text.end(), nullptr, false);
    auto format = file.is_object() ? file.find("format") : file.end();
    // Text that did not parse is a discarded value, which is not an object either, so both cases
    // end here.
    if (!file.is_object() || format == file.end() || !format->is_string() || *format != formatName) {
        return refuse<Result>(error, "The file is not a Zolan Messenger profile.");
    }
    auto version = file.find("version");
    if (version == file.end() || !version->is_number_integer() || *version != currentVersion) {
        return refuse<Result>(error, "The profile file has a version this program cannot read.");
    }
    auto kdf = file.find("kdf");
    if (kdf == file.end() || !kdf->is_string() || *kdf != kdfName) {
        return refuse<Result>(error, "The profile file uses a key derivation this program does not know.");
    }
    auto opslimit = unsignedMember(file, "opslimit");
    auto memlimit = unsignedMember(file, "memlimit");
    const Limits minimum = minimumLimits();
    // A negative or fractional limit comes back from unsignedMember as nothing and is refused
    // along with a missing one.
    if (!opslimit || !memlimit || *opslimit < minimum.opslimit || *memlimit < minimum.memlimit) {
        return refuse<Result>(error, "The profile file is damaged: its key derivation limits are missing or too low.");
    }
    // Checked before any work: the derivation costs what the file says.
    if (*opslimit > ceiling.opslimit || *memlimit > ceiling.memlimit) {
        return refuse<Result>(error,
            "The profile file asks for more work to open than this program allows (opslimit "
                + std::to_string(*opslimit) + ", memlimit " + std::to_string(*memlimit) + ").");
    }
    auto salt = bytesMember(file, "salt", crypto_pwhash_SALTBYTES);
    auto nonce = bytesMember(file, "nonce", crypto_secretbox_NONCEBYTES);
    auto box = bytesMember(file, "box");
    // The lower bound on the box protects the subtraction below: a box of 10 bytes would make 10 -
    // 16 wrap around to a huge size. Exactly 16 bytes gives empty contents, which decodeContents
    // refuses because they are not JSON.
    if (!salt || !nonce || !box || box->size() < crypto_secretbox_MACBYTES) {
        return refuse<Result>(error, "The profile file is damaged: its salt, nonce or sealed contents are malformed.");
    }
    if (!sodiumReady()) {
        return refuse<Result>(error, "The cryptography library could not be initialised.");
    }

    DerivedKey key;
    // memlimit is at most the ceiling by now, so the cast keeps its value as long as the ceiling
    // fits a size_t.
    if (!key.derive(passphrase, *salt, { *opslimit, static_cast<std::size_t>(*memlimit) })) {
        return refuse<Result>(error, "The passphrase could not be turned into a key (not enough memory?).");
    }
    THBytes contents(box->size() - crypto_secretbox_MACBYTES);
    // The tag is verified before anything is decrypted. A wrong key and altered data fail in the
    // same way, so the message has to name both.
    if (crypto_secretbox_open_easy(contents.data(), box->data(), box->size(), nonce->data(), key.data()) != 0) {
        return refuse<Result>(error, "The passphrase is wrong, or the profile file is damaged.");
    }
    std::string why;
    auto profile
        = decodeContents(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), &why);
    // Wiped before the result is looked at, so a refused document is cleared as well as an
    // accepted one.
    wipe(contents);
    if (!profile) {
        return refuse<Result>(error, "The profile file is damaged: " + why + ".");
    }
    return profile;
}
