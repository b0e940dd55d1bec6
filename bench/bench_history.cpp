// Cost of encrypting the chat history: the insert rate with one transaction
// per message (as the application logs them) and the full-text query time
// over a history of 100,000 messages, for a SQLCipher database keyed with a
// passphrase next to the same database unkeyed, in the same run and with the
// same SQLCipher library.
//
//   bench_history [--messages N] [--timed-inserts M] [--dir DIR]
//
// The first M messages are inserted one transaction each and timed; the rest
// are added in large transactions (untimed) to reach N for the queries.
// Goals: keyed/unkeyed under 1.5x; every query under 20 ms.

#include "storage/ZLDatabase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The six placeholders are bound by position in insert(), so the column order here and the bind
// numbers there must change together.
constexpr std::string_view insertSql = "INSERT INTO chat_history (chatIdentifier, participants, deviceHashname, "
                                       "timestamp, messageText, messageHTML) VALUES (?, ?, ?, ?, ?, ?)";
// FTS3 indexes every column, so each message's words are indexed twice, once from the text and
// once from the HTML.
constexpr std::string_view createSql
    = "CREATE VIRTUAL TABLE if not exists chat_history USING FTS3 (chatIdentifier, participants, deviceHashname, "
      "timestamp, messageText, messageHTML);";
// Matching on the table name searches all columns. The limit keeps the newest 100 rows, so a
// reported row count never exceeds 100.
constexpr std::string_view querySql
    = "SELECT * FROM chat_history WHERE chat_history MATCH ? ORDER BY rowid DESC LIMIT 100";

// Covers single words, two words that must both occur, an exact phrase and a prefix, which matches
// both telescope and telegram.
const std::vector<std::string> queries = { "observatory", "meeting tomorrow", "\"see you\"", "tele*", "zeppelin" };

// Messages of 4 to 30 words from a Zipf-like vocabulary, so common words hit
// thousands of rows and rare ones a handful.
class MessageMaker
{
public:
    // The fixed seed gives every new maker the same sequence of texts, so the keyed and unkeyed
    // databases hold the same messages. Position in m_words sets how often a word is drawn, so the
    // order of the additions matters.
    MessageMaker()
        : m_engine(42)
    {
        const char* common[] = { "the", "a", "to", "see", "you", "meeting", "tomorrow", "ok", "yes", "no", "lunch",
            "call", "later", "today", "thanks", "good", "morning", "night", "what", "when" };
        for (auto word : common) {
            m_words.emplace_back(word);
        }
        for (int i = 0; i < 5000; ++i) {
            m_words.push_back(fmt::format("w{}", i));
        }
        m_words.emplace_back("observatory");
        m_words.emplace_back("telescope");
        m_words.emplace_back("telegram");
        m_words.emplace_back("zeppelin");
    }

    std::string text()
    {
        std::uniform_int_distribution<int> length(4, 30);
        // Rank r drawn with probability ~ 1/r.
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::string result;
        int words = length(m_engine);
        for (int i = 0; i < words; ++i) {
            double u = unit(m_engine);
            // With 5024 words, u = 0 gives 1 - 1 = 0, the word "the", and u = 0.5 gives 70 - 1 =
            // 69, the word "w49". The power is at least 1, so the subtraction cannot wrap.
            std::size_t rank = static_cast<std::size_t>(std::pow(static_cast<double>(m_words.size()), u)) - 1;
            if (!result.empty()) {
                result += ' ';
            }
            result += m_words[std::min(rank, m_words.size() - 1)];
        }
        return result;
    }

private:
    std::mt19937_64 m_engine;
    std::vector<std::string> m_words;
};

// queryMillis and queryRows run parallel to queries: main() reads all three with the same index.
struct Result
{
    double insertsPerSecond = 0;
    std::vector<double> queryMillis;
    std::vector<std::size_t> queryRows;
    std::uintmax_t bytes = 0;
};

// Commits by itself unless the caller has begun a transaction; run() uses it both ways. The
// statement is prepared anew each time, which counts towards the timed rate.
bool insert(ZLDatabase& db, int i, const std::string& text)
{
    std::string chat = "0a1b2c3d";
    // One message in 50 goes to a single chat and the others spread over 97 more: i = 100 gives
    // 0a1b2c3d, i = 98 gives ffff1001.
    if (i % 50 != 0) {
        chat = "ffff";
        chat += std::to_string(1000 + i % 97);
    }
    auto statement = db.prepare(insertSql);
    return statement.bind(1, chat)
        .bind(2, "alice,bob")
        .bind(3, "6e5ad3a3b76da386e742a6a460d20e5956cd2797afb9a799346f71c62fff3592")
        .bind(4, std::int64_t { 1765700000 } + i)
        .bind(5, text)
        .bind(6, "<p>" + text + "</p>")
        .run();
}

