#pragma once

#include "THChannel.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLPacketQueue.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <memory>
#include <string>

class THIdentity;
class THReliableChannel;
class ZLFriendDeviceDelegate;
class ZLFriendsController;
class ZLPacket;

// One device of a friend and its device channel: a reliable "zolan" channel
// on which both ends send "open" and answer the other's with "opened", ping
// every 5 s while up, and give the device up after 40 s of silence, when an
// open is not answered within 5 s, or when the channel ends or fails.
//
// Ownership: the friend holds its devices; the channel holds a weak
// forwarder to the device; the device holds its channel. The delegate (the
// friend) is referred to weakly. Timers refer to the device weakly. All
// calls come on the loop thread.
class ZLFriendDevice : public THChannelDelegate, public std::enable_shared_from_this<ZLFriendDevice>
{
public:
    static constexpr std::int64_t kConnectTimeoutMillis = 5000;
    static constexpr std::int64_t kPendingRecheckMillis = 10000;
    static constexpr std::int64_t kPingIntervalMillis = 5000;
    static constexpr std::int64_t kSilenceLimitMillis = 40000;

    static std::shared_ptr<ZLFriendDevice> deviceWithIdentity(
        ZLFriendsController& directory, std::shared_ptr<THIdentity> identity);
    ~ZLFriendDevice() override;

    ZLFriendDevice(const ZLFriendDevice&) = delete;
    ZLFriendDevice& operator=(const ZLFriendDevice&) = delete;

    void setDelegate(std::weak_ptr<ZLFriendDeviceDelegate> delegate) { m_delegate = std::move(delegate); }

    const std::shared_ptr<THIdentity>& identity() const { return m_identity; }
    const std::string& hashname() const { return m_hashname; }
    void updateIdentity(std::shared_ptr<THIdentity> identity);

    // Opens the device channel unless one is up or an open is pending (a
    // pending one older than 10 s counts as timed out).
    void connect();
    void connectTimeout();
    // Closes the "zolan" channels, stops the timers, reports offline.
    void setOffline();
    // Closes every channel of the device but its "link" channels.
    void closeChannels();
    // setOffline, then the identity's own reset.
    void reset();
    // Adopts a device channel the peer opened and handles its first packet.
    void incomingZolanChannel(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);
    // Sends an application packet on the device channel when it is open.
    bool send(const ZLPacket& packet);
    void sendPing();

    const std::shared_ptr<THReliableChannel>& zolanChannel() const { return m_zolanChannel; }
    bool online() const { return m_online; }
    // Whether the device's "opened" has been accepted on the current channel.
    bool handshakeDone() const { return m_handshakeDone; }
    // Monotonic milliseconds of the last packet from the device.
    std::int64_t lastPacketAt() const { return m_lastPacketAt; }
    bool openPending() const { return m_openStartedAt != 0; }
    bool openRequestSent() const { return m_openRequestSent; }

    // THChannelDelegate (through a weak forwarder on each channel).
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    ZLFriendDevice(ZLFriendsController& directory, std::shared_ptr<THIdentity> identity);

    void handleAction(THChannel& channel, const ZLPacket& packet);
    void startZombieTimer();
    void zombieCheck();
    void stopTimers();
    void dropChannel(THChannel& channel, const std::string& reason);
    std::shared_ptr<ZLFriendDeviceDelegate> delegate() const { return m_delegate.lock(); }
    std::int64_t now() const;

    ZLFriendsController& m_directory;
    ZLEventSource m_events;
    std::shared_ptr<THIdentity> m_identity;
    std::string m_hashname;
    std::weak_ptr<ZLFriendDeviceDelegate> m_delegate;
    std::shared_ptr<THReliableChannel> m_zolanChannel;
    THTimerId m_connectTimer = THNoTimer;
    THTimerId m_zombieTimer = THNoTimer;
    ZLPacketQueue m_packetQueue;
    std::int64_t m_lastPacketAt = 0;
    std::int64_t m_openStartedAt = 0;
    bool m_openRequestSent = false;
    bool m_online = false;
    bool m_handshakeDone = false;
};
