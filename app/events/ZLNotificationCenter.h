#pragma once

#include "ZLNotification.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Named notifications between components that do not know each other. One
// center belongs to the application context; there is no process-wide one.
//
// Posting is synchronous: observers run on the posting thread before `post`
// returns. Any thread may post, add or remove observers. Once
// `removeObserver` has returned, that observer's handler is not running and
// will not run again (unless the removal was made from inside the handler
// itself), so an observer may remove itself in its destructor safely.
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

    void post(const ZLNotification& notification);
    void post(std::string name, const void* object, std::string objectClassName, ZLUserInfo userInfo = {});

private:
    struct Observer
    {
        Token token;
        std::string name;
        const void* object;
        Handler handler;
        // Held while the handler runs, so removal can wait for a delivery
        // in progress on another thread; recursive for posts made from
        // inside a handler.
        std::recursive_mutex delivering;
        bool removed = false;
    };

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Observer>> m_observers;
    Token m_nextToken = 1;
};
