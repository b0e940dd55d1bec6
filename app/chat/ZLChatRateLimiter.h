#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

// Counts new chat sessions that others start here, per device and in total,
// over a sliding window, so that a stranger (or many) cannot fill the
// registry and the user's screen with chats.
class ZLChatRateLimiter
{
public:
    struct Limits
    {
        std::size_t perDevice = 5;
        std::size_t total = 30;
        std::int64_t windowMillis = 60 * 1000;
    };

    ZLChatRateLimiter() = default;
    explicit ZLChatRateLimiter(Limits limits)
        : m_limits(limits)
    {
    }

    // True (and counted) when `device` may start one more session at `now`
    // (monotonic milliseconds).
    bool admit(const std::string& device, std::int64_t now);

private:
    void expire(std::int64_t now);

    Limits m_limits;
    std::deque<std::pair<std::int64_t, std::string>> m_admitted;
    std::map<std::string, std::size_t> m_perDevice;
};
