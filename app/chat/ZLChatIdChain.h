#pragma once

#include <cstdint>
#include <functional>
#include <string>

// A device's message identifiers in one chat: "digest,counter", where the
// digest for counter n is the murmur digest applied n times to a secret
// that is never sent. Counters run down from 1000; each identifier's digest,
// digested once more, gives the previous identifier's, so a receiver can
// link them.
//
// Before the counter would reach 0 (where the identifier would be the
// secret itself) a new secret is drawn and the counter restarts at 1000.
class ZLChatIdChain
{
public:
    static constexpr std::int64_t kStart = 1000;

    // Draws a new secret (32 hex digits).
    using SecretSource = std::function<std::string()>;

    explicit ZLChatIdChain(SecretSource source);
    // A chain restored as it was saved.
    ZLChatIdChain(SecretSource source, std::string secret, std::int64_t sequence, std::string lastMessageID,
        std::string currentMessageID);

    // Advances: lastMessageID := currentMessageID; currentMessageID := the
    // next identifier. Returns it.
    const std::string& nextMessageID();

    // The digest of `secret` hashed `count` times.
    static std::string digest(const std::string& secret, std::int64_t count);

    const std::string& secret() const { return m_secret; }
    std::int64_t sequence() const { return m_sequence; }
    const std::string& lastMessageID() const { return m_lastMessageID; }
    const std::string& currentMessageID() const { return m_currentMessageID; }

private:
    SecretSource m_source;
    std::string m_secret;
    std::int64_t m_sequence = kStart;
    std::string m_lastMessageID;
    std::string m_currentMessageID;
};
