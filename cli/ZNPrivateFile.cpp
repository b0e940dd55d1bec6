#include "ZNPrivateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string systemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool ZNPrivateFile::write(const std::string& path, const std::string& text, bool force, std::string& error)
{
    // mkstemp creates the file with mode 0600; fchmod makes sure of it
    // whatever the umask or platform.
    std::string temp = folderOf(path) + "/.zolan-private-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = systemError("cannot create a temporary file in", folderOf(path));
        return false;
    }
    temp = name.data();
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (!ok) {
        error = systemError("cannot write", temp);
    }
    if (::close(fd) != 0 && ok) {
        error = systemError("cannot write", temp);
        ok = false;
    }
    if (ok) {
        if (force) {
            // rename replaces atomically: readers see the old or the new file.
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                error = systemError("cannot move the new file to", path);
                ok = false;
            }
        } else if (::link(temp.c_str(), path.c_str()) != 0) {
            // link refuses an existing target atomically, unlike a check
            // before rename.
            error = errno == EEXIST ? path + " exists already (use --force to replace it)"
                                    : systemError("cannot create", path);
            ok = false;
        }
    }
    ::unlink(temp.c_str()); // after rename it is gone already; harmless
    if (ok) {
        if (int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return ok;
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
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return std::nullopt;
    }
    const std::string tooLarge = path + " is too large (more than " + std::to_string(maxBytes) + " bytes)";
    if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        ::close(fd);
        error = tooLarge;
        return std::nullopt;
    }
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
