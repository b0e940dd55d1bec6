/*
 * Downloads the files that received messages link to and stores each in its chat's folder. A link
 * becomes a Fetch in m_waiting, startWaiting() takes it off that queue and start() moves it into
 * m_running and sends the request, whose callbacks find their Fetch again by the request's
 * address. The body goes into a part file chunk by chunk, and finish() has keep() give that file
 * its final name. A Fetch leaves m_running before its outcome is reported, and both ways of ending
 * a running one call startWaiting() so that the next in line gets the slot.
 */
#include "ZLChatAttachmentFetcher.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZLChatIdentifiers.h"
#include "ZLChatMessage.h"
#include "ZLChatSession.h"
#include "ZLChatSessionParticipant.h"
#include "ZLChatSessionServices.h"
#include "events/ZLAppContext.h"
#include "log/CLCLogBudget.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLTHTPRequest.h"
#include "protocol/ZLTHURI.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace {

constexpr std::string_view kMethod = "fetchAttachment";
constexpr const char* kFallbackName = "attachment";

std::string shown(const std::string& name)
{
    return CLCLogBudget::cut(name, CLCLogBudget::kPeerTextChars);
}

// Writes all of `bytes` to an open file; false with errno set when it
// cannot.
bool writeAll(int fd, THByteView bytes, int& error)
{
    // write() may take fewer bytes than offered, so the loop goes on from what was taken: with 600
    // of 1000 bytes written, the next call offers the last 400.
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 sets no errno, so it is given as EIO; the caller would otherwise print the
        // text of some older error.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Both anchors point to this object with a deleter that does nothing. Resetting one makes the weak
// references to it expire without deleting the fetcher.
ZLChatAttachmentFetcher::ZLChatAttachmentFetcher(
    ZLChatSessionServices& services, Saved saved, Failed failed, Progress progress)
    : m_services(services)
    , m_saved(std::move(saved))
    , m_failed(std::move(failed))
    , m_progress(std::move(progress))
    , m_events(services.app().notificationCenter(), "ZLChatAttachmentFetcher", this)
    , m_anchor(this, [](ZLTHTPRequestDelegate*) {})
    , m_sinkAnchor(this, [](ZLTHTPBodySink*) {})
{
}

ZLChatAttachmentFetcher::~ZLChatAttachmentFetcher()
{
    // The anchors go first, so that no request can call back into an object being destroyed, not
    // even while m_running.clear() releases it. Fetches dropped here are not reported.
    m_anchor.reset();
    m_sinkAnchor.reset();
    // Destroying a Fetch does not close its descriptor, so each running one is discarded by hand.
    // Waiting ones have opened nothing yet.
    for (auto& [key, entry] : m_running) {
        discardPart(entry.second);
    }
    m_running.clear();
    m_waiting.clear();
}

void ZLChatAttachmentFetcher::messageArrived(ZLChatSession& session, const ZLChatMessage& message)
{
    if (!message.participant || message.participant->isMe()) {
        return;
    }
    auto links = ZLChatAttachmentLinks::find(message.htmlText(), message.participant->deviceHashname,
        session.chatIdentifier(), session.fullChatIdentifier());
    for (auto& link : links) {
        if (link.image) {
            queue(session, message, std::move(link));
        }
    }
    startWaiting();
}

// Searches the message's HTML again, so only a name the sender really linked can be asked for. A
// refusal found here is returned and does not go through the failure callback. Once queued, the
// outcome comes through the callbacks alone, possibly before this returns, since startWaiting()
// can run a fetch to its end.
std::optional<std::string> ZLChatAttachmentFetcher::fetch(
    ZLChatSession& session, const std::string& messageID, const std::string& name)
{
    auto message = session.messageWithID(messageID);
    if (!message) {
        return "no such message in the chat";
    }
    if (!message->participant || message->participant->isMe()) {
        return "an own message: its attachments are here already";
    }
    auto links = ZLChatAttachmentLinks::find(message->htmlText(), message->participant->deviceHashname,
        session.chatIdentifier(), session.fullChatIdentifier());
    auto link = std::find_if(links.begin(), links.end(), [&](const auto& candidate) { return candidate.name == name; });
    if (link == links.end()) {
        return "the message has no attachment of that name";
    }
    auto same = [&](const Fetch& fetch) {
        return fetch.messageID == messageID && fetch.chatIdentifier == session.chatIdentifier()
            && fetch.link.name == name;
    };
    if (std::any_of(m_waiting.begin(), m_waiting.end(), same)
        || std::any_of(
            m_running.begin(), m_running.end(), [&](const auto& entry) { return same(entry.second.second); })) {
        return "that attachment is being fetched already";
    }
    // queue() keeps the same bound but reports it through the callback; testing it first gives the
    // caller the answer directly.
    if (m_waiting.size() >= kMaxWaiting) {
        return "too many attachments waiting";
    }
    queue(session, *message, std::move(*link));
    startWaiting();
    return std::nullopt;
}

// Copies what the fetch needs, because it may start long after the message reference is gone. The
// session is held weakly, so a waiting fetch does not keep a closed chat alive.
void ZLChatAttachmentFetcher::queue(
    ZLChatSession& session, const ZLChatMessage& message, ZLChatAttachmentLinks::Link link)
{
    const std::string& device = message.participant->deviceHashname;
    auto uri = ZLTHURI::parseString(link.url);
    if (!uri) {
        return;
    }
    Fetch fetch;
    fetch.session = session.weak_from_this();
    fetch.messageID = message.messageID;
    fetch.device = device;
    fetch.chatIdentifier = session.chatIdentifier();
    fetch.link = std::move(link);
    fetch.path = uri->path();
    if (m_waiting.size() >= kMaxWaiting) {
        report(fetch, std::nullopt, "too many attachments waiting");
        return;
    }
    m_events.debug(
        kMethod, "fetching attachment {} of message {} from {}", shown(fetch.link.name), fetch.messageID, device);
    m_waiting.push_back(std::move(fetch));
}

void ZLChatAttachmentFetcher::startWaiting()
{
    // Both conditions are read afresh on each turn and the entry leaves the queue before start(),
    // because a request that answers at once comes back through requestReceivedPacket() into a
    // nested startWaiting(). A fetch that start() rejects takes no slot, so the loop goes on to
    // the next.
    while (m_running.size() < kMaxRunning && !m_waiting.empty()) {
        Fetch fetch = std::move(m_waiting.front());
        m_waiting.pop_front();
        start(std::move(fetch));
    }
}

void ZLChatAttachmentFetcher::start(Fetch fetch)
{
    auto identity = m_services.app().node().identities().identityFromHashname(fetch.device);
    if (!identity) {
        report(fetch, std::nullopt, "no identity for the sender");
        return;
    }
    auto request = ZLTHTPRequest::requestToIdentity(m_services.thtpServer(), identity);
    request->setDelegate(m_anchor);
    request->setBodySink(m_sinkAnchor);
    // The address stays valid as a key because the map entry also owns the request.
    ZLTHTPRequest* key = request.get();
    // Copied out because the fetch, with its path, is moved into the map before the request is
    // sent.
    std::string path = fetch.path;
    m_running.emplace(key, std::make_pair(request, std::move(fetch)));
    // May answer at once (a request to ourselves): the entry is in place.
    request->requestWithPath(path);
}

// Takes the final answer or the time-out. A request that stop() has ended is no longer in the map
// and is ignored, so its failure is not reported twice.
void ZLChatAttachmentFetcher::requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet)
{
    auto found = m_running.find(&request);
    if (found == m_running.end()) {
        return;
    }
    // The request stays alive until this call returns.
    auto entry = std::move(found->second);
    // Erased before finish() runs the callbacks: one that asks for the same attachment again is
    // then not told that it is still being fetched.
    m_running.erase(found);
    finish(entry.second, packet);
    startWaiting();
}

