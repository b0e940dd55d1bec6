/*
 * Builds and reads the 2a open packet and derives the line keys that follow from it. A sender
 * encrypts its ephemeral key to the peer's RSA key, encrypts the inner packet under a hash of that
 * key, and signs the result with its own RSA key. processOpen undoes these layers in the same
 * order and hands the outcome to thAcceptOpen only after the signature holds. Both directions keep
 * their ephemeral keys in the line's THCipherSetLineInfo2a, from which finalizeLineKeys computes
 * the shared secret once the remote key is there.
 */
#include "THCipherSet2a.h"

#include "THCipherSetLineInfo2a.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THOpenAcceptance.h"
#include "THOpenInnerPacket.h"
#include "THPacket.h"
#include "crypto/SHA256.h"

namespace {

constexpr std::size_t rsaBlockLength = 256;
constexpr std::size_t signatureTagLength = 4;
constexpr std::size_t innerTagLength = 16;
constexpr std::size_t rsaBlockOffset = 1;
constexpr std::size_t signatureOffset = rsaBlockOffset + rsaBlockLength; // 257
constexpr std::size_t signatureTagOffset = signatureOffset + rsaBlockLength; // 513
// Adding the 16-byte inner tag gives 533, which is openOverhead: the size of an open whose inner
// ciphertext is empty.
constexpr std::size_t innerOffset = signatureTagOffset + signatureTagLength; // 517

} // namespace

const THBytes& THCipherSet2a::iv2a()
{
    static const THBytes iv = [] {
        THBytes bytes(16, 0);
        bytes[15] = 1;
        return bytes;
    }();
    return iv;
}

std::shared_ptr<THCipherSet2a> THCipherSet2a::generateKeys(THRandomSource& random)
{
    auto keys = RSA::generate(random, 2048, 17);
    if (!keys) {
        return nullptr;
    }
    return std::make_shared<THCipherSet2a>(std::move(*keys));
}

std::shared_ptr<THCipherSet2a> THCipherSet2a::initWithPublicKey(THByteView publicKeyDer, THByteView privateKeyDer)
{
    // Stays empty when both inputs are empty, so that case ends in the null return below.
    std::optional<RSA> keys;
    if (!privateKeyDer.empty()) {
        keys = RSA::fromPrivateKey(privateKeyDer);
        if (!keys) {
            return nullptr;
        }
        // A public key given with the private one must be its own half.
        if (!publicKeyDer.empty() && THBytes(publicKeyDer.begin(), publicKeyDer.end()) != keys->publicKeyDer()) {
            return nullptr;
        }
    } else if (!publicKeyDer.empty()) {
        keys = RSA::fromPublicKey(publicKeyDer);
    }
    if (!keys) {
        return nullptr;
    }
    return std::make_shared<THCipherSet2a>(std::move(*keys));
}

// Members are initialised in the order of their declaration, so the key must stay declared before
// the DER text, and that before the fingerprint. The DER text is encoded from the key, not kept
// from the caller's input.
THCipherSet2a::THCipherSet2a(RSA keys)
    : m_rsaKeys(std::move(keys))
    , m_publicKey(m_rsaKeys.publicKeyDer())
    , m_fingerprint(SHA256::hash(m_publicKey))
{
}

