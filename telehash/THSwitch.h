#pragma once

#include "THPacket.h"
#include "THPendingJob.h"
#include "THSwitchDelegate.h"
#include "control/THExternalPaths.h"
#include "control/THOpenBudget.h"
#include "control/THOpenMemory.h"
#include "relay/THConnectBudget.h"
#include "relay/THRelayForwarding.h"
#include "runtime/THScheduler.h"
#include "transport/THTransportDelegate.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

class THChannel;
class THIdentity;
class THLine;
class THNodeContext;
class THPath;
class THTransport;

// The hub of a node's telehash layer: it holds the local identity and the
// transports, receives every datagram, runs the switch side of the open
// handshake, keeps the table of set-up lines, opens lines on demand, holds
// channel openings back until a line is finished, and reports status, new
// lines and new inbound channels to its delegate.
//
// One per node, owned by the node's context (THNodeContext::defaultSwitch).
// Every method runs on the loop's thread, like every callback it makes; code
// on another thread hands its work to the loop (THScheduler::post) first.
class THSwitch : public THTransportDelegate
{
public:
    using LineCompletion = std::function<void(const std::shared_ptr<THIdentity>& identity)>;

    // A line open must be finished within this long...
    static constexpr std::int64_t kLineOpenTimeoutMillis = 2000;
    // ...and a link must exist this long after an open was sent.
    static constexpr std::int64_t kLinkCheckMillis = 3000;
    // The responder starts the link this long after finishing, unless the
    // peer has started one.
    static constexpr std::int64_t kResponderLinkDelayMillis = 2000;
    // Path negotiation after an open was processed, then once more.
    static constexpr std::int64_t kFirstPathNegotiationMillis = 500;
    static constexpr std::int64_t kSecondPathNegotiationMillis = 2000;
    // Callers that may wait on one line open; more get an immediate failure.
    static constexpr std::size_t kMaxWaitersPerOpen = 256;
    // Channels that may wait for one identity's line.
    static constexpr std::size_t kMaxWaitingChannels = 256;
    static constexpr std::size_t kMaxPotentialBridges = 5;

    explicit THSwitch(THNodeContext& context);
    ~THSwitch() override;

    THSwitch(const THSwitch&) = delete;
    THSwitch& operator=(const THSwitch&) = delete;

    THNodeContext& context() const { return m_context; }

    // The local identity (also the context's localIdentity). Set before start.
    const std::shared_ptr<THIdentity>& identity() const;
    void setIdentity(std::shared_ptr<THIdentity> identity);

    const std::shared_ptr<THSwitchDelegate>& delegate() const { return m_delegate; }
    void setDelegate(std::shared_ptr<THSwitchDelegate> delegate) { m_delegate = std::move(delegate); }

    THSwitchStatus status() const { return m_status; }
    // Stores the status and tells the delegate, when it changed.
    void updateStatus(THSwitchStatus status);

