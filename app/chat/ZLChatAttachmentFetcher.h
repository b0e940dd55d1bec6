#pragma once

#include "ZLChatAttachmentLinks.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZLChatMessage;
class ZLChatSession;
class ZLChatSessionServices;
class ZLPacket;
class ZLTHTPRequest;

// Fetches the attachments of every received message from its sender, as
// soon as the message arrives, into the chat's attachment folder: each under
// a local name of its own (two pictures called the same stay two files, and
// nothing already there is replaced), never outside the folder. A fetch that
// fails (refused, no answer within the request's time-out, not writable) is
// reported once and not tried again.
//
// Few fetches run at once; the rest wait their turn, up to a bound past
// which they are reported as failed, so a flood of messages cannot open a
// flood of channels or hold unbounded work.
//
// Loop thread only. Results are reported through the callbacks with the
// session and message when both still exist.
class ZLChatAttachmentFetcher : public ZLTHTPRequestDelegate
{
public:
    static constexpr std::size_t kMaxRunning = 4;
    static constexpr std::size_t kMaxWaiting = 256;
    // Local names longer than this are shortened (the suffix that makes a
    // name unique must still fit a file name).
    static constexpr std::size_t kMaxLocalNameBytes = 200;
    static constexpr std::size_t kMaxExtensionBytes = 16;

    using Saved = std::function<void(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::filesystem::path& file)>;
    using Failed = std::function<void(
        ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::string& reason)>;

    ZLChatAttachmentFetcher(ZLChatSessionServices& services, Saved saved, Failed failed);
    ~ZLChatAttachmentFetcher() override;

    ZLChatAttachmentFetcher(const ZLChatAttachmentFetcher&) = delete;
    ZLChatAttachmentFetcher& operator=(const ZLChatAttachmentFetcher&) = delete;

    // A message arrived in the session: fetch what its HTML points at on
    // its sender's device. Own messages have nothing to fetch.
    void messageArrived(ZLChatSession& session, const ZLChatMessage& message);

    std::size_t runningCount() const { return m_running.size(); }
    std::size_t waitingCount() const { return m_waiting.size(); }

    // The local file name for `name` in `folder`: `name` itself when it is
    // a plain name that is free there and not in `taken`, else
    // "<stem>-<n><extension>" with the first free n. Names that are not
    // plain, hidden or too long are replaced by one that is.
    static std::string localName(
        const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& taken);

    // ZLTHTPRequestDelegate (held weakly by each request).
    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override;

private:
    struct Fetch
    {
        std::weak_ptr<ZLChatSession> session;
        std::string messageID;
        std::string device;
        std::string chatIdentifier;
        ZLChatAttachmentLinks::Link link;
        // Decoded, as the view's URL loading asks for it.
        std::string path;
    };

    void startWaiting();
    void start(Fetch fetch);
    void finish(const Fetch& fetch, const ZLPacket& packet);
    std::optional<std::filesystem::path> write(
        ZLChatSession& session, const Fetch& fetch, const THBytes& body, std::string& reason);
    void report(const Fetch& fetch, const std::optional<std::filesystem::path>& file, const std::string& reason);

    ZLChatSessionServices& m_services;
    Saved m_saved;
    Failed m_failed;
    ZLEventSource m_events;
    std::deque<Fetch> m_waiting;
    std::map<ZLTHTPRequest*, std::pair<std::shared_ptr<ZLTHTPRequest>, Fetch>> m_running;
    // What the requests refer to: this fetcher, without owning it.
    std::shared_ptr<ZLTHTPRequestDelegate> m_anchor;
};
