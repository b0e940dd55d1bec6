// Which addresses named by a peer we may answer a path offer on.

#include "control/THPathScope.h"

#include "sim/THSimNetwork.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

struct ScopeRow
{
    const char* address;
    bool loopbackAllowed;
    // Our own interface addresses. A private address passes only if one of these is in the same
    // private block.
    std::vector<const char*> own;
    bool allowed;
};

TEST(THPathScope, PublicAlwaysLoopbackWhenAllowedPrivateOnlyInOurOwnBlock)
{
    const ScopeRow rows[] = {
        { "198.51.100.7", false, {}, true },
        { "8.8.8.8", false, { "10.0.0.1" }, true },
        { "127.0.0.1", false, {}, false },
        { "127.0.0.1", false, { "10.0.0.1", "192.168.1.2" }, false },
        { "127.3.4.5", true, {}, true },
        { "10.9.8.7", false, {}, false },
        { "10.9.8.7", false, { "10.0.0.1" }, true },
        { "10.9.8.7", false, { "192.168.1.2", "172.16.0.1" }, false },
        { "192.168.77.1", false, { "192.168.1.2" }, true },
        { "192.168.77.1", false, { "10.0.0.1" }, false },
        { "192.168.77.1", true, {}, false },
        { "172.16.0.9", false, { "172.31.255.1" }, true },
        { "172.31.0.9", false, { "172.16.0.1" }, true },
        // 172.32/12 is public; so it is not 172.16/12.
        { "172.32.0.1", false, {}, true },
        { "172.20.0.1", false, { "172.32.0.1" }, false },
        { "11.0.0.1", false, {}, true },
        { "192.169.0.1", false, {}, true },
    };
    for (const auto& row : rows) {
        std::vector<std::uint32_t> own;
        for (const char* address : row.own) {
            own.push_back(thSimIPv4(address));
        }
        // Built anew for each row, so no row sees another's addresses.
        THPathScope scope(row.loopbackAllowed, own);
        EXPECT_EQ(scope.allows(thSimIPv4(row.address)), row.allowed)
            << row.address << " loopback allowed " << row.loopbackAllowed << " own " << own.size();
    }
}

} // namespace
