#pragma once

#include "ZLEventNames.h"
#include "ZLNotificationCenter.h"

#include <fmt/format.h>
#include <string>
#include <string_view>

// What a component holds to post its events: the center, its class name and
// its identity as the posting object. Messages are formatted before posting,
// and only when someone observes the event: components post on every packet
// of a transfer, and what no observer hears must cost next to nothing.
// Never pass message content or secrets as arguments: give their size.
class ZLEventSource
{
public:
    ZLEventSource(ZLNotificationCenter& center, std::string className, const void* object)
        : m_center(&center)
        , m_className(std::move(className))
        , m_object(object)
    {
    }

    // The method-call event posted at the start of an operation.
    void methodCall(std::string_view method) const;
    void post(std::string_view eventName, std::string_view method, std::string message) const;
    void postFrom(
        std::string_view eventName, std::string_view method, const std::string& source, std::string message) const;

    template <typename... Args>
    void debug(std::string_view method, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (heard(ZLDebugEvent)) {
            post(ZLDebugEvent, method, fmt::format(format, std::forward<Args>(args)...));
        }
    }
    template <typename... Args>
    void info(std::string_view method, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (heard(ZLInfoEvent)) {
            post(ZLInfoEvent, method, fmt::format(format, std::forward<Args>(args)...));
        }
    }
    template <typename... Args>
    void warning(std::string_view method, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (heard(ZLWarningEvent)) {
            post(ZLWarningEvent, method, fmt::format(format, std::forward<Args>(args)...));
        }
    }
    template <typename... Args>
    void error(std::string_view method, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (heard(ZLErrorEvent)) {
            post(ZLErrorEvent, method, fmt::format(format, std::forward<Args>(args)...));
        }
    }

    // An error caused by a peer's traffic; `source` is its hashname.
    template <typename... Args>
    void peerError(
        std::string_view method, const std::string& source, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (heard(ZLErrorEvent)) {
            postFrom(ZLErrorEvent, method, source, fmt::format(format, std::forward<Args>(args)...));
        }
    }

    ZLNotificationCenter& center() const { return *m_center; }
    const std::string& className() const { return m_className; }

private:
    bool heard(std::string_view eventName) const { return m_center->observes(eventName, m_object); }

    ZLNotificationCenter* m_center;
    std::string m_className;
    const void* m_object;
};
