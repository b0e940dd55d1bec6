#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The addresses at which other nodes say they see us (the "path" of their
// answers to our path offers), and which of them we believe.
//
// Any peer can name any address there. So each peer's reports count for at
// most kMaxPerReporter addresses (its newest), a report lapses unless it is
// repeated within kLifeMillis, and an address is believed (advertised to
// others as one of ours) only while a seed, or kPeersToConfirm distinct
// peers, report it. At most kMaxBelieved addresses are believed at once.
class THExternalAddresses
{
public:
    static constexpr std::size_t kMaxPerReporter = 2;
    static constexpr std::size_t kMaxReports = 128;
    static constexpr std::size_t kPeersToConfirm = 2;
    static constexpr std::size_t kMaxBelieved = 4;
    static constexpr std::int64_t kLifeMillis = 10 * 60 * 1000;

    // `reporter` (a hashname; `fromSeed` when it is a seed of ours) sees us
    // at `address` (path JSON) at monotonic `nowMillis`.
    void report(const std::string& reporter, bool fromSeed, const nlohmann::json& address, std::int64_t nowMillis);
    // Drops the reports older than kLifeMillis.
    void expire(std::int64_t nowMillis);
    // The believed addresses: seed-reported first, then by how many peers
    // report them, then the most recently reported.
    std::vector<nlohmann::json> believed(std::int64_t nowMillis) const;
    // When the oldest report lapses, if there is one.
    std::optional<std::int64_t> nextExpiry() const;
    std::size_t reportCount() const { return m_reports.size(); }

private:
    struct Report
    {
        std::string reporter;
        bool fromSeed = false;
        nlohmann::json address;
        std::int64_t atMillis = 0;
    };

    bool live(const Report& report, std::int64_t nowMillis) const { return nowMillis - report.atMillis < kLifeMillis; }

    std::vector<Report> m_reports;
};
