#pragma once

#include <functional>

// Reports the screen saver (or screen lock) starting and stopping.
class ZLScreenSaverSource
{
public:
    // true: the screen saver started; false: it stopped.
    using Handler = std::function<void(bool active)>;

    virtual ~ZLScreenSaverSource() = default;

    // Replaces the handler; an empty one stops the reports. Called on the
    // loop thread.
    virtual void setActiveChangedHandler(Handler handler) = 0;
};
