/*
 * Encrypts and decrypts messages with AES-256-GCM through Crypto++. A constructor keys the mode
 * object held in State and records whether that worked; each message call then checks that flag
 * and the IV and tag bounds, restarts the mode with the new IV, runs the data through it and ends
 * with the tag. The mode carries its counter and hash from step to step, so one object can work on
 * only one message at a time. Crypto++ exceptions become false or an empty optional.
 */
#include "GCMAES256.h"

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

// Both directions key the cipher once (AES key schedule and the GHASH tables
// derived from H) and then only re-IV per message with Resynchronize, which
// costs one GHASH block for IVs that are not 96 bits long. SetKeyWithIV would
// redo the whole key setup for every packet.

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kMinTagLength = 4;
constexpr std::size_t kMaxTagLength = 16;

// Message calls must pass here before touching the cipher. The 1024-byte cap also keeps the later
// casts of the IV size to int lossless.
bool acceptable(THByteView iv, std::size_t tagLength)
{
    return !iv.empty() && iv.size() <= 1024 && tagLength >= kMinTagLength && tagLength <= kMaxTagLength;
}

template <typename Mode> bool keyMode(Mode& mode, THByteView key)
{
    // AES itself would also take 16 or 24 bytes, so the size is checked here to hold callers to
    // AES-256.
    if (key.size() != kKeyLength) {
        return false;
    }
    try {
        // This IV only completes the keying call; Resynchronize replaces it before any message
        // data is processed.
        static constexpr CryptoPP::byte zeroIv[12] = {};
        mode.SetKeyWithIV(key.data(), key.size(), zeroIv, sizeof(zeroIv));
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

// Runs `mode` over `data` where it lies (the keystream is applied in place;
// GCM authenticates the ciphertext, before it is overwritten when
// decrypting, after it is written when encrypting), then `finish` (the tag).
template <typename Mode, typename Finish>
bool processInPlace(Mode& mode, THByteView iv, std::span<std::uint8_t> data, Finish finish)
{
    try {
        mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
        // An empty message has no data to process but still gets, or is checked against, a tag.
        if (!data.empty()) {
            mode.ProcessData(data.data(), data.data(), data.size());
        }
        return finish(mode);
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

} // namespace

struct GCMAES256Encryptor::State
{
    CryptoPP::GCM<CryptoPP::AES>::Encryption mode;
    bool keyed = false;
};

GCMAES256Encryptor::GCMAES256Encryptor(THByteView key)
    : m_state(std::make_unique<State>())
{
    m_state->keyed = keyMode(m_state->mode, key);
}

// The special members are defaulted here, where State is complete, because unique_ptr needs the
// full type to delete it.
GCMAES256Encryptor::~GCMAES256Encryptor() = default;
GCMAES256Encryptor::GCMAES256Encryptor(GCMAES256Encryptor&&) noexcept = default;
GCMAES256Encryptor& GCMAES256Encryptor::operator=(GCMAES256Encryptor&&) noexcept = default;

bool GCMAES256Encryptor::valid() const
{
    // A moved-from object has a null state and reports false instead of dereferencing it.
    return m_state && m_state->keyed;
}

bool GCMAES256Encryptor::encrypt(
    THByteView iv, THByteView plaintext, std::size_t tagLength, THBytes& ciphertext, THBytes& tag)
{
    // Working in a local buffer leaves the caller's ciphertext and tag untouched on failure.
    THBytes out;
    if (!encryptAppend(iv, plaintext, tagLength, out)) {
        return false;
    }
    // The tag must be copied out before the resize cuts it off: 100 bytes of plaintext and a
    // 16-byte tag make 116 bytes, the last 16 going to tag.
    tag.assign(out.end() - static_cast<std::ptrdiff_t>(tagLength), out.end());
    out.resize(plaintext.size());
    ciphertext = std::move(out);
    return true;
}

bool GCMAES256Encryptor::encryptAppend(THByteView iv, THByteView plaintext, std::size_t tagLength, THBytes& out)
{
    if (!valid() || !acceptable(iv, tagLength)) {
        return false;
    }
    const std::size_t start = out.size();
    try {
        // With 20 bytes already in out, 100 of plaintext and a 16-byte tag, out grows to 136:
        // ciphertext starts at 20, the tag at 120. The resize may move the buffer, so plaintext
        // must not view out.
        out.resize(start + plaintext.size() + tagLength);
        auto& mode = m_state->mode;
        mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
        if (!plaintext.empty()) {
            mode.ProcessData(out.data() + start, plaintext.data(), plaintext.size());
        }
        mode.TruncatedFinal(out.data() + start + plaintext.size(), tagLength);
        return true;
    } catch (const CryptoPP::Exception&) {
        // Drops the partly written packet, keeping what the caller had before.
        out.resize(start);
        return false;
    }
}

bool GCMAES256Encryptor::encryptInPlace(THByteView iv, std::span<std::uint8_t> data, std::span<std::uint8_t> tag)
{
    if (!valid() || !acceptable(iv, tag.size())) {
        return false;
    }
    // The size of the caller's span sets the tag length.
    return processInPlace(m_state->mode, iv, data, [tag](auto& mode) {
        mode.TruncatedFinal(tag.data(), tag.size());
        return true;
    });
}

struct GCMAES256Decryptor::State
{
    CryptoPP::GCM<CryptoPP::AES>::Decryption mode;
    bool keyed = false;
};

GCMAES256Decryptor::GCMAES256Decryptor(THByteView key)
    : m_state(std::make_unique<State>())
{
    m_state->keyed = keyMode(m_state->mode, key);
}

GCMAES256Decryptor::~GCMAES256Decryptor() = default;
GCMAES256Decryptor::GCMAES256Decryptor(GCMAES256Decryptor&&) noexcept = default;
GCMAES256Decryptor& GCMAES256Decryptor::operator=(GCMAES256Decryptor&&) noexcept = default;

bool GCMAES256Decryptor::valid() const
{
    return m_state && m_state->keyed;
}

std::optional<THBytes> GCMAES256Decryptor::decrypt(THByteView iv, THByteView ciphertext, THByteView tag)
{
    if (!valid() || !acceptable(iv, tag.size())) {
        return std::nullopt;
    }
    try {
        auto& mode = m_state->mode;
        THBytes plaintext(ciphertext.size());
        mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
        if (!ciphertext.empty()) {
            mode.ProcessData(plaintext.data(), ciphertext.data(), ciphertext.size());
        }
        // The plaintext leaves this function only once the tag has verified
        // (constant-time comparison inside Crypto++).
        if (!mode.TruncatedVerify(tag.data(), tag.size())) {
            return std::nullopt;
        }
        return plaintext;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

bool GCMAES256Decryptor::decryptInPlace(THByteView iv, std::span<std::uint8_t> data, THByteView tag)
{
    if (!valid() || !acceptable(iv, tag.size())) {
        return false;
    }
    // By the time the tag is compared, data already holds the decrypted bytes.
    return processInPlace(
        m_state->mode, iv, data, [tag](auto& mode) { return mode.TruncatedVerify(tag.data(), tag.size()); });
}
