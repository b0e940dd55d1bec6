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

// Writes all of `bytes` to a file that must not exist yet (a link there is
// not followed). False with errno set when it cannot.
bool writeNew(const std::filesystem::path& path, const THBytes& bytes, int& error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return false;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        error = errno;
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

} // namespace

ZLChatAttachmentFetcher::ZLChatAttachmentFetcher(ZLChatSessionServices& services, Saved saved, Failed failed)
    : m_services(services)
    , m_saved(std::move(saved))
    , m_failed(std::move(failed))
    , m_events(services.app().notificationCenter(), "ZLChatAttachmentFetcher", this)
    , m_anchor(this, [](ZLTHTPRequestDelegate*) {})
{
}

ZLChatAttachmentFetcher::~ZLChatAttachmentFetcher()
{
    m_anchor.reset();
    m_running.clear();
    m_waiting.clear();
}

void ZLChatAttachmentFetcher::messageArrived(ZLChatSession& session, const ZLChatMessage& message)
{
    if (!message.participant || message.participant->isMe()) {
        return;
    }
    const std::string& device = message.participant->deviceHashname;
    auto links = ZLChatAttachmentLinks::find(
        message.htmlText(), device, session.chatIdentifier(), session.fullChatIdentifier());
    for (auto& link : links) {
        auto uri = ZLTHURI::parseString(link.url);
        if (!uri) {
            continue;
        }
        Fetch fetch { session.weak_from_this(), message.messageID, device, session.chatIdentifier(), std::move(link),
            uri->path() };
        if (m_waiting.size() >= kMaxWaiting) {
            report(fetch, std::nullopt, "too many attachments waiting");
            continue;
        }
        m_events.debug(
            kMethod, "fetching attachment {} of message {} from {}", shown(fetch.link.name), fetch.messageID, device);
        m_waiting.push_back(std::move(fetch));
    }
    startWaiting();
}

void ZLChatAttachmentFetcher::startWaiting()
{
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
    ZLTHTPRequest* key = request.get();
    std::string path = fetch.path;
    m_running.emplace(key, std::make_pair(request, std::move(fetch)));
    // May answer at once (a request to ourselves): the entry is in place.
    request->requestWithPath(path);
}

void ZLChatAttachmentFetcher::requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet)
{
    auto found = m_running.find(&request);
    if (found == m_running.end()) {
        return;
    }
    // The request stays alive until this call returns.
    auto entry = std::move(found->second);
    m_running.erase(found);
    finish(entry.second, packet);
    startWaiting();
}

void ZLChatAttachmentFetcher::finish(const Fetch& fetch, const ZLPacket& packet)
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
        report(fetch, std::nullopt, reason);
        return;
    }
    auto session = fetch.session.lock();
    if (!session) {
        return;
    }
    std::string reason;
    auto file = write(*session, fetch, packet.body(), reason);
    report(fetch, file, reason);
}

std::string ZLChatAttachmentFetcher::localName(
    const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& taken)
{
    std::string base = name;
    if (!ZLChatIdentifiers::isPlainFileName(base) || base.front() == '.') {
        base = kFallbackName;
    }
    auto dot = base.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
    std::string extension = dot == std::string::npos || dot == 0 ? "" : base.substr(dot);
    if (extension.size() > kMaxExtensionBytes) {
        extension.clear();
    }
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

std::optional<std::filesystem::path> ZLChatAttachmentFetcher::write(
    ZLChatSession& session, const Fetch& fetch, const THBytes& body, std::string& reason)
{
    auto folder = m_services.attachmentFolder(fetch.chatIdentifier);
    if (!folder) {
        reason = "no attachment folder";
        return std::nullopt;
    }
    // Another writer may take the free name first: then the next free one
    // is tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = localName(*folder, fetch.link.name, session.attachments());
        auto path = *folder / name;
        int error = 0;
        if (writeNew(path, body, error)) {
            m_events.info(kMethod, "attachment of message {} saved as {} ({} bytes)", fetch.messageID, path.string(),
                body.size());
            return path;
        }
        if (error != EEXIST) {
            reason = fmt::format("cannot write {}: {}", path.string(), std::strerror(error));
            return std::nullopt;
        }
    }
    reason = "no free local name";
    return std::nullopt;
}

void ZLChatAttachmentFetcher::report(
    const Fetch& fetch, const std::optional<std::filesystem::path>& file, const std::string& reason)
{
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
