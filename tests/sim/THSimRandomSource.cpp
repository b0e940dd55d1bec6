/*
 * Answers byte requests from its own copy of a THSimRandom.
 */
#include "THSimRandomSource.h"

THSimRandomSource::THSimRandomSource(THSimRandom random)
    : m_random(random)
{
}

void THSimRandomSource::fill(std::uint8_t* out, std::size_t length)
{
    m_random.fill(out, length);
}
