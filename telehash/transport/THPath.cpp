#include "THPath.h"

#include "THTransport.h"

THPath::THPath(THTransport* transport)
{
    if (transport) {
        m_transport = transport->lifetimeHandle();
    }
}

THPath::~THPath() = default;

THTransport* THPath::transport() const
{
    auto handle = m_transport.lock();
    return handle ? *handle : nullptr;
}
