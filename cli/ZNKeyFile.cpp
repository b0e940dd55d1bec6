/*
 * Makes, saves and loads a node's key sets. A key file is the public description of the keys plus
 * a "privateKeys" object holding each private key in Base64 under its cipher set id. write()
 * builds that JSON and leaves the disk to ZNPrivateFile; read() goes back through parse(), which
 * rebuilds the sets from the private keys and compares any description with them. Failures give an
 * empty map or false, with a text in `error`.
 */
#include "ZNKeyFile.h"

#include "THBase64.h"
#include "ZNDescription.h"
#include "ZNPrivateFile.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"

// Returns an empty text when there is nothing to warn about; having 2a keys as well does not
// silence it.
std::string ZNKeyFile::cipherSetWarning(const ZNCipherSets& keys)
{
    if (!keys.count("3a")) {
        return {};
    }
    return "warning: cipher set 3a is weak: all opens between the same two identities share one Poly1305 key, "
           "so an eavesdropper who records two of them can forge opens; use cipher set 2a (the keygen default) "
           "unless a peer can do nothing else";
}

// All or nothing: one unknown id or failed generation discards the sets already made. An id listed
// twice is generated twice and the later keys stay.
ZNCipherSets ZNKeyFile::generate(const std::vector<std::string>& csids, THRandomSource& random, std::string& error)
{
    ZNCipherSets keys;
    for (const auto& csid : csids) {
        std::shared_ptr<THCipherSet> made;
        if (csid == "2a") {
            made = THCipherSet2a::generateKeys(random);
        } else if (csid == "3a") {
            made = THCipherSet3a::generateKeys(random);
        } else {
            error = "unknown cipher set " + csid;
            return {};
        }
        if (!made) {
            error = "key generation failed for cipher set " + csid;
            return {};
        }
        keys[csid] = std::move(made);
    }
    if (keys.empty()) {
        error = "no cipher set to make keys for";
    }
    return keys;
}

nlohmann::json ZNKeyFile::fileJson(const ZNCipherSets& keys)
{
    nlohmann::json file = ZNDescription::describe(keys);
    nlohmann::json privateKeys = nlohmann::json::object();
    // 2a is kept as DER and 3a as the raw secret key, the forms parse() expects. A new cipher set
    // type needs a branch here and in parse(), or its private key would be missing from the file.
    for (const auto& [csid, set] : keys) {
        if (auto rsa = std::dynamic_pointer_cast<THCipherSet2a>(set)) {
            privateKeys[csid] = base64Encode(rsa->rsaKeys().privateKeyDer());
        } else if (auto curve = std::dynamic_pointer_cast<THCipherSet3a>(set)) {
            privateKeys[csid] = base64Encode(curve->secretKey());
        }
    }
    file["privateKeys"] = privateKeys;
    return file;
}

bool ZNKeyFile::write(const std::string& path, const ZNCipherSets& keys, bool force, std::string& error)
{
    if (keys.empty()) {
        error = "no private key to write";
        return false;
    }
    // Checked before anything is written, so a set with only a public key never reaches fileJson()
    // and the disk is not touched.
    for (const auto& [csid, set] : keys) {
        if (!set || !set->hasPrivateKey()) {
            error = "no private key to write for cipher set " + csid;
            return false;
        }
    }
    return ZNPrivateFile::write(path, fileJson(keys).dump(2) + "\n", force, error);
}

ZNCipherSets ZNKeyFile::parse(const std::string& text, const std::string& source, std::string& error)
{
    // The last argument turns exceptions off: malformed text comes back as a discarded value and
    // is reported like any other bad input.
    auto file = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        error = source + " is not a JSON object";
        return {};
    }
    auto privateKeys = file.find("privateKeys");
    if (privateKeys == file.end() || !privateKeys->is_object() || privateKeys->empty()) {
        error = source + " has no \"privateKeys\" object with a key in it";
        return {};
    }
    ZNCipherSets keys;
    for (const auto& [csid, value] : privateKeys->items()) {
        const std::string where = source + ": \"privateKeys\"." + csid;
        // An unknown id fails the whole file and is not skipped, so a node does not run with fewer
        // keys than its file lists.
        if (csid != "2a" && csid != "3a") {
            error = where + " is a cipher set this node does not know";
            return {};
        }
        if (!value.is_string()) {
            error = where + " is not a text";
            return {};
        }
        auto bytes = base64Decode(value.get<std::string>());
        if (!bytes) {
            error = where + " is not valid Base64";
            return {};
        }
        std::shared_ptr<THCipherSet> set;
        if (csid == "2a") {
            auto rsa = RSA::fromPrivateKey(*bytes);
            if (!rsa) {
                error = where + " is not a valid PKCS #8 RSA private key";
                return {};
            }
            set = std::make_shared<THCipherSet2a>(std::move(*rsa));
        } else {
            // The length is tested first, so 31 or 33 decoded bytes are refused here. The public
            // key argument is left empty because "privateKeys" holds just the secret.
            set = bytes->size() == THCipherSet3a::keyLength ? THCipherSet3a::initWithPublicKey({}, *bytes) : nullptr;
            if (!set) {
                error = where + " is not a 32-byte crypto_box secret key";
                return {};
            }
        }
        keys[csid] = std::move(set);
    }
    // The description kept beside the keys must be theirs, or whoever
    // copied it into a seed file would list a node that cannot answer.
    nlohmann::json expected = ZNDescription::describe(keys);
    for (const char* member : { "hashname", "parts", "keys" }) {
        // Members that are absent pass, so a file with "privateKeys" alone loads; one that is
        // present must equal the freshly computed value exactly.
        if (auto it = file.find(member); it != file.end() && *it != expected[member]) {
            error = source + ": \"" + member + "\" does not match the private keys";
            return {};
        }
    }
    return keys;
}

// An empty result means failure with `error` set, while `warning` is filled by the file reader and
// can accompany keys that loaded. The path doubles as the source name in parse()'s messages.
ZNCipherSets ZNKeyFile::read(const std::string& path, std::string& error, std::string& warning)
{
    auto text = ZNPrivateFile::read(path, kMaxFileBytes, error, &warning);
    if (!text) {
        return {};
    }
    return parse(*text, path, error);
}
