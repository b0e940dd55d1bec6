/*
 * Admits a connect only when the introducer's own budget and the shared total both have room.
 * Budgets are created on an introducer's first connect and kept in a map of bounded size.
 */
#include "THConnectBudget.h"

namespace {

constexpr std::uint64_t kMinuteMillis = 60 * 1000;

} // namespace

THConnectBudget::THConnectBudget()
    : m_total(THRateBudget::events(kTotalPerMinute, kMinuteMillis, kTotalBurst))
{
}

bool THConnectBudget::admit(const std::string& introducer, std::int64_t nowMillis)
{
    auto found = m_introducers.find(introducer);
    if (found == m_introducers.end()) {
        // Evicting before the insert keeps the map at kMaxIntroducers entries or fewer; the search
        // for the idlest is linear.
        if (m_introducers.size() >= kMaxIntroducers) {
            auto idlest = m_introducers.begin();
            for (auto it = m_introducers.begin(); it != m_introducers.end(); ++it) {
                if (it->second.lastUsedMillis < idlest->second.lastUsedMillis) {
                    idlest = it;
                }
            }
            m_introducers.erase(idlest);
        }
        found = m_introducers
                    .emplace(introducer,
                        Introducer { THRateBudget::events(kPerIntroducerPerMinute, kMinuteMillis, kPerIntroducerBurst),
                            nowMillis })
                    .first;
    }
    Introducer& entry = found->second;
    // Refused attempts count as use too, so an introducer that keeps asking does not become the
    // idlest entry.
    entry.lastUsedMillis = nowMillis;
    // Both are checked before either is spent, so a refusal by one costs the other nothing.
    if (!entry.budget.allows(nowMillis, 0) || !m_total.allows(nowMillis, 0)) {
        return false;
    }
    entry.budget.spend(nowMillis, 0);
    m_total.spend(nowMillis, 0);
    return true;
}
