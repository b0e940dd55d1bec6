#include "ZLFriendsController.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "THLine.h"
#include "THPacket.h"
#include "events/ZLAppContext.h"

ZLFriendsController::ZLFriendsController(ZLAppContext& app)
    : m_events(app.notificationCenter(), "ZLFriendsController", this)
{
}

ZLFriendsController::~ZLFriendsController() = default;

void ZLFriendsController::registerChannelHandler(const std::string& type, ChannelHandler handler)
{
    m_handlers[type] = std::move(handler);
}

void ZLFriendsController::clearChannelHandlers()
{
    m_handlers.clear();
}

void ZLFriendsController::thSwitchStatus(THSwitch&, THSwitchStatus status)
{
    static constexpr std::string_view method = "thSwitch:status:";
    m_events.methodCall(method);
    m_events.info(method, "switch status is now {}", static_cast<int>(status));
    m_events.center().post(std::string(kSwitchStatusNotification), this, m_events.className(),
        { { std::string(kStatusKey), static_cast<int>(status) } });
}

void ZLFriendsController::openedLine(const std::shared_ptr<THLine>& line)
{
    static constexpr std::string_view method = "openedLine:";
    m_events.methodCall(method);
    if (!line || !line->toIdentity()) {
        return;
    }
    const std::string hashname = line->toIdentity()->hashname();
    m_events.debug(method, "line opened to hashname {}", hashname);
    m_events.center().post(
        std::string(kOpenedLineNotification), this, m_events.className(), { { "hashname", hashname } });
}

bool ZLFriendsController::takeChannel(
    const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket)
{
    static constexpr std::string_view method = "channelReady:type:firstPacket:";
    if (!channel) {
        return true;
    }
    if (channel->delegate()) {
        m_events.debug(method, "channel with channelID {} already has a delegate", channel->channelId());
        return true;
    }
    std::string type = channel->type();
    if (type.empty()) {
        if (auto fromPacket = THChannel::headerString(firstPacket.json(), "type")) {
            type = *fromPacket;
            channel->setType(type);
        }
    }
    auto handler = m_handlers.find(type);
    if (handler == m_handlers.end()) {
        return false;
    }
    m_events.debug(method, "channel ready with channelID: {}", channel->channelId());
    // A copy: the handler may register or clear handlers.
    ChannelHandler take = handler->second;
    take(channel, kind, firstPacket);
    m_events.center().post(std::string(kChannelReadyNotification), this, m_events.className(), { { "type", type } });
    return true;
}

void ZLFriendsController::channelReadyTypeFirstPacket(
    const std::shared_ptr<THChannel>& channel, THChannelKind type, const THPacket& firstPacket)
{
    if (takeChannel(channel, type, firstPacket)) {
        return;
    }
    // The type is the peer's text: give its size, not its content.
    m_events.info("channelReady:type:firstPacket:", "refusing channel {} of an unhandled type ({} bytes)",
        channel->channelId(), channel->type().size());
    refuseChannel(channel);
}

void ZLFriendsController::refuseChannel(const std::shared_ptr<THChannel>& channel)
{
    auto peer = channel ? channel->toIdentity() : nullptr;
    if (!peer) {
        return;
    }
    THPacket answer(nlohmann::json { { "err", "Unknown channel type." }, { "c", channel->channelId() } });
    peer->sendPacket(answer);
    channel->setState(THChannelState::Errored);
    auto& table = peer->channels();
    if (auto it = table.find(channel->channelId()); it != table.end() && it->second == channel) {
        table.erase(it);
    }
}

std::optional<THBytes> ZLFriendsController::storedThumbnail(const std::string&)
{
    return std::nullopt;
}
