#pragma once

#include "ZLNotification.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// Named notifications between components that do not know each other. One
// center belongs to the application context; there is no process-wide one.
//
// Posting is synchronous: observers run on the posting thread before `post`
// returns, in the order they were added. Any thread may post, add or remove
// observers. No lock is held while a handler runs (a post works on a copy of
// the matching observers), so a handler may post, add observers (they hear
// the next post, not this one) or remove any observer, itself included,
// without deadlock.
//
// Removal: once `removeObserver` has returned, the handler is never called
// again, not even by a post already under way. Called outside every handler
// of this center on its thread, it also waits for calls of that handler still
// running on other threads, so an observer may remove itself in its
// destructor; the caller must then hold no lock the handler takes. Called
// from inside a handler it does not wait (two handlers removing each other
// on two threads would otherwise wait for each other forever): a call already
// running on another thread finishes on its own.
class ZLPacketLogListener;

class ZLNotificationCenter
{
public:
    using Token = std::uint64_t;
    using Handler = std::function<void(const ZLNotification&)>;

    ZLNotificationCenter() = default;
    ZLNotificationCenter(const ZLNotificationCenter&) = delete;
    ZLNotificationCenter& operator=(const ZLNotificationCenter&) = delete;

    // `name` empty: every notification; `object` null: any poster.
    Token addObserver(std::string name, const void* object, Handler handler);
    void removeObserver(Token token);

    // Whether a post of `name` by `object` would reach an observer now: a
    // poster can skip building a notification nobody hears. The answer may
    // be out of date by the time it posts, which costs or saves one event.
    bool observes(std::string_view name, const void* object) const;

    void post(const ZLNotification& notification);
    void post(std::string name, const void* object, std::string objectClassName, ZLUserInfo userInfo = {});

    // The packet log travels beside the events: every layer that sends or
    // reassembles application packets holds this center, not the context.
    // Packets are not notifications, so that no observer of every name
    // (and nothing printed) ever sees what a packet carries. Not owned;
    // null for none. Whoever sets a listener clears it before it goes.
    void setPacketLogListener(ZLPacketLogListener* listener) { m_packetLogListener.store(listener); }
    ZLPacketLogListener* packetLogListener() const { return m_packetLogListener.load(); }

private:
    struct Observer
    {
        Token token = 0;
        std::string name;
        const void* object = nullptr;
        // Never changed after adding, so calls on several threads may share it.
        Handler handler;
        // Guarded by m_mutex.
        bool removed = false;
        int running = 0;
    };
    class Delivery;

    mutable std::mutex m_mutex;
    // Signalled when the last running call of a removed observer returns.
    std::condition_variable m_callFinished;
    std::vector<std::shared_ptr<Observer>> m_observers;
    Token m_nextToken = 1;
    std::atomic<ZLPacketLogListener*> m_packetLogListener { nullptr };
};