// Fills and queries one database, unkeyed when passphrase is null. Returns nothing if a checked
// step fails.
std::optional<Result> run(const fs::path& path, const char* passphrase, int messages, int timedInserts)
{
    // A file left from an earlier run would keep its rows, since the table is created only if it
    // does not exist.
    fs::remove(path);
    std::string error;
    auto db = ZLDatabase::open(path, error);
    if (!db) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), error.c_str());
        return std::nullopt;
    }
    // SQLCipher needs the key before anything reads or writes the database, so this comes ahead of
    // creating the table.
    if (passphrase && !db->key(passphrase)) {
        std::fprintf(stderr, "key failed\n");
        return std::nullopt;
    }
    if (!db->exec(createSql)) {
        std::fprintf(stderr, "create: %s\n", db->lastErrorMessage().c_str());
        return std::nullopt;
    }
    MessageMaker maker;
    Result result;
    auto began = Clock::now();
    // No transaction is open here, so each insert pays for its own commit. Making the text is
    // timed as well, equally for both databases.
    for (int i = 0; i < timedInserts; ++i) {
        if (!insert(*db, i, maker.text())) {
            std::fprintf(stderr, "insert: %s\n", db->lastErrorMessage().c_str());
            return std::nullopt;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    result.insertsPerSecond = timedInserts / seconds;

    // The inner loop advances i, so the outer one has no step. With the defaults, batches end at
    // 7000, 12000 and so on to 97000, and the last adds 3000.
    for (int i = timedInserts; i < messages;) {
        db->exec("BEGIN;");
        for (int end = std::min(messages, i + 5000); i < end; ++i) {
            insert(*db, i, maker.text());
        }
        if (!db->exec("COMMIT;")) {
            std::fprintf(stderr, "commit: %s\n", db->lastErrorMessage().c_str());
            return std::nullopt;
        }
    }
    // Reopen so the queries start from the file, not from a warm cache of
    // the inserts.
    db.reset();
    db = ZLDatabase::open(path, error);
    // The key belongs to the connection, so the reopened database must be given it again.
    if (!db || (passphrase && !db->key(passphrase))) {
        return std::nullopt;
    }
    for (const auto& query : queries) {
        std::vector<double> times;
        std::size_t rows = 0;
        for (int repeat = 0; repeat < 11; ++repeat) {
            auto start = Clock::now();
            auto statement = db->prepare(querySql);
            statement.bind(1, query);
            // Reset on each repeat, so the count is that of one pass and not the sum of eleven.
            rows = 0;
            while (statement.step()) {
                ++rows;
            }
            // The step loop may have stopped on an error rather than at the last row, so this is
            // checked before the time is kept.
            if (statement.failed()) {
                std::fprintf(stderr, "query %s: %s\n", query.c_str(), db->lastErrorMessage().c_str());
                return std::nullopt;
            }
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        // Eleven sorted times have their middle at index 5, so a slow first run does not shift the
        // result.
        result.queryMillis.push_back(times[times.size() / 2]);
        result.queryRows.push_back(rows);
    }
    // The first run is the cold one after reopening; the median is kept.
    db.reset();
    result.bytes = fs::file_size(path);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int messages = 100000;
    int timedInserts = 2000;
    fs::path dir = fs::temp_directory_path();
    // Options are read in pairs: an unknown name is skipped with its value, and a last argument
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages")) {
            messages = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--timed-inserts")) {
            timedInserts = std::atoi(argv[i + 1]);
        } else if (!std::strcmp(argv[i], "--dir")) {
            dir = argv[i + 1];
        }
    }
    // Keeps the timed part within the total. When the two are equal, the batch loop in run() has
    // nothing to add.
    timedInserts = std::min(timedInserts, messages);
    std::printf("chat history: %d messages, %d inserted one transaction each, folder %s\n", messages, timedInserts,
        dir.c_str());

    const char* passphrase = "abcdefghijklmnopqrstuvwxyabcdefghijklmnopqrstuvwxyabcdefghijklmn";
    auto plain = run(dir / "bench-history-plain.db", nullptr, messages, timedInserts);
    auto keyed = run(dir / "bench-history-keyed.db", passphrase, messages, timedInserts);
    fs::remove(dir / "bench-history-plain.db");
    fs::remove(dir / "bench-history-keyed.db");
    // Checked only after both files are removed, so a failed run does not leave its database
    // behind.
    if (!plain || !keyed) {
        return 1;
    }
    std::printf("%-28s %12s %12s %8s\n", "", "unkeyed", "keyed", "ratio");
    std::printf("%-28s %12.0f %12.0f %7.2fx\n", "inserts per second", plain->insertsPerSecond, keyed->insertsPerSecond,
        plain->insertsPerSecond / keyed->insertsPerSecond);
    // Rates are divided unkeyed by keyed, so above 1 means keyed is slower: 3000 against 2500 per
    // second gives 1.2.
    bool ok = plain->insertsPerSecond / keyed->insertsPerSecond < 1.5;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::string label = fmt::format("query {} ({} rows) ms", queries[i], keyed->queryRows[i]);
        // These are times, not rates, so keyed goes on top. The small floor prevents a division by
        // zero.
        double ratio = keyed->queryMillis[i] / std::max(plain->queryMillis[i], 1e-6);
        std::printf("%-28s %12.3f %12.3f %7.2fx\n", label.c_str(), plain->queryMillis[i], keyed->queryMillis[i], ratio);
        // The query goal applies to the keyed time itself; the ratio is only printed.
        ok = ok && keyed->queryMillis[i] < 20.0;
    }
    std::printf("%-28s %12ju %12ju\n", "file bytes", plain->bytes, keyed->bytes);
    std::printf("goals (keyed insert cost < 1.5x, every keyed query < 20 ms): %s\n", ok ? "met" : "NOT met");
    // Missed goals still exit with 0; only a run that failed exits with 1.
    return 0;
}
