#include "ZLReassemblyBudget.h"

#include <algorithm>

bool ZLReassemblyBudget::reserve(const std::string& hashname, std::size_t bytes)
{
    std::size_t held = heldBy(hashname);
    // Compared as room left so that a huge `bytes` cannot wrap the sum.
    if (held > m_perPeerBytes || bytes > m_perPeerBytes - held) {
        return false;
    }
    if (bytes > 0) {
        m_held[hashname] = held + bytes;
    }
    return true;
}

void ZLReassemblyBudget::release(const std::string& hashname, std::size_t bytes)
{
    auto found = m_held.find(hashname);
    if (found == m_held.end()) {
        return;
    }
    found->second -= std::min(found->second, bytes);
    // Peers come and go: an entry per peer ever seen would grow without end.
    if (found->second == 0) {
        m_held.erase(found);
    }
}

std::size_t ZLReassemblyBudget::heldBy(const std::string& hashname) const
{
    auto found = m_held.find(hashname);
    return found == m_held.end() ? 0 : found->second;
}
