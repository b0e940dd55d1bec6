#pragma once

#include "control/THEventWindow.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

class THLine;
class THPath;

// The opens this node has processed, by a digest of their bytes, for as long
// as the line each one made lives. A byte-identical repeat (most often: our
// answer was lost) is recognised without any key work: it is answered with
// the open we sent then, only to the address the processed one came from,
// or dropped.
//
// One entry per live line: a newer open of a line replaces its entry and a
// closed line's entry goes, so the memory is bounded by the lines held.
class THOpenMemory
{
public:
    // Answers from memory per line and window: a repeat costs us a datagram
    // to the line's own peer, so a few suffice.
    static constexpr std::size_t kAnswersPerWindow = 4;
    static constexpr std::int64_t kAnswerWindowMillis = 10000;

    // The digest of an open's body (a SHA-256).
    static std::string digestOf(THByteView openBody);

    // Notes that the open with `digest`, from `from` (nullptr: it came
    // through a relay), made or re-keyed `line`. With `answer` false a repeat
    // is dropped rather than answered (the open was an answer to ours:
    // answering it again would start an exchange of repeats).
    void remember(
        const std::string& digest, const std::shared_ptr<THLine>& line, std::shared_ptr<THPath> from, bool answer);
    // Forgets the line's entry (it closed).
    void forget(const THLine& line);

    struct Entry
    {
        std::weak_ptr<THLine> line;
        // The line's address, only as a key (the line may be gone).
        const THLine* key = nullptr;
        std::shared_ptr<THPath> from;
        bool answer = false;
        THEventWindow answers { kAnswersPerWindow, kAnswerWindowMillis };
    };
    // The entry of a processed open with this digest whose line still
    // lives; an entry whose line has gone is forgotten on the way.
    Entry* find(const std::string& digest);

    std::size_t size() const { return m_byDigest.size(); }

private:
    void erase(std::unordered_map<std::string, Entry>::iterator entry);
    // Drops the entries of lines that went away without closing; runs when
    // the table has doubled since the last time, so its cost is spread over
    // the entries that made it necessary.
    void sweep();

    static constexpr std::size_t kMinSweepSize = 64;

    std::size_t m_sweepAt = kMinSweepSize;
    std::unordered_map<std::string, Entry> m_byDigest;
    std::unordered_map<const THLine*, std::string> m_digestByLine;
};
