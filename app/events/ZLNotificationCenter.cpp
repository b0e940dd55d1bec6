#include "ZLNotificationCenter.h"

#include <algorithm>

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
    std::shared_ptr<Observer> observer;
    {
        std::lock_guard lock(m_mutex);
        auto found = std::find_if(m_observers.begin(), m_observers.end(),
            [token](const auto& candidate) { return candidate->token == token; });
        if (found == m_observers.end()) {
            return;
        }
        observer = *found;
        m_observers.erase(found);
    }
    // Wait for a delivery that another thread may be making right now.
    std::lock_guard delivering(observer->delivering);
    observer->removed = true;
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
    // Handlers run outside the center's lock so they may post, add or
    // remove observers themselves.
    for (const auto& observer : targets) {
        std::lock_guard delivering(observer->delivering);
        if (!observer->removed) {
            observer->handler(notification);
        }
    }
}

void ZLNotificationCenter::post(std::string name, const void* object, std::string objectClassName, ZLUserInfo userInfo)
{
    post(ZLNotification { std::move(name), object, std::move(objectClassName), std::move(userInfo) });
}
