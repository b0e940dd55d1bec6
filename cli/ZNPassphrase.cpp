/*
 * Takes the first line of a file or an open descriptor as a passphrase and zeroes the text it has
 * finished with. Both readers end in fromText, which alone strips the line end and applies the
 * length rules, so a new object holds 1 to kMaxBytes bytes.
 */
#include "ZNPassphrase.h"

#include "ZNPrivateFile.h"

#include <cerrno>
#include <cstring>
#include <sodium.h>
#include <unistd.h>

namespace {

void wipe(std::string& text)
{
    // Unlike a plain memset, sodium_memzero is not optimised away. It must come before clear(),
    // which sets the size to zero.
    sodium_memzero(text.data(), text.size());
    text.clear();
}

} // namespace

ZNPassphrase::ZNPassphrase(std::string text)
    : m_text(std::move(text))
{
}

ZNPassphrase::ZNPassphrase(ZNPassphrase&& other) noexcept
    : m_text(std::move(other.m_text))
{
    wipe(other.m_text);
}

ZNPassphrase& ZNPassphrase::operator=(ZNPassphrase&& other) noexcept
{
    // Without this test a self-move would wipe the passphrase it should keep.
    if (this != &other) {
        wipe(m_text);
        m_text = std::move(other.m_text);
        wipe(other.m_text);
    }
    return *this;
}

ZNPassphrase::~ZNPassphrase()
{
    wipe(m_text);
}

std::optional<ZNPassphrase> ZNPassphrase::fromText(std::string text, std::string& error)
{
    std::size_t end = text.find('\n');
    std::size_t length = end == std::string::npos ? text.size() : end;
    // One '\r' goes too: "abc\r\nxyz" has its '\n' at 4, so length drops from 4 to 3 and "abc"
    // remains.
    if (length > 0 && text[length - 1] == '\r') {
        --length;
    }
    if (length == 0) {
        wipe(text);
        error = "the passphrase is empty; a profile file needs one";
        return std::nullopt;
    }
    if (length > kMaxBytes) {
        wipe(text);
        error = "the passphrase is longer than " + std::to_string(kMaxBytes) + " bytes";
        return std::nullopt;
    }
    std::string line = text.substr(0, length);
    wipe(text);
    return ZNPassphrase(std::move(line));
}

std::optional<ZNPassphrase> ZNPassphrase::fromFile(const std::string& path, std::string& error)
{
    // Room for the longest passphrase, its line end and a line after it.
    auto text = ZNPrivateFile::read(path, 64 * 1024, error);
    if (!text) {
        return std::nullopt;
    }
    return fromText(std::move(*text), error);
}

std::optional<ZNPassphrase> ZNPassphrase::fromDescriptor(int fd, std::string& error)
{
    // One byte at a time: nothing after the line is taken from the stream.
    std::string text;
    // Reserved up front so no growth leaves a copy behind unwiped.
    text.reserve(kMaxBytes + 2);
    for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            wipe(text);
            error = std::string("cannot read the passphrase: ") + std::strerror(errno);
            return std::nullopt;
        }
        // End of input closes the line as well, so a last line without '\n' counts.
        if (n == 0 || c == '\n') {
            break;
        }
        text.push_back(c);
        // A full 1024 bytes plus '\r' makes 1025 and must still pass; byte 1026 proves the line
        // too long.
        if (text.size() > kMaxBytes + 1) {
            break; // fromText refuses it
        }
    }
    return fromText(std::move(text), error);
}
