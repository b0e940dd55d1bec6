/*
 * Holds the address and port from construction until start() binds the transport to them.
 */
#include "ZNBoundIPv4Transport.h"

ZNBoundIPv4Transport::ZNBoundIPv4Transport(THNodeContext& context, std::uint32_t address, std::uint16_t port)
    : THIPv4Transport(context)
    , m_address(address)
    , m_port(port)
{
}

bool ZNBoundIPv4Transport::start()
{
    return startOnPort(m_port, m_address);
}
