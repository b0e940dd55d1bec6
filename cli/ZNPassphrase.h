#pragma once

#include <optional>
#include <string>

// The passphrase of a profile file: the first line of a file or of a file
// descriptor (standard input), without its line end. The text is wiped
// when the object goes.
class ZNPassphrase
{
public:
    // Longer lines are refused rather than cut, so a passphrase is never
    // silently shortened.
    static constexpr std::size_t kMaxBytes = 1024;

    static std::optional<ZNPassphrase> fromFile(const std::string& path, std::string& error);
    static std::optional<ZNPassphrase> fromDescriptor(int fd, std::string& error);
    // The first line of `text`; refused when empty or too long.
    static std::optional<ZNPassphrase> fromText(std::string text, std::string& error);

    ZNPassphrase(ZNPassphrase&& other) noexcept;
    ZNPassphrase& operator=(ZNPassphrase&& other) noexcept;
    ZNPassphrase(const ZNPassphrase&) = delete;
    ZNPassphrase& operator=(const ZNPassphrase&) = delete;
    ~ZNPassphrase();

    const std::string& text() const { return m_text; }

private:
    explicit ZNPassphrase(std::string text);
    std::string m_text;
};
