#pragma once

#include "ZLBodySource.h"

// A body already in memory, for answers small enough to build whole (the
// profile resources) and for tests.
class ZLMemoryBodySource : public ZLBodySource
{
public:
    explicit ZLMemoryBodySource(THBytes bytes);

    std::size_t size() const override { return m_bytes.size(); }
    std::optional<THBytes> read(std::size_t offset, std::size_t maxBytes) override;

private:
    THBytes m_bytes;
};
