#pragma once

#include "transport/THIPv4Transport.h"

#include <cstdint>

// The IPv4 transport bound where the operator asked (--ip, --port) when the
// switch starts it, instead of on any address and a system-chosen port.
class ZNBoundIPv4Transport : public THIPv4Transport
{
public:
    ZNBoundIPv4Transport(THNodeContext& context, std::uint32_t address, std::uint16_t port);

    bool start() override;

private:
    std::uint32_t m_address;
    std::uint16_t m_port;
};
