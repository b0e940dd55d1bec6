#pragma once

#include "runtime/THBytes.h"

#include <memory>
#include <optional>

// AES-256-GCM, keyed once and then used for many messages with fresh IVs
// (16-byte IVs on the wire; other lengths are accepted). No associated data.
class GCMAES256Encryptor
{
public:
    // `key` must be 32 bytes; check valid() after construction.
    explicit GCMAES256Encryptor(THByteView key);
    ~GCMAES256Encryptor();
    GCMAES256Encryptor(GCMAES256Encryptor&&) noexcept;
    GCMAES256Encryptor& operator=(GCMAES256Encryptor&&) noexcept;

    bool valid() const;
    // Writes ciphertext (same length as plaintext) and a tag of `tagLength`
    // bytes (4..16). Returns false on any failure.
    bool encrypt(THByteView iv, THByteView plaintext, std::size_t tagLength, THBytes& ciphertext, THBytes& tag);
    // Appends ciphertext then tag to `out` (the line packet form).
    bool encryptAppend(THByteView iv, THByteView plaintext, std::size_t tagLength, THBytes& out);
    // Encrypts `data` where it lies and writes the tag (4..16 bytes) to
    // `tag`: a packet written straight into its datagram is sealed there.
    bool encryptInPlace(THByteView iv, std::span<std::uint8_t> data, std::span<std::uint8_t> tag);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

class GCMAES256Decryptor
{
public:
    explicit GCMAES256Decryptor(THByteView key);
    ~GCMAES256Decryptor();
    GCMAES256Decryptor(GCMAES256Decryptor&&) noexcept;
    GCMAES256Decryptor& operator=(GCMAES256Decryptor&&) noexcept;

    bool valid() const;
    // The plaintext, or nothing when the tag (4..16 bytes) does not verify.
    std::optional<THBytes> decrypt(THByteView iv, THByteView ciphertext, THByteView tag);
    // The same over `data` in place (the received datagram, spared a copy).
    // On false the bytes are unverified and the caller must discard them.
    bool decryptInPlace(THByteView iv, std::span<std::uint8_t> data, THByteView tag);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
