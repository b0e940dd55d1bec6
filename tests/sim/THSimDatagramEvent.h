#pragma once

#include "runtime/THBytes.h"
#include "runtime/THNetwork.h"

#include <cstdint>

enum class THSimDatagramFate
{
    Sent, // once per accepted sendTo, before loss
    Delivered, // once per copy handed to a bound socket
    Dropped, // once per datagram or copy that never arrives
};

enum class THSimDropReason
{
    None,
    Filtered, // a filter hook dropped it
    Lost, // the link's loss rate
    Unreachable, // no socket bound at the destination when it arrived
    NatRefused, // a NAT had no mapping, or its filtering refused the source
};

// What an observer hook sees. `from` is the source as the receiver sees it
// (after the sender's NAT). `to` is the destination as addressed on the wire,
// except for Delivered, where it is the socket that received the datagram
// (after the receiver's NAT).
struct THSimDatagramEvent
{
    THSimDatagramFate fate;
    THSimDropReason reason;
    std::int64_t atMillis;
    THIPv4Endpoint from;
    THIPv4Endpoint to;
    THByteView bytes;
};
