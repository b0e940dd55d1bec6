#include "THSimEventQueue.h"

#include <algorithm>

namespace {

// std::push_heap builds a max-heap; "later" as the comparison puts the
// earliest (time, sequence) at the front.
struct Later
{
    template <typename Entry> bool operator()(const Entry& a, const Entry& b) const
    {
        return a.at != b.at ? a.at > b.at : a.sequence > b.sequence;
    }
};

} // namespace

THSimEventId THSimEventQueue::push(std::int64_t atMillis, std::function<void()> task)
{
    const THSimEventId id = m_nextSequence++;
    m_tasks.emplace(id, std::move(task));
    m_heap.push_back({ atMillis, id });
    std::push_heap(m_heap.begin(), m_heap.end(), Later {});
    return id;
}

bool THSimEventQueue::cancel(THSimEventId event)
{
    if (m_tasks.erase(event) == 0) {
        return false;
    }
    compactIfMostlyCancelled();
    return true;
}

std::optional<std::int64_t> THSimEventQueue::nextTime()
{
    discardCancelledHead();
    if (m_heap.empty()) {
        return std::nullopt;
    }
    return m_heap.front().at;
}

bool THSimEventQueue::pop(std::int64_t& atMillis, std::function<void()>& task)
{
    discardCancelledHead();
    if (m_heap.empty()) {
        return false;
    }
    std::pop_heap(m_heap.begin(), m_heap.end(), Later {});
    const Entry entry = m_heap.back();
    m_heap.pop_back();
    auto found = m_tasks.find(entry.sequence);
    atMillis = entry.at;
    task = std::move(found->second);
    m_tasks.erase(found);
    return true;
}

void THSimEventQueue::discardCancelledHead()
{
    while (!m_heap.empty() && !m_tasks.contains(m_heap.front().sequence)) {
        std::pop_heap(m_heap.begin(), m_heap.end(), Later {});
        m_heap.pop_back();
    }
}

void THSimEventQueue::compactIfMostlyCancelled()
{
    // Code that re-arms a long timeout on every packet leaves one stale key
    // per packet; rebuilding now and then keeps the heap near the live size.
    if (m_heap.size() < 1024 || m_heap.size() < 4 * m_tasks.size()) {
        return;
    }
    std::erase_if(m_heap, [this](const Entry& e) { return !m_tasks.contains(e.sequence); });
    std::make_heap(m_heap.begin(), m_heap.end(), Later {});
}
