#pragma once

#include "ZLUserNotification.h"

#include <functional>

// Shows notifications to the user and reports when one is activated (its
// default action: the user clicked it).
class ZLUserNotifier
{
public:
    using ActivationHandler = std::function<void(const ZLUserNotification& notification)>;

    virtual ~ZLUserNotifier() = default;

    virtual void post(const ZLUserNotification& notification) = 0;
    // Removes every notification this application still shows.
    virtual void closeAll() = 0;
    // Called on the loop thread with the notification as posted.
    virtual void setActivationHandler(ActivationHandler handler) = 0;
};
