/*
 * Asks the X server how long the user has been idle, over a connection opened at the first query
 * and kept until destruction. The outcome of that first attempt is final: later calls reuse it,
 * and after a failure idleSeconds keeps returning no value.
 */
#include "ZLX11IdleSource.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <cstdlib>

ZLX11IdleSource::ZLX11IdleSource(std::string display)
    : m_displayName(std::move(display))
{
}

ZLX11IdleSource::~ZLX11IdleSource()
{
    if (m_display) {
        XCloseDisplay(static_cast<Display*>(m_display));
    }
}

bool ZLX11IdleSource::connect()
{
    if (m_tried) {
        return m_hasExtension;
    }
    m_tried = true;
    const char* name = m_displayName.empty() ? std::getenv("DISPLAY") : m_displayName.c_str();
    if (!name || !*name) {
        // Wayland or no graphical session: Xlib would only fail slowly.
        return false;
    }
    Display* display = XOpenDisplay(name);
    if (!display) {
        return false;
    }
    // Stored before the extension check, so the destructor closes the connection even where the
    // extension is lacking.
    m_display = display;
    int eventBase = 0;
    int errorBase = 0;
    m_hasExtension = XScreenSaverQueryExtension(display, &eventBase, &errorBase) != 0;
    return m_hasExtension;
}

std::optional<double> ZLX11IdleSource::idleSeconds()
{
    if (!connect()) {
        return std::nullopt;
    }
    auto* display = static_cast<Display*>(m_display);
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (!info) {
        return std::nullopt;
    }
    std::optional<double> seconds;
    if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
        // The server counts in milliseconds: 90500 becomes 90.5. If the query fails, seconds stays
        // empty.
        seconds = static_cast<double>(info->idle) / 1000.0;
    }
    XFree(info);
    return seconds;
}
