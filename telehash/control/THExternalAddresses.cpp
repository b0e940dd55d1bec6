/*
 * Records which address each reporter sees us at and works out which addresses to believe. report
 * keeps one entry per pair of reporter and address, which lets believed count entries as distinct
 * peers. believed skips lapsed entries by itself, but nextExpiry looks at every stored one, so
 * expire should run before it. The caller supplies the time, and all calls must use the same
 * monotonic clock.
 */
#include "THExternalAddresses.h"

#include <algorithm>
#include <map>

void THExternalAddresses::report(
    const std::string& reporter, bool fromSeed, const nlohmann::json& address, std::int64_t nowMillis)
{
    // Lapsed reports go first so that they do not use up the limits below.
    expire(nowMillis);
    for (auto& report : m_reports) {
        // A repeat renews its entry; a second entry would let one peer reach kPeersToConfirm
        // alone.
        if (report.reporter == reporter && report.address == address) {
            report.fromSeed = fromSeed;
            report.atMillis = nowMillis;
            return;
        }
    }
    // A reporter's newest addresses stand; its oldest makes room.
    auto oldestOf = [this](auto keep) {
        // Gives end() when nothing matches, which erase must not be given. Both uses below are
        // sure of a match: the first has just counted some, the second falls back to any report.
        auto oldest = m_reports.end();
        for (auto it = m_reports.begin(); it != m_reports.end(); ++it) {
            if (keep(*it) && (oldest == m_reports.end() || it->atMillis < oldest->atMillis)) {
                oldest = it;
            }
        }
        return oldest;
    };
    auto sameReporter = [&reporter](const Report& report) { return report.reporter == reporter; };
    if (static_cast<std::size_t>(std::count_if(m_reports.begin(), m_reports.end(), sameReporter)) >= kMaxPerReporter) {
        m_reports.erase(oldestOf(sameReporter));
    }
    if (m_reports.size() >= kMaxReports) {
        // Full: a seed's report outweighs any other, so another goes first.
        auto victim = oldestOf([](const Report& report) { return !report.fromSeed; });
        if (victim == m_reports.end()) {
            victim = oldestOf([](const Report&) { return true; });
        }
        m_reports.erase(victim);
    }
    m_reports.push_back({ reporter, fromSeed, address, nowMillis });
}

void THExternalAddresses::expire(std::int64_t nowMillis)
{
    std::erase_if(m_reports, [this, nowMillis](const Report& report) { return !live(report, nowMillis); });
}

std::vector<nlohmann::json> THExternalAddresses::believed(std::int64_t nowMillis) const
{
    struct Standing
    {
        bool seed = false;
        std::size_t peers = 0;
        std::int64_t latest = 0;
    };
    // Ordered by the address's text so that ties come out the same each time.
    std::map<std::string, std::pair<nlohmann::json, Standing>> byAddress;
    for (const auto& report : m_reports) {
        if (!live(report, nowMillis)) {
            continue;
        }
        auto& [address, standing] = byAddress[report.address.dump()];
        address = report.address;
        standing.seed = standing.seed || report.fromSeed;
        ++standing.peers;
        standing.latest = std::max(standing.latest, report.atMillis);
    }
    std::vector<std::pair<nlohmann::json, Standing>> candidates;
    for (auto& [text, entry] : byAddress) {
        // One seed is enough; without a seed it takes two peers.
        if (entry.second.seed || entry.second.peers >= kPeersToConfirm) {
            candidates.push_back(std::move(entry));
        }
    }
    // An address reported by one seed ranks before one reported by five ordinary peers. Entries
    // equal in all three respects keep the text order of the map.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        if (a.second.seed != b.second.seed) {
            return a.second.seed;
        }
        if (a.second.peers != b.second.peers) {
            return a.second.peers > b.second.peers;
        }
        return a.second.latest > b.second.latest;
    });
    std::vector<nlohmann::json> result;
    for (auto& candidate : candidates) {
        if (result.size() >= kMaxBelieved) {
            break;
        }
        result.push_back(std::move(candidate.first));
    }
    return result;
}

std::optional<std::int64_t> THExternalAddresses::nextExpiry() const
{
    std::optional<std::int64_t> next;
    for (const auto& report : m_reports) {
        // Agrees with live(): a report made at 1000 lapses at 601000, when its age is no longer
        // below kLifeMillis.
        std::int64_t at = report.atMillis + kLifeMillis;
        if (!next || at < *next) {
            next = at;
        }
    }
    return next;
}