// Decides from the response's JSON whether the body goes to a file. False leaves the fetch in the
// map for finish() to report. True with a refusal set lets responseBody() end the fetch at the
// first bytes, or finish() if none come.
bool ZLChatAttachmentFetcher::responseStarted(ZLTHTPRequest& request, const ZLPacket& response)
{
    auto found = m_running.find(&request);
    if (found == m_running.end()) {
        return false;
    }
    auto& fetch = found->second.second;
    const auto& json = response.json();
    auto status = json.find("status");
    if (status == json.end() || !status->is_number_integer() || status->get<std::int64_t>() != 200) {
        // Not a body worth keeping: the answer reports the status.
        return false;
    }
    // The announced size is optional and only an early check; responseBody() counts the bytes that
    // really arrive.
    auto length = json.find("content-length");
    if (length != json.end() && length->is_number_unsigned()) {
        fetch.total = length->get<std::size_t>();
    }
    const std::size_t limit = m_services.maxAttachmentBytes();
    if (fetch.total && *fetch.total > limit) {
        // Refused with the first body bytes, which stops the transfer.
        fetch.refusal = fmt::format("larger than the {} bytes allowed", limit);
        return true;
    }
    std::string reason;
    if (!openPart(fetch, reason)) {
        fetch.refusal = reason;
    }
    return true;
}

