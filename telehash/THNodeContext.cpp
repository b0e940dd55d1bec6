#include "THNodeContext.h"

THNodeContext::THNodeContext(THRuntime runtime)
    : m_runtime(std::move(runtime))
    , m_logger(*m_runtime.logSink)
{
}

THNodeContext::~THNodeContext() = default;
