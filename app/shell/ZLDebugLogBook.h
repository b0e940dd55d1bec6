#pragma once

#include "ZLDebugLogEntry.h"
#include "ZLDebugPacketEntry.h"
#include "events/ZLEventLogListener.h"
#include "events/ZLPacketLogListener.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class THClock;

// The debug window's two logs, kept for the whole process whether or not
// the window is open: the latest application packets (line-keeping "ping"
// and "pong" left out: they would push everything else out within minutes)
// and the latest application events, each bounded to kCapacity entries.
//
// Records arrive on whichever thread sends, reassembles or posts; the book
// guards its lists, so any thread may append and read. The change handler
// runs on the appending thread, after the entry is in: the window's handler
// only schedules a reload on its own thread.
//
// A packet is kept only as ZLDebugPacketText; nothing of it is posted as an
// event, so what a person wrote never reaches the printed log.
class ZLDebugLogBook : public ZLEventLogListener, public ZLPacketLogListener
{
public:
    static constexpr std::size_t kCapacity = 200;

    explicit ZLDebugLogBook(THClock& clock);
    ~ZLDebugLogBook() override;

    ZLDebugLogBook(const ZLDebugLogBook&) = delete;
    ZLDebugLogBook& operator=(const ZLDebugLogBook&) = delete;

    void applicationEvent(const std::string& message, const std::string& type) override;
    void packetLog(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength,
        const std::string& hashname, ZLPacketDirection direction) override;

    // Oldest first.
    std::vector<ZLDebugLogEntry> applicationLog() const;
    std::vector<ZLDebugPacketEntry> packetLog() const;

    // Called after every entry added (either list). Setting another one (or
    // none) waits for a call of the previous one running on another thread.
    void setChangeHandler(std::function<void()> handler);

private:
    void changed();

    THClock& m_clock;
    mutable std::mutex m_mutex;
    std::deque<ZLDebugLogEntry> m_applicationLog;
    std::deque<ZLDebugPacketEntry> m_packetLog;
    // Held while the handler runs, so that replacing it waits for the call.
    std::mutex m_handlerMutex;
    std::function<void()> m_changeHandler;
};
