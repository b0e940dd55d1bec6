/*
 * Maps a friend's state and presence to fixed strings for display. One private function makes the
 * choice and returns text, image name and label together, and the public methods each pick one
 * field, so the three agree for the same state and presence.
 */
#include "ZLFriendStatus.h"

#include "friends/ZLFriend.h"

namespace {

struct Presentation
{
    const char* text;
    const char* image;
    const char* label;
};

Presentation presentationOf(const ZLFriend& friendRecord)
{
    // State comes before presence: a Requested friend shows as waiting even if its presence is
    // Online.
    switch (friendRecord.state()) {
    case ZLFriend::State::Unknown:
        return { "unknown", "status-unknown", "Unknown" };
    case ZLFriend::State::Requested:
        return { "pending friend request", "status-grey", "Waiting for an answer" };
    default:
        break;
    }
    switch (friendRecord.status()) {
    case ZLPresence::Offline:
        return { "offline", "status-grey", "Offline" };
    case ZLPresence::Online:
        return { "online", "status-green", "Online" };
    case ZLPresence::Away:
        return { "away", "status-yellow", "Away" };
    case ZLPresence::Unavailable:
        return { "unavailable", "status-red", "Unavailable" };
    case ZLPresence::Idle:
        return { "idle", "status-yellow", "Idle" };
    }
    // Reached when the presence matches no case above, so a value is returned on every path.
    return { "unknown", "status-unknown", "Unknown" };
}

} // namespace

QString ZLFriendStatus::text(const ZLFriend& friendRecord)
{
    return QString::fromLatin1(presentationOf(friendRecord).text);
}

QString ZLFriendStatus::imageName(const ZLFriend& friendRecord)
{
    return QString::fromLatin1(presentationOf(friendRecord).image);
}

QString ZLFriendStatus::label(const ZLFriend& friendRecord)
{
    return QString::fromLatin1(presentationOf(friendRecord).label);
}