bool ZLChatAttachmentFetcher::responseBody(ZLTHTPRequest& request, THByteView bytes)
{
    auto found = m_running.find(&request);
    if (found == m_running.end()) {
        return false;
    }
    auto& fetch = found->second.second;
    m_peakHeld = std::max({ m_peakHeld, bytes.size(), request.peakStreamedHeldBytes() });
    const std::size_t limit = m_services.maxAttachmentBytes();
    // Compares with the room left instead of adding, so the sum cannot overflow. With a limit of
    // 1000 and 900 bytes written, 100 are left and a chunk of 200 is refused. The limit is read
    // again for each chunk, and min() keeps the room at 0 should it have dropped below what is
    // already written.
    if (fetch.refusal.empty() && bytes.size() > limit - std::min(limit, fetch.bytes)) {
        fetch.refusal = fmt::format("larger than the {} bytes allowed", limit);
    }
    int error = 0;
    if (fetch.refusal.empty() && !writeAll(fetch.fd, bytes, error)) {
        fetch.refusal = fmt::format("cannot write {}: {}", fetch.part.string(), std::strerror(error));
    }
    if (!fetch.refusal.empty()) {
        // stop() erases the map entry, so neither `found` nor `fetch` may be used after it. The
        // reason is passed by value and outlives the entry.
        stop(found, fetch.refusal);
        return false;
    }
    fetch.bytes += bytes.size();
    // With chunks of 100000 bytes the reports come at 300000 and 600000, the first counts at least
    // 262144 past the previous report.
    if (fetch.bytes - fetch.reported >= kProgressStepBytes) {
        fetch.reported = fetch.bytes;
        progress(fetch);
    }
    return true;
}

void ZLChatAttachmentFetcher::stop(Running::iterator running, std::string reason)
{
    // The request stays alive until its call into this fetcher returns.
    auto entry = std::move(running->second);
    m_running.erase(running);
    discardPart(entry.second);
    report(entry.second, std::nullopt, reason);
    startWaiting();
}

// A bad status is reported before a recorded refusal, and both before any file is touched. Each
// failing exit leaves no part file behind.
void ZLChatAttachmentFetcher::finish(Fetch& fetch, const ZLPacket& packet)
{
    const auto& json = packet.json();
    auto status = json.find("status");
    bool ok = !packet.timedOut() && status != json.end() && status->is_number_integer() && status->get<int>() == 200;
    if (!ok) {
        std::string reason = packet.timedOut()
            ? std::string("no answer from the sender")
            : fmt::format("the sender answered {}",
                status != json.end() && status->is_number_integer() ? std::to_string(status->get<std::int64_t>())
                                                                    : std::string("without a status"));
        discardPart(fetch);
        report(fetch, std::nullopt, reason);
        return;
    }
    if (!fetch.refusal.empty()) {
        discardPart(fetch);
        report(fetch, std::nullopt, fetch.refusal);
        return;
    }
    std::string reason;
    // A body answered in place (a request to this device) or an empty one
    // opened no part file yet.
    if (fetch.fd < 0 && !openPart(fetch, reason)) {
        report(fetch, std::nullopt, reason);
        return;
    }
    // Body bytes carried by the packet itself go after those already streamed.
    int error = 0;
    if (!packet.body().empty() && !writeAll(fetch.fd, packet.body(), error)) {
        discardPart(fetch);
        report(fetch, std::nullopt, fmt::format("cannot write: {}", std::strerror(error)));
        return;
    }
    fetch.bytes += packet.body().size();
    auto session = fetch.session.lock();
    // Without the session there is nobody to report to and no list of taken names, so the file is
    // dropped.
    if (!session) {
        discardPart(fetch);
        return;
    }
    auto file = keep(*session, fetch, reason);
    // Reports the bytes since the last step, so a saved file ends on its full count. An empty
    // file, or one whose last chunk was just reported, gets no further call.
    if (file && fetch.bytes != fetch.reported) {
        fetch.reported = fetch.bytes;
        progress(fetch);
    }
    report(fetch, file, reason);
}

bool ZLChatAttachmentFetcher::openPart(Fetch& fetch, std::string& reason)
{
    auto folder = m_services.attachmentFolder(fetch.chatIdentifier);
    if (!folder) {
        reason = "no attachment folder";
        return false;
    }
    // m_nextPart starts at 0 in each fetcher, so a file left from an earlier run may hold the
    // name; the next number is tried then. Other errors would only repeat and end the search.
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto part = *folder / fmt::format(".fetch-{}-{}.part", fetch.messageID, m_nextPart++);
        // A link there is not followed and nothing there is replaced.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fetch.fd = fd;
            fetch.part = part;
            return true;
        }
        if (errno != EEXIST) {
            reason = fmt::format("cannot write {}: {}", part.string(), std::strerror(errno));
            return false;
        }
    }
    reason = "no free part file name";
    return false;
}

