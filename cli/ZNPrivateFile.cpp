/*
 * Writes and reads files that hold secrets. Writing is left to ZLAtomicFile with owner-only
 * permissions; reading opens the file once and makes its checks on that descriptor before
 * collecting the content up to a size limit. Failures come back as false or nullopt with a
 * sentence in error.
 */
#include "ZNPrivateFile.h"

#include "storage/ZLAtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

bool ZNPrivateFile::write(const std::string& path, const std::string& text, bool force, std::string& error)
{
    auto outcome = ZLAtomicFile::write(
        path, text, 0600, force ? ZLAtomicFile::Existing::Replace : ZLAtomicFile::Existing::Keep, error);
    // Only this outcome gets its own message, which names the option that helps; for other
    // failures error stays as ZLAtomicFile left it.
    if (outcome == ZLAtomicFile::Outcome::AlreadyExists) {
        error = path + " exists already (use --force to replace it)";
    }
    return outcome == ZLAtomicFile::Outcome::Written;
}

std::optional<std::string> ZNPrivateFile::read(
    const std::string& path, std::size_t maxBytes, std::string& error, std::string* warning)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("cannot open", path);
        return std::nullopt;
    }
    struct stat info
    {
    };
    // fstat looks at the opened file rather than the path, so the checks hold for the very file
    // that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = path + " is too large (more than " + std::to_string(maxBytes) + " bytes)";
    // Refuses a large file before reading any of it; exactly maxBytes is still accepted.
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        ::close(fd);
        error = tooLarge;
        return std::nullopt;
    }
    // Any group or other permission bit counts: 0640 leaves 040 and warns, 0600 leaves 0. The read
    // goes on either way.
    if (warning && (info.st_mode & 077) != 0) {
        *warning = path + " can be read by other users; it holds a secret (chmod 600 it)";
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            error = systemError("cannot read", path);
            return std::nullopt;
        }
        // End of file. An empty file therefore gives an empty string, not nullopt.
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > maxBytes) {
            ::close(fd);
            error = tooLarge;
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}
