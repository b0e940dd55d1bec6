/*
 * Ties each processed open's digest to the line it made, using two maps that must change together:
 * digest to entry, and line address to digest. Entries go when their line is forgotten, when a
 * lookup finds the line gone or closed, or in an occasional sweep.
 */
#include "THOpenMemory.h"

#include "THLine.h"
#include "crypto/SHA256.h"

#include <algorithm>
#include <iterator>

std::string THOpenMemory::digestOf(THByteView openBody)
{
    THBytes digest = SHA256::hash(openBody);
    return std::string(digest.begin(), digest.end());
}

void THOpenMemory::remember(
    const std::string& digest, const std::shared_ptr<THLine>& line, std::shared_ptr<THPath> from, bool answer)
{
    if (!line) {
        return;
    }
    forget(*line);
    // The same digest may still be held for another line; emplace would then keep that old entry
    // and drop the new one.
    if (auto old = m_byDigest.find(digest); old != m_byDigest.end()) {
        erase(old);
    }
    if (m_byDigest.size() >= m_sweepAt) {
        sweep();
        // If 50 entries survive, the next sweep waits for 100; if 10 survive, for 64.
        m_sweepAt = std::max(kMinSweepSize, 2 * m_byDigest.size());
    }
    Entry entry;
    entry.line = line;
    entry.key = line.get();
    entry.from = std::move(from);
    entry.answer = answer;
    m_byDigest.emplace(digest, std::move(entry));
    m_digestByLine[line.get()] = digest;
}

void THOpenMemory::forget(const THLine& line)
{
    auto found = m_digestByLine.find(&line);
    if (found == m_digestByLine.end()) {
        return;
    }
    m_byDigest.erase(found->second);
    m_digestByLine.erase(found);
}

THOpenMemory::Entry* THOpenMemory::find(const std::string& digest)
{
    auto found = m_byDigest.find(digest);
    if (found == m_byDigest.end()) {
        return nullptr;
    }
    auto line = found->second.line.lock();
    if (!line || line->isClosed()) {
        erase(found);
        return nullptr;
    }
    return &found->second;
}

void THOpenMemory::erase(std::unordered_map<std::string, Entry>::iterator entry)
{
    // The line's address may by now map to another digest, and that mapping must stay.
    if (auto byLine = m_digestByLine.find(entry->second.key);
        byLine != m_digestByLine.end() && byLine->second == entry->first) {
        m_digestByLine.erase(byLine);
    }
    m_byDigest.erase(entry);
}

void THOpenMemory::sweep()
{
    for (auto it = m_byDigest.begin(); it != m_byDigest.end();) {
        // Erasing invalidates this iterator, so its successor is taken first.
        auto next = std::next(it);
        auto line = it->second.line.lock();
        if (!line || line->isClosed()) {
            erase(it);
        }
        it = next;
    }
}
