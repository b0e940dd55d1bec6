#include "THTransport.h"

THTransport::THTransport()
    : m_lifetime(std::make_shared<THTransport*>(this))
{
}

// Dropping the handle here tells every path still pointing at this
// transport that it is gone.
THTransport::~THTransport() = default;
