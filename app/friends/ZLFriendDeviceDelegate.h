#pragma once

#include <cstdint>
#include <string>

class ZLFriendDevice;
class ZLPacket;

// What a device reports to the friend that owns it. The device runs the
// channel, the handshake and the keep-alive; every decision about who the
// device belongs to and what its messages mean is the friend's.
class ZLFriendDeviceDelegate
{
public:
    virtual ~ZLFriendDeviceDelegate() = default;

    // A complete "zolan" packet with an action other than the handshake and
    // the keep-alive.
    virtual void deviceReceivedPacket(ZLFriendDevice& device, const ZLPacket& packet) = 0;
    // The device answered our "open" with "opened" and the friend accepted
    // its claim (deviceOpened answered true).
    virtual void deviceOnline(ZLFriendDevice& device) = 0;
    // The device went offline (timeout, silence, the channel ended).
    virtual void deviceOffline(ZLFriendDevice& device) = 0;
    // Any packet arrived: a sign of life.
    virtual void deviceSignOfLife(ZLFriendDevice& device) = 0;

    // The device's "opened" (its claim of a profile, its "modified", the
    // "friendshipRequested" flag, and maybe a profile signature). False:
    // the claim is refused or the device was handed to another friend; the
    // device reports nothing more for this packet.
    virtual bool deviceOpened(ZLFriendDevice& device, const ZLPacket& opened) = 0;
    // The "opened" we answer the device's "open" with: "profileHashname",
    // "modified", "friendshipRequested" when we asked for friendship, and
    // the profile signature with "device" and "to".
    virtual ZLPacket openedReply(ZLFriendDevice& device) = 0;
};
