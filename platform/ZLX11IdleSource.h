#pragma once

#include "shell/ZLIdleSource.h"

#include <string>

// Idle time from the X server's screen-saver extension: the fallback for
// an X11 session whose desktop answers neither GNOME's idle monitor nor
// the freedesktop screen saver. Nothing on Wayland, without a display, or
// where the server lacks the extension.
class ZLX11IdleSource : public ZLIdleSource
{
public:
    // `display` as in $DISPLAY; empty: $DISPLAY itself.
    explicit ZLX11IdleSource(std::string display = {});
    ~ZLX11IdleSource() override;

    ZLX11IdleSource(const ZLX11IdleSource&) = delete;
    ZLX11IdleSource& operator=(const ZLX11IdleSource&) = delete;

    std::optional<double> idleSeconds() override;

private:
    bool connect();

    std::string m_displayName;
    // An Xlib Display, opened on first use; kept as void* so that Xlib's
    // macros stay out of every file that includes this one.
    void* m_display = nullptr;
    bool m_tried = false;
    bool m_hasExtension = false;
};
