/*
 * Prints selected application events to a log sink and passes them on to an optional listener. The
 * logger observes only the event names its type list calls for, and handleEventNotification()
 * filters again by type and class before it formats and writes. m_observeMutex guards the
 * subscriptions, m_mutex the two lists and the listener, and m_printMutex the sink. Where the
 * first two are both needed, m_observeMutex is taken first.
 */
#include "ZLEventLogger.h"

#include "ZLEventLogListener.h"
#include "ZLEventNames.h"
#include "log/CLCLogger.h"
#include "runtime/THLogSink.h"

#include <algorithm>

namespace {

bool containsEither(const std::vector<std::string>& list, std::string_view wildcard, std::string_view text)
{
    return std::any_of(
        list.begin(), list.end(), [&](const std::string& entry) { return entry == wildcard || entry == text; });
}

// The severity the printed line carries in the system log.
int levelForEvent(std::string_view name)
{
    if (name == ZLErrorEvent) {
        return CLCLevel::Error;
    }
    if (name == ZLWarningEvent) {
        return CLCLevel::Warning;
    }
    if (name == ZLInfoEvent) {
        return CLCLevel::Info;
    }
    // Method calls, debug events and any unknown name end up here.
    return CLCLevel::Debug;
}

} // namespace

// By default only errors are logged, from every class.
ZLEventLogger::ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink)
    : ZLEventLogger(center, sink, { std::string(ZLErrorEvent) }, { std::string(ZLAllClasses) })
{
}

ZLEventLogger::ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink, std::vector<std::string> loggedEventTypes)
    : ZLEventLogger(center, sink, std::move(loggedEventTypes), { std::string(ZLAllClasses) })
{
}

ZLEventLogger::ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink, std::vector<std::string> loggedEventTypes,
    std::vector<std::string> loggedClassNames)
    : m_center(center)
    , m_sink(sink)
    , m_loggedEventTypes(std::move(loggedEventTypes))
    , m_loggedClassNames(std::move(loggedClassNames))
{
    // Comes last because events may arrive as soon as an observer is added, and the handler reads
    // the lists.
    updateObservedTypes();
}

ZLEventLogger::~ZLEventLogger()
{
    // The observers capture `this`, so each one must be removed before the members go.
    std::lock_guard observing(m_observeMutex);
    for (const auto& [name, token] : m_tokens) {
        m_center.removeObserver(token);
    }
}

// Brings the subscriptions in line with the type list by changing only what differs. A type that
// is already observed is not added again, as its events would then be printed twice. Names in the
// list other than these five and the wildcard have no effect.
void ZLEventLogger::updateObservedTypes()
{
    std::lock_guard observing(m_observeMutex);
    for (auto name : { ZLMethodCallEvent, ZLDebugEvent, ZLInfoEvent, ZLWarningEvent, ZLErrorEvent }) {
        const bool logged = shouldLogEventType(name);
        auto found = m_tokens.find(name);
        if (logged && found == m_tokens.end()) {
            m_tokens.emplace(std::string(name),
                m_center.addObserver(std::string(name), nullptr,
                    [this](const ZLNotification& event) { handleEventNotification(event); }));
        } else if (!logged && found != m_tokens.end()) {
            m_center.removeObserver(found->second);
            m_tokens.erase(found);
        }
    }
}

bool ZLEventLogger::shouldLogEventType(std::string_view eventType) const
{
    std::lock_guard lock(m_mutex);
    return containsEither(m_loggedEventTypes, ZLAllEvents, eventType);
}

bool ZLEventLogger::shouldLogClassName(std::string_view className) const
{
    std::lock_guard lock(m_mutex);
    return containsEither(m_loggedClassNames, ZLAllClasses, className);
}

std::string ZLEventLogger::typeText(std::string_view eventName)
{
    // "ZLErrorEvent" -> "Error": the prefix and the "Event" suffix go.
    if (eventName.size() < 7) {
        return std::string(eventName);
    }
    return std::string(eventName.substr(2, eventName.size() - 7));
}

// With both entries present the text reads "Class :: method -- message", and a missing entry
// leaves out its part with the separator. Without any user info even the class name is omitted.
std::string ZLEventLogger::messageText(const ZLNotification& notification)
{
    if (notification.userInfo.empty()) {
        return {};
    }
    std::string text = notification.objectClassName;
    if (const auto* method = notification.value<std::string>(ZLEventLoggerMethodName)) {
        text += " :: ";
        text += *method;
    }
    if (const auto* message = notification.value<std::string>(ZLEventLoggerMessage)) {
        text += " -- ";
        text += *message;
    }
    return text;
}

void ZLEventLogger::handleEventNotification(const ZLNotification& notification)
{
    // The type is tested again because setLoggedEventTypes() changes the list before it updates
    // the subscriptions, so an unwanted event can still arrive in between.
    if (!shouldLogEventType(notification.name) || !shouldLogClassName(notification.objectClassName)) {
        return;
    }
    const std::string type = typeText(notification.name);
    const std::string message = messageText(notification);
    {
        // Sinks are not thread-safe; events arrive from several threads.
        std::lock_guard print(m_printMutex);
        m_sink.write(levelForEvent(notification.name), type + " - " + message);
    }

    ZLEventLogListener* listener;
    {
        std::lock_guard lock(m_mutex);
        // The pointer is copied under the lock and called outside it, so a listener may use the
        // logger's getters and setters without blocking on m_mutex.
        listener = m_debugController;
    }
    if (listener) {
        listener->applicationEvent(message, type);
    }
}

std::vector<std::string> ZLEventLogger::loggedEventTypes() const
{
    std::lock_guard lock(m_mutex);
    return m_loggedEventTypes;
}

void ZLEventLogger::setLoggedEventTypes(std::vector<std::string> types)
{
    {
        std::lock_guard lock(m_mutex);
        m_loggedEventTypes = std::move(types);
    }
    // m_mutex has to be released by now: updateObservedTypes() takes m_observeMutex and then
    // m_mutex through shouldLogEventType(), and holding m_mutex here would reverse that order.
    updateObservedTypes();
}

std::vector<std::string> ZLEventLogger::loggedClassNames() const
{
    std::lock_guard lock(m_mutex);
    return m_loggedClassNames;
}

// No change of subscriptions is needed, since class names are tested only when an event arrives.
void ZLEventLogger::setLoggedClassNames(std::vector<std::string> classNames)
{
    std::lock_guard lock(m_mutex);
    m_loggedClassNames = std::move(classNames);
}

// Null stops the forwarding; events are still written to the sink.
void ZLEventLogger::setDebugController(ZLEventLogListener* listener)
{
    std::lock_guard lock(m_mutex);
    m_debugController = listener;
}
