#pragma once

#include "THRateBudget.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// How many introductions ("connect" requests) we take. Each one we accept
// makes us build an open to the requester, and so an RSA signature: anyone
// with a line to us can ask, so we accept them at a bounded rate from each
// introducer and from all together.
class THConnectBudget
{
public:
    static constexpr std::uint64_t kPerIntroducerPerMinute = 30;
    static constexpr std::uint64_t kPerIntroducerBurst = 8;
    static constexpr std::uint64_t kTotalPerMinute = 60;
    static constexpr std::uint64_t kTotalBurst = 16;
    // Introducers whose budgets are remembered; the one unused longest
    // makes room (the total budget still holds).
    static constexpr std::size_t kMaxIntroducers = 64;

    THConnectBudget();

    // Takes one connect from `introducer` (a hashname) at monotonic
    // `nowMillis`, when both its own budget and the total allow it.
    bool admit(const std::string& introducer, std::int64_t nowMillis);

private:
    struct Introducer
    {
        THRateBudget budget;
        std::int64_t lastUsedMillis;
    };

    THRateBudget m_total;
    std::map<std::string, Introducer> m_introducers;
};