void ZLChatAttachmentFetcher::discardPart(Fetch& fetch)
{
    // The descriptor doubles as the sign that a part file is ours to remove, so a call for a fetch
    // that has none, or a second call, does nothing.
    if (fetch.fd >= 0) {
        ::close(fetch.fd);
        fetch.fd = -1;
        ::unlink(fetch.part.c_str());
    }
}

std::optional<std::filesystem::path> ZLChatAttachmentFetcher::keep(
    ZLChatSession& session, Fetch& fetch, std::string& reason)
{
    // From here discardPart() would no longer act on this fetch, so every return below has to
    // unlink the part file itself.
    int fd = fetch.fd;
    fetch.fd = -1;
    // close() can be the first call to report a write that failed late, so the file counts as
    // whole only after it succeeds.
    if (::close(fd) != 0) {
        reason = fmt::format("cannot write {}: {}", fetch.part.string(), std::strerror(errno));
        ::unlink(fetch.part.c_str());
        return std::nullopt;
    }
    auto folder = fetch.part.parent_path();
    // link() never replaces a file: a name another writer took first makes
    // the next free one be tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Chosen anew on each try: a name lost to another writer now exists in the folder, so
        // localName() moves on to the next number.
        std::string name = localName(folder, fetch.link.name, session.attachments());
        auto path = folder / name;
        if (::link(fetch.part.c_str(), path.c_str()) == 0) {
            ::unlink(fetch.part.c_str());
            m_events.info(kMethod, "attachment of message {} saved as {} ({} bytes)", fetch.messageID, path.string(),
                fetch.bytes);
            return path;
        }
        if (errno != EEXIST) {
            reason = fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
            ::unlink(fetch.part.c_str());
            return std::nullopt;
        }
    }
    ::unlink(fetch.part.c_str());
    reason = "no free local name";
    return std::nullopt;
}

void ZLChatAttachmentFetcher::progress(const Fetch& fetch)
{
    auto session = fetch.session.lock();
    auto message = session ? session->messageWithID(fetch.messageID) : nullptr;
    if (message && m_progress) {
        m_progress(*session, *message, fetch.link.name, fetch.bytes, fetch.total);
    }
}

std::string ZLChatAttachmentFetcher::localName(
    const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& taken)
{
    std::string base = name;
    // A name with a leading dot would be hidden, so it is replaced as a whole, its extension
    // included.
    if (!ZLChatIdentifiers::isPlainFileName(base) || base.front() == '.') {
        base = kFallbackName;
    }
    // Splits at the last dot: "a.tar.gz" gives "a.tar" and ".gz", so a second copy is called
    // "a.tar-2.gz". The dot counts towards the extension's 16 bytes.
    auto dot = base.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    if (extension.size() > kMaxExtensionBytes) {
        extension.clear();
    }
    // A name that is too long loses its stem rather than being cut: 300 bytes ending in ".png"
    // become "attachment.png".
    if (stem.size() + extension.size() > kMaxLocalNameBytes) {
        stem = kFallbackName;
    }
    base = stem + extension;
    auto isFree = [&](const std::string& candidate) {
        std::error_code error;
        // symlink_status: a dangling link is not free either.
        return std::find(taken.begin(), taken.end(), candidate) == taken.end()
            && !std::filesystem::exists(std::filesystem::symlink_status(folder / candidate, error));
    };
    if (isFree(base)) {
        return base;
    }
    for (int n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}{}", stem, n, extension);
        if (isFree(candidate)) {
            return candidate;
        }
    }
}

void ZLChatAttachmentFetcher::report(
    const Fetch& fetch, const std::optional<std::filesystem::path>& file, const std::string& reason)
{
    // The log line is written even when the chat or message is gone and no callback can be made.
    if (!file) {
        m_events.warning(kMethod, "attachment {} of message {} from {} not fetched: {}", shown(fetch.link.name),
            fetch.messageID, fetch.device, reason);
    }
    auto session = fetch.session.lock();
    auto message = session ? session->messageWithID(fetch.messageID) : nullptr;
    if (!message) {
        return;
    }
    if (file && m_saved) {
        m_saved(*session, *message, fetch.link.name, *file);
    } else if (!file && m_failed) {
        m_failed(*session, *message, fetch.link.name, reason);
    }
}
