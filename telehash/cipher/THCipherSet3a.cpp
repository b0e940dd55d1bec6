/*
 * Builds and reads the 3a open packet and derives the line keys, with libsodium doing the
 * cryptography. Each open uses two agreed keys: one from the sender's line key, which seals the
 * inner packet, and one from its identity key, which authenticates the rest of the body. The
 * receiver must unseal first, since the sender's identity key is inside, and only then can it
 * check the authenticator. Line keys come from the two line key pairs held in
 * THCipherSetLineInfo3a.
 */
#include "THCipherSet3a.h"

#include "THCipherSetLineInfo3a.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THOpenAcceptance.h"
#include "THOpenInnerPacket.h"
#include "THPacket.h"
#include "crypto/SHA256.h"

#include <sodium.h>

namespace {

constexpr std::size_t authenticatorOffset = 1;
constexpr std::size_t lineKeyOffset = authenticatorOffset + crypto_onetimeauth_BYTES; // 17
// Adding the 16-byte secretbox MAC gives 65, which is openOverhead: the size of an open with an
// empty inner packet.
constexpr std::size_t boxOffset = lineKeyOffset + crypto_box_PUBLICKEYBYTES; // 49

bool sodiumReady()
{
    // sodium_init is idempotent and safe to call again; it fails only when
    // the library cannot work at all.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

const THBytes& THCipherSet3a::nonce3a()
{
    static const THBytes nonce = [] {
        THBytes bytes(crypto_secretbox_NONCEBYTES, 0);
        bytes.back() = 1;
        return bytes;
    }();
    return nonce;
}

std::optional<THBytes> THCipherSet3a::boxKey(THByteView publicKey, THByteView secretKey)
{
    // libsodium gets bare pointers and reads a fixed number of bytes from each, so a short key has
    // to be refused here.
    if (!sodiumReady() || publicKey.size() != crypto_box_PUBLICKEYBYTES
        || secretKey.size() != crypto_box_SECRETKEYBYTES) {
        return std::nullopt;
    }
    THBytes key(crypto_box_BEFORENMBYTES);
    if (crypto_box_beforenm(key.data(), publicKey.data(), secretKey.data()) != 0) {
        return std::nullopt;
    }
    return key;
}

std::shared_ptr<THCipherSet3a> THCipherSet3a::generateKeys(THRandomSource& random)
{
    if (!sodiumReady()) {
        return nullptr;
    }
    THBytes publicKey(crypto_box_PUBLICKEYBYTES), secretKey(crypto_box_SECRETKEYBYTES);
    std::uint8_t seed[crypto_box_SEEDBYTES];
    random.fill(seed, sizeof seed);
    int result = crypto_box_seed_keypair(publicKey.data(), secretKey.data(), seed);
    // Whoever has the seed can recompute the key pair. It is wiped before the result is checked,
    // so both outcomes clear it, and the compiler may not drop sodium_memzero as it could a plain
    // memset.
    sodium_memzero(seed, sizeof seed);
    if (result != 0) {
        return nullptr;
    }
    return std::make_shared<THCipherSet3a>(std::move(publicKey), std::move(secretKey));
}

std::shared_ptr<THCipherSet3a> THCipherSet3a::initWithPublicKey(THByteView publicKey, THByteView secretKey)
{
    if (!sodiumReady() || (publicKey.empty() && secretKey.empty())) {
        return nullptr;
    }
    if ((!publicKey.empty() && publicKey.size() != keyLength)
        || (!secretKey.empty() && secretKey.size() != keyLength)) {
        return nullptr;
    }
    // Stays empty when no secret key is given; a public key is then present, as the case of two
    // empty keys has been refused above.
    THBytes derived;
    if (!secretKey.empty()) {
        derived.resize(keyLength);
        if (crypto_scalarmult_base(derived.data(), secretKey.data()) != 0) {
            return nullptr;
        }
        // A public key given with the secret one must be its own half.
        if (!publicKey.empty() && !std::equal(publicKey.begin(), publicKey.end(), derived.begin())) {
            return nullptr;
        }
    }
    THBytes pub = publicKey.empty() ? derived : THBytes(publicKey.begin(), publicKey.end());
    // An empty secret key is stored as it is and makes hasPrivateKey() false, which is the normal
    // form of a peer's set.
    return std::make_shared<THCipherSet3a>(std::move(pub), THBytes(secretKey.begin(), secretKey.end()));
}

// The fingerprint hashes the member, not the parameter, which has been moved from by then. This
// relies on m_publicKey being declared before m_fingerprint.
THCipherSet3a::THCipherSet3a(THBytes publicKey, THBytes secretKey)
    : m_publicKey(std::move(publicKey))
    , m_secretKey(std::move(secretKey))
    , m_fingerprint(SHA256::hash(m_publicKey))
{
}

std::optional<THPacket> THCipherSet3a::generateOpen(THNodeContext& context, THLine& line, THIdentity& from)
{
    CLCLogger& logger = context.defaultLogger();
    auto peer = line.toIdentity();
    // The authenticator below needs our secret key, so a set with only a public key cannot make an
    // open.
    if (!peer || !hasPrivateKey()) {
        return std::nullopt;
    }
    auto peerSet = std::dynamic_pointer_cast<THCipherSet3a>(peer->cipherPart("3a"));
    if (!peerSet) {
        CLCLog(logger, CLCLevel::Info, "No 3a key to open a line to {}", peer->hashname());
        return std::nullopt;
    }
    // Null means either no state yet or state of another kind. Only the first case may create new
    // state.
    auto info = std::dynamic_pointer_cast<THCipherSetLineInfo3a>(line.cipherSetInfo());
    if (!info) {
        if (line.cipherSetInfo()) {
            CLCLog(logger, CLCLevel::Info, "Line to {} belongs to another cipher set", peer->hashname());
            return std::nullopt;
        }
        // The state takes the random source because its own line keys are used below with no later
        // step to create them, unlike in 2a.
        info = std::make_shared<THCipherSetLineInfo3a>(peerSet, context.random());
        line.setCipherSetInfo(info);
    }
    auto inner = thOpenInnerForLine(context, line, *peer, from, m_publicKey, info->sentOpenInner(), CLCLevel::Info);
    if (!inner) {
        return std::nullopt;
    }
    const THBytes& innerBytes = *inner;

    // The peer reaches the same two keys from the other halves: its secret key with our public
    // line key for the seal, and its secret key with our public identity key for the
    // authenticator.
    auto sealKey = boxKey(peerSet->publicKey(), info->secretLineKey());
    auto authKey = boxKey(peerSet->publicKey(), m_secretKey);
    if (!sealKey || !authKey) {
        CLCLog(logger, CLCLevel::Info, "Unable to agree on open keys with {}", peer->hashname());
        return std::nullopt;
    }
    // An inner packet of 100 bytes gives 49 + 16 + 100 = 165 bytes.
    THBytes body(boxOffset + crypto_secretbox_MACBYTES + innerBytes.size(), 0);
    body[0] = csId3a;
    // Has to be in place before the authenticator is computed, which covers this key too.
    std::copy(info->publicLineKey().begin(), info->publicLineKey().end(), body.begin() + lineKeyOffset);
    // The order matters: the box is written first, then the authenticator is taken over everything
    // from offset 17 to the end. If sealing fails, the second call is skipped.
    if (crypto_secretbox_easy(
            body.data() + boxOffset, innerBytes.data(), innerBytes.size(), nonce3a().data(), sealKey->data())
            != 0
        || crypto_onetimeauth(body.data() + authenticatorOffset, body.data() + lineKeyOffset,
               body.size() - lineKeyOffset, authKey->data())
            != 0) {
        CLCLog(logger, CLCLevel::Info, "Unable to encrypt the inner packet");
        return std::nullopt;
    }
    sodium_memzero(sealKey->data(), sealKey->size());
    sodium_memzero(authKey->data(), authKey->size());
    CLCLog(logger, CLCLevel::Debug, "Generated a {} byte open", body.size());

    THPacket open;
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    open.setBody(std::move(body));
    return open;
}

std::shared_ptr<THLine> THCipherSet3a::processOpen(THNodeContext& context, const THPacket& open)
{
    CLCLogger& logger = context.defaultLogger();
    const THBytes& body = open.body();
    // The secret key is needed for both agreed keys below, and the minimum size keeps the offsets
    // and the plaintext length valid.
    if (!hasPrivateKey() || body.size() < openOverhead || body[0] != csId3a) {
        CLCLog(logger, CLCLevel::Info, "Open packet too short ({} bytes)", body.size());
        return nullptr;
    }
    THBytes remoteLineKey(body.begin() + lineKeyOffset, body.begin() + boxOffset);

    // The inner packet, boxed between the peer's line key and our key.
    auto openKey = boxKey(remoteLineKey, m_secretKey);
    // A body of 165 bytes leaves 165 - 49 - 16 = 100 bytes. The size check above keeps this from
    // wrapping.
    THBytes plaintext(body.size() - boxOffset - crypto_secretbox_MACBYTES);
    // The null check comes first, so openKey is not dereferenced when the key agreement was
    // refused.
    if (!openKey
        || crypto_secretbox_open_easy(
               plaintext.data(), body.data() + boxOffset, body.size() - boxOffset, nonce3a().data(), openKey->data())
            != 0) {
        CLCLog(logger, CLCLevel::Info, "Unable to decrypt the incoming packet.");
        return nullptr;
    }

    // Parse it and check every field we will rely on.
    auto inner = thReadInnerOpen(context, plaintext, open.returnPath());
    if (!inner) {
        return nullptr;
    }
    const THBytes& innerBody = inner->packet.body();

    // The sender's key, in canonical form and named by the parts.
    auto senderSet = initWithPublicKey(innerBody);
    if (!senderSet) {
        CLCLog(logger, CLCLevel::Info, "Unable to create cipher set for incoming key.");
        return nullptr;
    }
    if (!thSenderKeyMatches(context, *inner, *senderSet)) {
        return nullptr;
    }

    // The authenticator proves the sender holds the identity key; it is
    // checked before the open may change any identity.
    auto authKey = boxKey(innerBody, m_secretKey);
    if (!authKey
        || crypto_onetimeauth_verify(body.data() + authenticatorOffset, body.data() + lineKeyOffset,
               body.size() - lineKeyOffset, authKey->data())
            != 0) {
        CLCLog(logger, CLCLevel::Info, "Unable to authenticate the packet body.");
        return nullptr;
    }

    // Line age, then the line this open belongs to.
    if (!thOpenIsCurrent(context, *inner, CLCLevel::Warning)) {
        return nullptr;
    }
    // The first callback renews the state of an existing line and returns false for state of
    // another cipher set; the second builds state for a new line, with line keys of our own from
    // the random source. They refer to locals here and are valid only during the call.
    return thAcceptOpen(
        context, *inner, senderSet,
        [&](THCipherSetLineInfo& state) {
            auto* info = dynamic_cast<THCipherSetLineInfo3a*>(&state);
            if (!info) {
                return false;
            }
            info->setCipherSet(senderSet);
            info->setRemoteLineKey(remoteLineKey);
            return true;
        },
        [&]() {
            auto info = std::make_shared<THCipherSetLineInfo3a>(senderSet, context.random());
            info->setRemoteLineKey(remoteLineKey);
            return info;
        });
}

// Runs once the peer's line key is known from its open. On failure it logs and leaves the line
// keys untouched.
void THCipherSet3a::finalizeLineKeys(THNodeContext& context, THLine& line)
{
    CLCLogger& logger = context.defaultLogger();
    auto info = std::dynamic_pointer_cast<THCipherSetLineInfo3a>(line.cipherSetInfo());
    if (!info) {
        CLCLog(logger, CLCLevel::Error, "line has no 3a line state");
        return;
    }
    if (info->remoteLineKey().empty()) {
        CLCLog(logger, CLCLevel::Error, "line has no remoteLineKey");
        return;
    }
    // Both sides combine their own secret line key with the other's public one and so get the same
    // secret; identity keys play no part here.
    auto shared = boxKey(info->remoteLineKey(), info->secretLineKey());
    if (!shared) {
        CLCLog(logger, CLCLevel::Error, "Unable to agree on line keys with {}",
            line.toIdentity() ? line.toIdentity()->hashname() : std::string("unknown"));
        return;
    }
    auto keys = thLineKeys(*shared, line);
    info->setLineKeys(std::move(keys.encryptorKey), std::move(keys.decryptorKey));
    // The secret has served its purpose once the two line keys are derived from it.
    sodium_memzero(shared->data(), shared->size());
}
