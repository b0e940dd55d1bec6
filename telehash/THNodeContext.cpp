#include "THNodeContext.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THSwitch.h"

#include <vector>

THNodeContext::THNodeContext(THRuntime runtime)
    : m_handleSlot(std::make_shared<THNodeContext*>(this))
    , m_runtime(std::move(runtime))
    , m_logger(*m_runtime.logSink)
    , m_peerLog(m_runtime.clock.get())
    , m_identities(std::make_unique<THIdentityRegistry>(*this))
    , m_switch(std::make_unique<THSwitch>(*this))
{
}

THNodeContext::~THNodeContext()
{
    // Identities, lines and channels refer to each other; break those links
    // before the objects they point into go away. The switch goes first: its
    // timers, lines and transports refer to the identities. Every channel
    // still in a table then ends (its delegate hears of it and its timers
    // stop while the scheduler still exists), so what application code still
    // holds is finished, not half alive.
    m_switch->tearDown();
    if (m_localIdentity) {
        m_localIdentity->closeChannels();
    }
    // Collected first: a delegate told of the end may look identities up.
    std::vector<std::shared_ptr<THIdentity>> identities;
    m_identities->forEach(
        [&identities](const std::shared_ptr<THIdentity>& identity) { identities.push_back(identity); });
    for (const auto& identity : identities) {
        identity->closeChannels();
    }
    if (m_localIdentity) {
        m_localIdentity->tearDown();
    }
    m_identities->tearDown();
    // From here on objects that outlive us leave the context alone.
    *m_handleSlot = nullptr;
}

void THNodeContext::setLocalIdentity(std::shared_ptr<THIdentity> identity)
{
    m_localIdentity = std::move(identity);
}
