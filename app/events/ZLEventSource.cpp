/*
 * Builds the user info of an event, the method name plus a message or a source where there is one,
 * and posts it on the notification center under the owner's class name and object.
 */
#include "ZLEventSource.h"

void ZLEventSource::methodCall(std::string_view method) const
{
    // Asked before any string is copied, as this runs at the start of operations.
    if (!heard(ZLMethodCallEvent)) {
        return;
    }
    ZLUserInfo info;
    info.emplace(std::string(ZLEventLoggerMethodName), std::string(method));
    m_center->post(std::string(ZLMethodCallEvent), m_object, m_className, std::move(info));
}

void ZLEventSource::post(std::string_view eventName, std::string_view method, std::string message) const
{
    // An empty source makes postFrom leave the source key out.
    postFrom(eventName, method, {}, std::move(message));
}

void ZLEventSource::postFrom(
    std::string_view eventName, std::string_view method, const std::string& source, std::string message) const
{
    ZLUserInfo info;
    info.emplace(std::string(ZLEventLoggerMessage), std::move(message));
    info.emplace(std::string(ZLEventLoggerMethodName), std::string(method));
    if (!source.empty()) {
        info.emplace(std::string(ZLEventLoggerSource), source);
    }
    m_center->post(std::string(eventName), m_object, m_className, std::move(info));
}
