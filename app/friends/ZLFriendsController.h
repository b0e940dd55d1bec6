#pragma once

#include "THSwitchDelegate.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLThumbnailLookup.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class THChannel;
class THPacket;
class ZLAppContext;

// The switch's delegate on the application side. For now it only turns the
// switch's status into a notification and hands every inbound channel to
// the handler registered for its type ("thtp": the THTP server); friends,
// devices and presence arrive with the friends directory proper.
class ZLFriendsController : public THSwitchDelegate, public ZLThumbnailLookup
{
public:
    // Posted on every switch status change; user info "status" (int: 0
    // offline, 1 started, 2 online).
    static constexpr std::string_view kSwitchStatusNotification = "switchStatus";
    static constexpr std::string_view kStatusKey = "status";
    // Posted with the line's peer hashname under "hashname" (std::string).
    static constexpr std::string_view kOpenedLineNotification = "openedLine";
    // Posted once a handler took an inbound channel; "type" (std::string).
    static constexpr std::string_view kChannelReadyNotification = "channelReady";

    // Must take the channel over synchronously (set its delegate) and treat
    // the packet as its first.
    using ChannelHandler
        = std::function<void(const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& first)>;

    explicit ZLFriendsController(ZLAppContext& app);
    ~ZLFriendsController() override;

    ZLFriendsController(const ZLFriendsController&) = delete;
    ZLFriendsController& operator=(const ZLFriendsController&) = delete;

    // One handler per channel type; a later one replaces the earlier.
    void registerChannelHandler(const std::string& type, ChannelHandler handler);
    // Forgets every handler (shutdown: they refer to objects going away).
    void clearChannelHandlers();

    // Routes an inbound channel. True when it is taken care of: a handler
    // took it, or it already had a delegate (a channel this node opened).
    // False leaves it untouched for the caller (zolan-node's own types).
    bool takeChannel(const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket);

    // Answers an inbound channel nobody takes with "err" and drops it.
    static void refuseChannel(const std::shared_ptr<THChannel>& channel);

    // ZLThumbnailLookup: no friends are known yet, so no stored pictures.
    std::optional<THBytes> storedThumbnail(const std::string& deviceHashname) override;

    // THSwitchDelegate
    void thSwitchStatus(THSwitch& thSwitch, THSwitchStatus status) override;
    void openedLine(const std::shared_ptr<THLine>& line) override;
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind type, const THPacket& firstPacket) override;

private:
    ZLEventSource m_events;
    std::map<std::string, ChannelHandler, std::less<>> m_handlers;
};
