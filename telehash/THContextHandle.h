#pragma once

#include <memory>

class THNodeContext;

// A weak way back to a node's context for objects that application code may
// hold past the node's end (channels, lines, identities, relays). The context
// clears the shared slot as its last act of shutdown; from then on get()
// answers nullptr and such objects do nothing that would reach the context
// (no timers cancelled, no logs, no sends).
class THContextHandle
{
public:
    THContextHandle() = default;
    explicit THContextHandle(std::shared_ptr<THNodeContext*> slot)
        : m_slot(std::move(slot))
    {
    }

    THNodeContext* get() const { return m_slot ? *m_slot : nullptr; }
    explicit operator bool() const { return get() != nullptr; }

private:
    std::shared_ptr<THNodeContext*> m_slot;
};
