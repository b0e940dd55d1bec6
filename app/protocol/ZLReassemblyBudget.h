#pragma once

#include <cstddef>
#include <map>
#include <string>

// What one peer's unfinished application packets may hold in total, across
// every reassembly queue of the application (THTP requests and the server,
// devices, chats): one peer cannot make us buffer without bound by opening
// many channels.
class ZLReassemblyBudget
{
public:
    static constexpr std::size_t kDefaultPerPeerBytes = 64 * 1024 * 1024;

    explicit ZLReassemblyBudget(std::size_t perPeerBytes = kDefaultPerPeerBytes)
        : m_perPeerBytes(perPeerBytes)
    {
    }

    // Charges `bytes` to the peer; false (nothing charged) beyond its share.
    bool reserve(const std::string& hashname, std::size_t bytes);
    void release(const std::string& hashname, std::size_t bytes);
    std::size_t heldBy(const std::string& hashname) const;
    std::size_t perPeerBytes() const { return m_perPeerBytes; }

private:
    std::size_t m_perPeerBytes;
    std::map<std::string, std::size_t> m_held;
};
