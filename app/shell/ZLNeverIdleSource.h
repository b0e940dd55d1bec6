#pragma once

#include "ZLIdleSource.h"

// A device with nobody at it (zolan-node) or a desktop that cannot measure
// input: the user never becomes idle through time alone.
class ZLNeverIdleSource : public ZLIdleSource
{
public:
    std::optional<double> idleSeconds() override { return std::nullopt; }
};
