#include "ZLNotificationCenter.h"

#include <algorithm>

namespace {

// The centers whose handlers this thread is running right now (innermost
// last): removal made from inside one of them must not wait for calls on
// other threads.
thread_local std::vector<const ZLNotificationCenter*> t_delivering;

bool deliveringOnThisThread(const ZLNotificationCenter* center)
{
    return std::find(t_delivering.begin(), t_delivering.end(), center) != t_delivering.end();
}

} // namespace

// One call of one handler: counted as running while it lasts, also when the
// handler throws.
class ZLNotificationCenter::Delivery
{
public:
    Delivery(ZLNotificationCenter& center, Observer& observer)
        : m_center(center)
        , m_observer(observer)
    {
        t_delivering.push_back(&center);
    }

    ~Delivery()
    {
        t_delivering.pop_back();
        bool last = false;
        {
            std::lock_guard lock(m_center.m_mutex);
            last = --m_observer.running == 0 && m_observer.removed;
        }
        if (last) {
            m_center.m_callFinished.notify_all();
        }
    }

    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

private:
    ZLNotificationCenter& m_center;
    Observer& m_observer;
};

ZLNotificationCenter::Token ZLNotificationCenter::addObserver(std::string name, const void* object, Handler handler)
{
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->object = object;
    observer->handler = std::move(handler);
    std::lock_guard lock(m_mutex);
    observer->token = m_nextToken++;
    m_observers.push_back(observer);
    return observer->token;
}

void ZLNotificationCenter::removeObserver(Token token)
{
    std::unique_lock lock(m_mutex);
    auto found = std::find_if(
        m_observers.begin(), m_observers.end(), [token](const auto& candidate) { return candidate->token == token; });
    if (found == m_observers.end()) {
        return;
    }
    std::shared_ptr<Observer> observer = *found;
    m_observers.erase(found);
    observer->removed = true;
    if (deliveringOnThisThread(this)) {
        return;
    }
    // Every running call is on another thread: this one runs no handler.
    m_callFinished.wait(lock, [&observer] { return observer->running == 0; });
}

bool ZLNotificationCenter::observes(std::string_view name, const void* object) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_observers.begin(), m_observers.end(), [&](const auto& observer) {
        return (observer->name.empty() || observer->name == name)
            && (observer->object == nullptr || observer->object == object);
    });
}

void ZLNotificationCenter::post(const ZLNotification& notification)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& observer : m_observers) {
            if ((observer->name.empty() || observer->name == notification.name)
                && (observer->object == nullptr || observer->object == notification.object)) {
                targets.push_back(observer);
            }
        }
    }
    for (const auto& observer : targets) {
        {
            // Checked at its turn: an earlier handler of this post, or
            // another thread, may have removed it since the copy was made.
            std::lock_guard lock(m_mutex);
            if (observer->removed) {
                continue;
            }
            ++observer->running;
        }
        Delivery delivery(*this, *observer);
        observer->handler(notification);
    }
}

void ZLNotificationCenter::post(std::string name, const void* object, std::string objectClassName, ZLUserInfo userInfo)
{
    post(ZLNotification { std::move(name), object, std::move(objectClassName), std::move(userInfo) });
}
