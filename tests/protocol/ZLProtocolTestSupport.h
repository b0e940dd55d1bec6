#pragma once

// Small fixtures for the application protocol's unit tests: a recorder of
// the events a center carries, and channels bound to named peers on one
// simulated node (no line, no switch: the queue only reads the peer's
// hashname and the channel id).

#include "THChannel.h"
#include "THIdentity.h"
#include "THNodeContext.h"
#include "events/ZLEventNames.h"
#include "events/ZLNotificationCenter.h"
#include "sim/THSimulator.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct ZLRecordedEvent
{
    std::string name;
    std::string className;
    std::string method;
    std::string message;
};

class ZLEventRecorder
{
public:
    explicit ZLEventRecorder(ZLNotificationCenter& center)
        : m_center(center)
    {
        m_token = center.addObserver({}, nullptr, [this](const ZLNotification& note) {
            ZLRecordedEvent event { note.name, note.objectClassName, {}, {} };
            if (auto* method = note.value<std::string>(ZLEventLoggerMethodName)) {
                event.method = *method;
            }
            if (auto* message = note.value<std::string>(ZLEventLoggerMessage)) {
                event.message = *message;
            }
            events.push_back(std::move(event));
        });
    }
    ~ZLEventRecorder() { m_center.removeObserver(m_token); }

    // Messages of the events named `name` (e.g. ZLErrorEvent), in order.
    std::vector<std::string> messages(std::string_view name) const
    {
        std::vector<std::string> out;
        for (const auto& event : events) {
            if (event.name == name) {
                out.push_back(event.message);
            }
        }
        return out;
    }
    std::vector<std::string> errors() const { return messages(ZLErrorEvent); }
    void clear() { events.clear(); }

    std::vector<ZLRecordedEvent> events;

private:
    ZLNotificationCenter& m_center;
    ZLNotificationCenter::Token m_token = 0;
};

// Peers known by hashname, each with channels made on demand.
class ZLTestPeers
{
public:
    ZLTestPeers()
        : m_sim(1)
        , m_context(m_sim.makeNode("local", 0x0a000001))
    {
    }

    static std::string hashname(char digit) { return std::string(64, digit); }

    std::shared_ptr<THChannel> channel(const std::string& peerHashname, std::uint64_t id)
    {
        auto& peer = m_peers[peerHashname];
        if (!peer) {
            peer = std::make_shared<THIdentity>(*m_context, peerHashname);
        }
        auto channel = std::make_shared<THChannel>(peer);
        channel->setChannelId(id);
        m_channels.push_back(channel);
        return channel;
    }

private:
    THSimulator m_sim;
    std::unique_ptr<THNodeContext> m_context;
    std::map<std::string, std::shared_ptr<THIdentity>> m_peers;
    std::vector<std::shared_ptr<THChannel>> m_channels;
};
