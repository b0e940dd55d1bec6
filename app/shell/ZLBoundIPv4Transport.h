#pragma once

#include "transport/THIPv4Transport.h"

#include <cstdint>

// The IPv4 transport bound where the device is told to listen (the
// "listenPort" setting, zolan-node's --ip and --port) when the switch starts
// it, instead of on any address and a system-chosen port. Port 0 still lets
// the system choose.
class ZLBoundIPv4Transport : public THIPv4Transport
{
public:
    ZLBoundIPv4Transport(THNodeContext& context, std::uint32_t address, std::uint16_t port);

    bool start() override;

private:
    std::uint32_t m_address;
    std::uint16_t m_port;
};
