/*
 * Decides for each open whether it may go ahead, by looking at the source's own budget and then at
 * the shared total, with the sources kept in a list ordered by last use and a map of iterators
 * into it.
 */
#include "THOpenBudget.h"

namespace {

THRateBudget eventBudget(std::uint64_t perSecond, std::uint64_t burst)
{
    return THRateBudget::events(perSecond, 1000, burst);
}

} // namespace

THOpenBudget::THOpenBudget(THOpenLimits limits)
    : m_limits(limits)
    , m_total(eventBudget(limits.totalPerSecond, limits.totalBurst))
{
}

void THOpenBudget::setLimits(THOpenLimits limits)
{
    m_limits = limits;
    m_total = eventBudget(limits.totalPerSecond, limits.totalBurst);
    m_recent.clear();
    m_sources.clear();
}

THRateBudget& THOpenBudget::sourceBudget(std::uint32_t source)
{
    if (auto found = m_sources.find(source); found != m_sources.end()) {
        // Splicing moves the node without copying it, so the iterator held in the map stays valid.
        m_recent.splice(m_recent.begin(), m_recent, found->second);
        return found->second->second;
    }
    // A maxSources of 0 means no limit. The map entry goes first because its key is read from the
    // list's last node.
    if (m_limits.maxSources > 0 && m_sources.size() >= m_limits.maxSources) {
        m_sources.erase(m_recent.back().first);
        m_recent.pop_back();
    }
    m_recent.emplace_front(source, eventBudget(m_limits.perSourcePerSecond, m_limits.perSourceBurst));
    m_sources[source] = m_recent.begin();
    return m_recent.front().second;
}

bool THOpenBudget::admit(const std::uint32_t* source, std::int64_t nowMillis)
{
    THRateBudget* perSource = source ? &sourceBudget(*source) : nullptr;
    if (perSource && !perSource->allows(nowMillis, 0)) {
        ++m_counts.overSourceBudget;
        return false;
    }
    // The source is only charged after this succeeds, so a refusal by the total costs it nothing.
    if (!m_total.spend(nowMillis, 0)) {
        ++m_counts.overTotalBudget;
        return false;
    }
    if (perSource) {
        perSource->spend(nowMillis, 0);
    }
    ++m_counts.admitted;
    return true;
}
