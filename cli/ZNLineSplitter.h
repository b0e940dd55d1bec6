#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Cuts a byte stream into command lines: "\n" ends a line, a "\r" before it
// is dropped. A line longer than kMaxLineBytes is refused whole (one error,
// the rest of it skipped up to its line break) instead of growing the buffer
// without bound.
class ZNLineSplitter
{
public:
    static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

    using LineHandler = std::function<void(const std::string& line)>;
    using ErrorHandler = std::function<void(const std::string& message)>;

    ZNLineSplitter(LineHandler onLine, ErrorHandler onError);

    // Hands on every line that `data` completes.
    void feed(const char* data, std::size_t length);
    // The end of the stream: a last line without its line break still counts.
    void finish();

private:
    LineHandler m_onLine;
    ErrorHandler m_onError;
    std::string m_buffer;
    bool m_discarding = false;
};