std::optional<THPacket> THCipherSet2a::generateOpen(THNodeContext& context, THLine& line, THIdentity& from)
{
    CLCLogger& logger = context.defaultLogger();
    auto peer = line.toIdentity();
    if (!peer) {
        return std::nullopt;
    }
    auto peerSet = std::dynamic_pointer_cast<THCipherSet2a>(peer->cipherPart("2a"));
    if (!peerSet) {
        CLCLog(logger, CLCLevel::Info, "No 2a key to open a line to {}", peer->hashname());
        return std::nullopt;
    }

    // The cast gives null both when the line has no state and when the state is of another kind;
    // the nested check tells the two apart, so foreign state is never overwritten.
    auto info = std::dynamic_pointer_cast<THCipherSetLineInfo2a>(line.cipherSetInfo());
    if (!info) {
        if (line.cipherSetInfo()) {
            // The line was keyed by another cipher set; its state is not ours.
            CLCLog(logger, CLCLevel::Info, "Line to {} belongs to another cipher set", peer->hashname());
            return std::nullopt;
        }
        info = std::make_shared<THCipherSetLineInfo2a>(peerSet);
        line.setCipherSetInfo(info);
    }
    // An ephemeral key that exists already is kept, whether an earlier open or finalizeLineKeys
    // made it. A new one starts without a remembered inner packet, since that belonged to no open
    // under this key.
    if (!info->ecdh()) {
        info->setEcdh(ECDH::generate(context.random()));
        info->setSentOpenInner(std::nullopt);
    }
    const THBytes& ephemeral = info->ecdh()->publicKey();
    // Leaves out the leading point format byte, so 65 bytes become the 64 of the two coordinates.
    // processOpen puts the byte back.
    THByteView e = THByteView(ephemeral).subspan(1);

    auto rsaBlock = peerSet->rsaKeys().encrypt(context.random(), e);
    // The receiver finds the later fields by fixed offsets, so a block of any other length would
    // shift them all.
    if (!rsaBlock || rsaBlock->size() != rsaBlockLength) {
        CLCLog(logger, CLCLevel::Info, "Unable to encrypt the ephemeral key for {}", peer->hashname());
        return std::nullopt;
    }

    auto inner = thOpenInnerForLine(context, line, *peer, from, m_publicKey, info->sentOpenInner(), CLCLevel::Debug);
    if (!inner) {
        return std::nullopt;
    }
    const THBytes& innerBytes = *inner;

    THBytes body;
    body.reserve(openOverhead + innerBytes.size());
    body.push_back(csId2a);
    body.insert(body.end(), rsaBlock->begin(), rsaBlock->end());

    // The receiver can compute this key as soon as it has decrypted the RSA block. The IV is
    // fixed, so the key has to differ from one ephemeral key to the next, which hashing e
    // provides.
    THBytes innerKey = SHA256::hash(e);
    GCMAES256Encryptor innerCipher(innerKey);
    THBytes innerCiphertext;
    THBytes innerTag;
    if (!innerCipher.encrypt(iv2a(), innerBytes, innerTagLength, innerCiphertext, innerTag)) {
        CLCLog(logger, CLCLevel::Info, "Unable to encrypt the inner packet");
        return std::nullopt;
    }
    // The signature covers the ciphertext together with its tag, which is the whole body from
    // offset 517 on. processOpen verifies the same range.
    THBytes signedPart = innerCiphertext;
    signedPart.insert(signedPart.end(), innerTag.begin(), innerTag.end());

    auto signature = m_rsaKeys.sign(context.random(), signedPart);
    if (!signature) {
        CLCLog(logger, CLCLevel::Info, "Unable to sign the open");
        return std::nullopt;
    }
    // Mixing in the line id ties the signature to this line. The receiver takes the id from the
    // inner packet, so it can decrypt the signature only after the inner packet.
    THBytes signatureKey = SHA256::hash(e, dataFromHexString(line.inLineId()));
    GCMAES256Encryptor signatureCipher(signatureKey);
    THBytes signatureCiphertext;
    THBytes signatureTag;
    if (!signatureCipher.encrypt(iv2a(), *signature, signatureTagLength, signatureCiphertext, signatureTag)) {
        CLCLog(logger, CLCLevel::Info, "Unable to encrypt the inner packet");
        return std::nullopt;
    }
    // The signature goes ahead of the part it signs, although it is computed later; the order here
    // must match the offset constants.
    body.insert(body.end(), signatureCiphertext.begin(), signatureCiphertext.end());
    body.insert(body.end(), signatureTag.begin(), signatureTag.end());
    body.insert(body.end(), signedPart.begin(), signedPart.end());
    CLCLog(logger, CLCLevel::Debug, "Generated a {} byte open", body.size());

    THPacket open;
    // An open has no JSON header, so the JSON length is set by hand; the cipher set byte travels
    // as the first byte of the body.
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    open.setBody(std::move(body));
    return open;
}

