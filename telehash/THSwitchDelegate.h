#pragma once

#include <memory>

class THChannel;
class THLine;
class THPacket;
class THSwitch;

// Switch status: 0 offline, 1 started, 2 online.
enum class THSwitchStatus : int
{
    Offline = 0,
    Started = 1,
    Online = 2,
};

// What kind of inbound channel channelReadyTypeFirstPacket reports.
enum class THChannelKind : int
{
    Reliable = 0,
    Unreliable = 1,
};

// What the switch reports to the layer above it (the friends directory, the
// node tool). Every callback has an empty default so a delegate implements
// only what it cares about. All calls come on the loop's thread.
class THSwitchDelegate
{
public:
    virtual ~THSwitchDelegate() = default;

    // After every change of the switch's status.
    virtual void thSwitchStatus(THSwitch& thSwitch, THSwitchStatus status)
    {
        (void)thSwitch;
        (void)status;
    }

    // After a line has been set up (finished and entered in openLines),
    // again after a re-key.
    virtual void openedLine(const std::shared_ptr<THLine>& line) { (void)line; }

    // An inbound channel is ready for the application: the delegate takes it
    // over (sets its delegate) and treats `firstPacket` as its first packet.
    // A reliable channel is reported once its seq 0 has arrived.
    virtual void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind type, const THPacket& firstPacket)
    {
        (void)channel;
        (void)type;
        (void)firstPacket;
    }
};
