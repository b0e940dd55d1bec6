#include "ZLBoundIPv4Transport.h"

ZLBoundIPv4Transport::ZLBoundIPv4Transport(THNodeContext& context, std::uint32_t address, std::uint16_t port)
    : THIPv4Transport(context)
    , m_address(address)
    , m_port(port)
{
}

bool ZLBoundIPv4Transport::start()
{
    return startOnPort(m_port, m_address);
}