    // Lines that are set up, by inLineId (every line packet looks one up,
    // by a string_view of hex on the stack: no allocation per packet).
    struct LineIdHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view> {}(id); }
    };
    using LineTable = std::unordered_map<std::string, std::shared_ptr<THLine>, LineIdHash, std::equal_to<>>;
    const LineTable& openLines() const { return m_openLines; }
    const std::list<std::shared_ptr<THPendingJob>>& pendingJobs() const { return m_pendingJobs; }
    const std::map<std::string, std::shared_ptr<THTransport>>& transports() const { return m_transports; }
    THTransport* transport(const std::string& typeName) const;
    // Bridge values of the latest link packets that carried one (inspection).
    const std::deque<nlohmann::json>& potentialBridges() const { return m_potentialBridges; }
    void addPotentialBridge(const nlohmann::json& bridge);

    // Registers a transport under its type name (replacing one of that name)
    // and becomes its delegate.
    void addTransport(std::shared_ptr<THTransport> transport);
    // Starts every transport, then status 1.
    void start();

    // THTransportDelegate
    void transportHandlePacket(THTransport& transport, THPacket packet) override;
    void transportHandleLinePacket(
        THTransport& transport, THMutableByteView body, const std::shared_ptr<THPath>& returnPath) override;
    void transportDidChangeActive(THTransport& transport) override;

    // Demultiplexes one datagram: opens to processOpen, line packets to their
    // line.
    void handlePacket(THPacket packet);

    // Makes sure a line to `identity` exists or is being made. The completion
    // runs exactly once: with the identity when the line is ready, with
    // nullptr when the attempt failed (after 2 s at most).
    void openLine(const std::shared_ptr<THIdentity>& identity, LineCompletion completion = {});
    // Whether a line attempt to `identity` is under way.
    bool isOpeningLine(THIdentity& identity) const;
    // A "connect" introduced `identity` (its key and a way back are known)
    // while our own attempt waits for its open: sends ours at once for that
    // attempt. Without an attempt, the same as openLine().
    void answerIntroduction(const std::shared_ptr<THIdentity>& identity);
    // Binds a new outbound channel to its identity's line, now when that line
    // is finished, else once it is. If the line attempt fails the channel
    // ends errored and its delegate hears why.
    void openChannel(std::shared_ptr<THChannel> channel, std::optional<THPacket> firstPacket);
    // The binding step: line, channel id (unless set), entry in the peer's
    // channels, open state, first packet sent.
    // Takes the channel by value: its delegate hears of the open state and
    // may drop whatever held the caller's reference.
    void channelLineFirstPacket(
        std::shared_ptr<THChannel> channel, const std::shared_ptr<THLine>& line, std::optional<THPacket> firstPacket);
    // Forgets a line: cached open, openLines entry, the peer's current line.
    void closeLine(const std::shared_ptr<THLine>& line);
    // The set-up line to that hashname, if any.
    std::shared_ptr<THLine> lineToHashname(const std::string& hashname) const;

    // Builds the open for a line with the best cipher set both sides have.
    std::optional<THPacket> generateOpen(THLine& line);
    // Handles a received open packet: a repeat of one already processed is
    // answered from memory, others are processed within the open budget.
    void processOpen(const THPacket& packet);

    // The opens processed per source address and in total (tests and
    // seeds set their own).
    THOpenBudget& openBudget() { return m_openBudget; }
    void setOpenLimits(const THOpenLimits& limits) { m_openBudget.setLimits(limits); }
    const THOpenMemory& openMemory() const { return m_openMemory; }
    struct OpenCounts
    {
        // Opens handed to a cipher set (each costs its key work).
        std::uint64_t processed = 0;
        // Byte-identical repeats answered from memory, and dropped.
        std::uint64_t repeatsAnswered = 0;
        std::uint64_t repeatsDropped = 0;
    };
    const OpenCounts& openCounts() const { return m_openCounts; }
    // How often a summary of opens turned away is logged, at most.
    static constexpr std::int64_t kOpenSummaryMillis = 10000;

    // Tells the delegate of a new inbound channel.
    void notifyChannelReady(const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket);

    // Starts a one-shot timer that the switch cancels when it goes away.
    THTimerId armTimer(std::int64_t delayMillis, std::function<void()> task);
    std::size_t pendingTimerCount() const { return m_timers.size(); }

    // Relays: whether the identity's relay can send, sending an outer packet
    // through it, asking every seed line for an introduction, and the
    // "peer"/"connect" requests that arrive on lines.
    bool relayHasPeerChannel(const THIdentity& identity) const;
    bool sendThroughRelay(THIdentity& identity, const THPacket& packet);
    void attachThroughSeeds(const std::shared_ptr<THIdentity>& identity);
    void handleRelayRequest(THLine& line, const THPacket& packet, std::uint64_t channelId);
    // What this node forwards for others as an introducer, and its limits.
    THRelayForwarding& relayForwarding() { return m_relayForwarding; }
    // Introductions accepted per introducer and in total (each costs an
    // open, and so a signature).
    THConnectBudget& connectBudget() { return m_connectBudget; }
    // The addresses peers see us at, and which of them are our paths.
    THExternalPaths& externalPaths() { return m_externalPaths; }
    // Whether a line attempt to that hashname is under way.
    bool hasPendingLine(const std::string& hashname) const { return findIdentityJob(hashname) != nullptr; }

    // One buffer for building datagrams, shared by every line: a line takes
    // it while it builds and sends one, and gives it back with its capacity
    // for the next (an empty one stands in if it is out already).
    THBytes takeDatagramBuffer() { return std::move(m_datagramBuffer); }
    void giveBackDatagramBuffer(THBytes buffer) { m_datagramBuffer = std::move(buffer); }

    // Stops everything before the node goes away: timers, lines, jobs,
    // transports. The context calls this before tearing down identities.
    void tearDown();

private:
    bool isReachable(const THIdentity& identity) const;
    std::shared_ptr<THPendingJob> findIdentityJob(const std::string& hashname) const;
    std::shared_ptr<THPendingJob> takeIdentityJob(const std::string& hashname);
    std::vector<std::shared_ptr<THPendingJob>> takeChannelJobs(const std::string& hashname);
    std::size_t countChannelJobs(const std::string& hashname) const;
    bool removeJob(const std::shared_ptr<THPendingJob>& job);
    void enterOpenLine(const std::shared_ptr<THLine>& line);
    void lineOpenCheck(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity);
    void linkCheck(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity,
        const std::weak_ptr<THLine>& attemptLine);
    void schedulePathNegotiation(const std::shared_ptr<THLine>& line);
    // Sends our open on the identity's line (made if needed) for `job`, and
    // checks the link afterwards.
    void sendOpenFor(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity);
    // Empty datagrams to the IPv4 paths among `paths` (NAT wake-up).
    void wakePaths(const std::vector<std::shared_ptr<THPath>>& paths);
    void failChannel(std::shared_ptr<THChannel> channel, const std::string& why);
    // A line packet's body (line id first) to its line, decrypted in place.
    void handleLinePacket(THMutableByteView body, const std::shared_ptr<THPath>& returnPath);
    // True when the open was a repeat, handled from memory.
    bool handleRepeatedOpen(const THPacket& packet, const std::string& digest);
    bool admitOpen(const THPacket& packet);
    // `due`: the period since the last summary is over.
    void logOpenSummary(bool due);

    THNodeContext& m_context;
    THSwitchStatus m_status = THSwitchStatus::Offline;
    LineTable m_openLines;
    std::list<std::shared_ptr<THPendingJob>> m_pendingJobs;
    std::shared_ptr<THSwitchDelegate> m_delegate;
    std::map<std::string, std::shared_ptr<THTransport>> m_transports;
    std::deque<nlohmann::json> m_potentialBridges;
    std::set<THTimerId> m_timers;
    THRelayForwarding m_relayForwarding;
    THConnectBudget m_connectBudget;
    THExternalPaths m_externalPaths { *this };
    THOpenBudget m_openBudget;
    THOpenMemory m_openMemory;
    OpenCounts m_openCounts;
    // Turned-away opens already reported, and when the next report may go.
    std::uint64_t m_openDropsReported = 0;
    std::int64_t m_nextOpenSummaryMillis = 0;
    bool m_openSummaryArmed = false;
    bool m_tornDown = false;
    THBytes m_datagramBuffer;
};
