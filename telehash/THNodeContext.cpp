#include "THNodeContext.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THSwitch.h"

THNodeContext::THNodeContext(THRuntime runtime)
    : m_runtime(std::move(runtime))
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
    // timers, lines and transports refer to the identities.
    m_switch->tearDown();
    if (m_localIdentity) {
        m_localIdentity->tearDown();
    }
    m_identities->tearDown();
}

void THNodeContext::setLocalIdentity(std::shared_ptr<THIdentity> identity)
{
    m_localIdentity = std::move(identity);
}