std::shared_ptr<THLine> THCipherSet2a::processOpen(THNodeContext& context, const THPacket& open)
{
    CLCLogger& logger = context.defaultLogger();
    const THBytes& body = open.body();
    // The fixed offsets below rely on this minimum. It also keeps the inner ciphertext length from
    // going below zero.
    if (body.size() < openOverhead || body[0] != csId2a) {
        CLCLog(logger, CLCLevel::Info, "Open packet too short ({} bytes)", body.size());
        return nullptr;
    }
    THByteView all(body);

    // The peer's ephemeral key, sealed to our RSA key.
    auto decryptedKey = m_rsaKeys.decrypt(context.random(), all.subspan(rsaBlockOffset, rsaBlockLength));
    if (!decryptedKey || decryptedKey->size() != 64) {
        // Anyone can send this; a flood of them must not fill the log.
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Warning, "Unable to decrypt remote ecc key");
        return nullptr;
    }
    // ECDH::agree gets the key in the form with its format byte: 1 + 64 = 65 bytes.
    THBytes remoteECCKey;
    remoteECCKey.reserve(65);
    remoteECCKey.push_back(eccHeader);
    remoteECCKey.insert(remoteECCKey.end(), decryptedKey->begin(), decryptedKey->end());

    // The inner packet, under SHA-256 of that key.
    THByteView signedPart = all.subspan(innerOffset);
    // For a body of 600 bytes the signed part is 600 - 517 = 83 bytes: 67 of ciphertext and 16 of
    // tag.
    THByteView innerCiphertext = signedPart.first(signedPart.size() - innerTagLength);
    THByteView innerTag = signedPart.last(innerTagLength);
    GCMAES256Decryptor innerCipher(SHA256::hash(*decryptedKey));
    auto innerBytes = innerCipher.decrypt(iv2a(), innerCiphertext, innerTag);
    if (!innerBytes) {
        CLCLog(logger, CLCLevel::Info, "Unable to verify incoming packet");
        return nullptr;
    }

    // Parse it and check every field we will rely on.
    auto inner = thReadInnerOpen(context, *innerBytes, open.returnPath());
    if (!inner) {
        return nullptr;
    }
    const THBytes& innerBody = inner->packet.body();

    // The sender's key, in canonical form.
    auto senderSet = initWithPublicKey(innerBody);
    if (!senderSet) {
        CLCLog(logger, CLCLevel::Info, "Unable to create cipher set for incoming key.");
        return nullptr;
    }
    if (!thSenderKeyMatches(context, *inner, *senderSet)) {
        return nullptr;
    }

    // The signature is checked before the open may change any identity,
    // so a forged open cannot replace a known peer's keys.
    GCMAES256Decryptor signatureCipher(SHA256::hash(*decryptedKey, dataFromHexString(inner->lineId)));
    auto signature = signatureCipher.decrypt(
        iv2a(), all.subspan(signatureOffset, rsaBlockLength), all.subspan(signatureTagOffset, signatureTagLength));
    if (!signature) {
        CLCLog(logger, CLCLevel::Info, "Unable to authenticate the signature.");
        return nullptr;
    }
    // The key that verifies comes from the inner packet itself, so this proves only that the
    // sender holds that key; thSenderKeyMatches is what relates it to the claimed identity.
    if (!senderSet->rsaKeys().verify(signedPart, *signature)) {
        CLCLog(logger, CLCLevel::Info, "Invalid signature, dumping.");
        return nullptr;
    }

    // Line age, then the line this open belongs to.
    if (!thOpenIsCurrent(context, *inner, CLCLevel::Info)) {
        return nullptr;
    }
    // The first callback updates the state of a line that exists and refuses one that belongs to
    // another cipher set; the second makes state for a new line. Both capture locals by reference,
    // so they must not be kept beyond this call.
    return thAcceptOpen(
        context, *inner, senderSet,
        [&](THCipherSetLineInfo& state) {
            auto* info = dynamic_cast<THCipherSetLineInfo2a*>(&state);
            if (!info) {
                return false;
            }
            info->setCipherSet(senderSet);
            info->setRemoteECCKey(remoteECCKey);
            return true;
        },
        [&]() {
            // Our own ephemeral key is not set here; generateOpen or finalizeLineKeys creates it
            // if it is missing.
            auto info = std::make_shared<THCipherSetLineInfo2a>(senderSet);
            info->setRemoteECCKey(remoteECCKey);
            return info;
        });
}

// Needs the peer's open to have been processed first. On each failure it logs and returns with the
// line keys as they were.
void THCipherSet2a::finalizeLineKeys(THNodeContext& context, THLine& line)
{
    CLCLogger& logger = context.defaultLogger();
    auto info = std::dynamic_pointer_cast<THCipherSetLineInfo2a>(line.cipherSetInfo());
    if (!info) {
        CLCLog(logger, CLCLevel::Error, "line has no 2a line state");
        return;
    }
    // Happens when the peer opened first and we have sent nothing yet. generateOpen then finds
    // this key and sends its public half, so both sides agree on the same secret.
    if (!info->ecdh()) {
        info->setEcdh(ECDH::generate(context.random()));
    }
    if (info->remoteECCKey().empty()) {
        CLCLog(logger, CLCLevel::Error, "line has no remoteECCKey");
        return;
    }
    auto shared = info->ecdh()->agree(info->remoteECCKey());
    if (!shared) {
        CLCLog(logger, CLCLevel::Error, "Unable to agree on line keys with {}",
            line.toIdentity() ? line.toIdentity()->hashname() : std::string("unknown"));
        return;
    }
    auto keys = thLineKeys(*shared, line);
    info->setLineKeys(std::move(keys.encryptorKey), std::move(keys.decryptorKey));
}
