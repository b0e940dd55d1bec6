/*
 * Issues message identifiers by walking a hash chain backwards, hashing the secret one time fewer
 * on each call until the counter runs out and a new secret is drawn.
 */
#include "ZLChatIdChain.h"

#include "storage/ZLDatabaseController.h"

#include <fmt/format.h>

// The secret is drawn through the member, since the parameter has already been moved from.
ZLChatIdChain::ZLChatIdChain(SecretSource source)
    : m_source(std::move(source))
    , m_secret(m_source())
{
}

ZLChatIdChain::ZLChatIdChain(SecretSource source, std::string secret, std::int64_t sequence, std::string lastMessageID,
    std::string currentMessageID)
    : m_source(std::move(source))
    , m_secret(std::move(secret))
    , m_sequence(sequence)
    , m_lastMessageID(std::move(lastMessageID))
    , m_currentMessageID(std::move(currentMessageID))
{
}

std::string ZLChatIdChain::digest(const std::string& secret, std::int64_t count)
{
    std::string value = secret;
    for (std::int64_t i = 0; i < count; ++i) {
        value = ZLDatabaseController::murmurHash(value);
    }
    return value;
}

const std::string& ZLChatIdChain::nextMessageID()
{
    // Across a restart this is still the old secret's identifier, so the two digests do not link.
    m_lastMessageID = m_currentMessageID;
    if (m_sequence <= 0) {
        // Counter 0 would send the secret itself: start a fresh chain.
        m_secret = m_source();
        m_sequence = kStart;
    }
    m_currentMessageID = fmt::format("{},{}", digest(m_secret, m_sequence), m_sequence);
    --m_sequence;
    return m_currentMessageID;
}
