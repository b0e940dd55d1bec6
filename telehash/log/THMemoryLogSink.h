/*
 * Stores lines with their levels in order of arrival and searches them by substring. The list
 * grows until clear is called.
 */
#pragma once

#include "runtime/THLogSink.h"

#include <string>
#include <vector>

// Keeps every line it is given, for tests and the debug window.
class THMemoryLogSink : public THLogSink
{
public:
    struct Line
    {
        int level;
        std::string text;
    };

    // The text is copied, since the view need not outlive the call.
    void write(int level, std::string_view line) override { m_lines.push_back({level, std::string(line)}); }

    // This is the live list: a later write may reallocate it and invalidate iterators and element
    // references.
    const std::vector<Line>& lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

    // True when some line contains `fragment`.
    bool contains(std::string_view fragment) const
    {
        for (const auto& line : m_lines) {
            if (line.text.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::size_t count(std::string_view fragment) const
    {
        std::size_t n = 0;
        for (const auto& line : m_lines) {
            // Counts matching lines, not occurrences: a line holding the fragment twice adds one.
            if (line.text.find(fragment) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

private:
    std::vector<Line> m_lines;
};
