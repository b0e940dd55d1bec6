#include "ZLAtomicFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string systemError(const std::string& what, const std::filesystem::path& path)
{
    return what + " " + path.string() + ": " + std::strerror(errno);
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

bool ZLAtomicFile::write(const std::filesystem::path& path, const std::string& text, mode_t mode, std::string& error)
{
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::string pattern = (folder / ".zolan-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = systemError("cannot create a temporary file in", folder);
        return false;
    }
    const std::string temp = name.data();
    bool ok = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (!ok) {
        error = systemError("cannot write", temp);
    }
    if (::close(fd) != 0 && ok) {
        error = systemError("cannot write", temp);
        ok = false;
    }
    // rename replaces atomically: readers see the old file or the new one.
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = systemError("cannot move the new file to", path);
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}
