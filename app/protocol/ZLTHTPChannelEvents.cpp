/*
 * Turns a THTP channel's state change into one event on the caller's event source, naming the
 * channel id and the peer. It keeps nothing and only reads the channel.
 */
#include "ZLTHTPChannelEvents.h"

#include "events/ZLEventSource.h"

void ZLTHTPChannelEvents::reportState(
    const ZLEventSource& events, const THChannel& channel, THChannelState state, const std::string& peer)
{
    static constexpr std::string_view method = "channelDidChangeStateTo";
    const auto id = channel.channelId();
    switch (state) {
    case THChannelState::Opening:
        events.debug(method, "thtp channel {} on device hashname {} opening", id, peer);
        break;
    case THChannelState::Open:
        events.debug(method, "thtp channel {} on device hashname {} open", id, peer);
        break;
    case THChannelState::Paused:
        events.debug(method, "thtp channel {} on device hashname {} paused", id, peer);
        break;
    case THChannelState::Ended:
        events.debug(method, "thtp channel {} on device hashname {} ended", id, peer);
        break;
    // Only this state is posted as a peer error, with the hashname passed on its own as well; the
    // other states are debug events.
    case THChannelState::Errored:
        events.peerError(method, peer, "thtp channel {} on device hashname {} errored", id, peer);
        break;
    }
}
