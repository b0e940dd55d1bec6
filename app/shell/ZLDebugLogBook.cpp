/*
 * Turns each event or packet it is handed into a timestamped entry, appends it to one of two
 * bounded lists, then runs the change handler. The lists share one mutex and the handler has its
 * own. An append releases the first before taking the second, so a handler can read the lists back
 * from inside its call.
 */
#include "ZLDebugLogBook.h"

#include "ZLDebugPacketText.h"
#include "runtime/THClock.h"

#include <string_view>

namespace {

// Only a JSON object whose "action" is exactly the string "ping" or "pong" matches; any other
// shape is logged as an ordinary packet.
bool isLineKeeping(const nlohmann::json& json)
{
    if (!json.is_object()) {
        return false;
    }
    auto action = json.find("action");
    if (action == json.end() || !action->is_string()) {
        return false;
    }
    const auto& text = action->get_ref<const std::string&>();
    return text == "ping" || text == "pong";
}

template <typename Entry> void appendBounded(std::deque<Entry>& list, Entry entry)
{
    // With 200 entries held, the 201st goes in at the back and the oldest leaves from the front.
    list.push_back(std::move(entry));
    while (list.size() > ZLDebugLogBook::kCapacity) {
        list.pop_front();
    }
}

} // namespace

ZLDebugLogBook::ZLDebugLogBook(THClock& clock)
    : m_clock(clock)
{
}

ZLDebugLogBook::~ZLDebugLogBook() = default;

void ZLDebugLogBook::applicationEvent(const std::string& message, const std::string& type)
{
    {
        std::lock_guard lock(m_mutex);
        appendBounded(m_applicationLog, ZLDebugLogEntry { m_clock.wallSeconds(), type, message });
    }
    changed();
}

void ZLDebugLogBook::packetLog(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength,
    const std::string& hashname, ZLPacketDirection direction)
{
    if (isLineKeeping(json)) {
        return;
    }
    // Built outside the lock: a large JSON takes a while to print.
    ZLDebugPacketEntry entry { m_clock.wallSeconds(), hashname, ZLDebugPacketText::describe(headers, json, bodyLength),
        direction };
    {
        std::lock_guard lock(m_mutex);
        appendBounded(m_packetLog, std::move(entry));
    }
    changed();
}

std::vector<ZLDebugLogEntry> ZLDebugLogBook::applicationLog() const
{
    std::lock_guard lock(m_mutex);
    return { m_applicationLog.begin(), m_applicationLog.end() };
}

std::vector<ZLDebugPacketEntry> ZLDebugLogBook::packetLog() const
{
    std::lock_guard lock(m_mutex);
    return { m_packetLog.begin(), m_packetLog.end() };
}

void ZLDebugLogBook::setChangeHandler(std::function<void()> handler)
{
    std::lock_guard lock(m_handlerMutex);
    m_changeHandler = std::move(handler);
}

void ZLDebugLogBook::changed()
{
    // The mutex is not recursive, so a handler must neither replace itself nor add an entry from
    // inside its call.
    std::lock_guard lock(m_handlerMutex);
    if (m_changeHandler) {
        m_changeHandler();
    }
}
