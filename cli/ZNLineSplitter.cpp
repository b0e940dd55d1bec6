/*
 * Gathers stream chunks in m_buffer until a newline completes a line. feed and finish share that
 * buffer and the m_discarding flag, so chunks must arrive in stream order.
 */
#include "ZNLineSplitter.h"

#include <cstring>

ZNLineSplitter::ZNLineSplitter(LineHandler onLine, ErrorHandler onError)
    : m_onLine(std::move(onLine))
    , m_onError(std::move(onError))
{
}

void ZNLineSplitter::finish()
{
    if (!m_buffer.empty() && !m_discarding) {
        std::string last;
        last.swap(m_buffer);
        if (last.back() == '\r') {
            last.pop_back();
        }
        m_onLine(last);
    }
    m_buffer.clear();
    m_discarding = false;
}

void ZNLineSplitter::feed(const char* data, std::size_t length)
{
    std::size_t start = 0;
    while (start < length) {
        const void* found = std::memchr(data + start, '\n', length - start);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : length;
        if (!m_discarding) {
            m_buffer.append(data + start, end - start);
            // No "\n" is counted but a trailing "\r" is; exactly kMaxLineBytes still passes.
            if (m_buffer.size() > kMaxLineBytes) {
                m_buffer.clear();
                m_discarding = true;
                if (m_onError) {
                    m_onError("command line longer than " + std::to_string(kMaxLineBytes) + " bytes, ignored");
                }
            }
        }
        if (!found) {
            break;
        }
        if (!m_discarding) {
            std::string line;
            // Swapping empties m_buffer before the handler runs.
            line.swap(m_buffer);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            m_onLine(line);
        }
        m_discarding = false;
        // For "ab\ncd", end is 2 and start becomes 3, so "cd" waits in m_buffer.
        start = end + 1;
    }
}
