#pragma once

#include <QString>

class ZLFriend;

// What a friend's row says about them: the presence text and the name of
// the status image. A friend nothing was negotiated with is "unknown", one
// the user asked is shown as a pending request, the others by presence.
class ZLFriendStatus
{
public:
    static QString text(const ZLFriend& friendRecord);
    static QString imageName(const ZLFriend& friendRecord);
    // The words a person reads in the roster ("Online", "Waiting for an
    // answer", ...).
    static QString label(const ZLFriend& friendRecord);
};
