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

ZLAtomicFile::Outcome ZLAtomicFile::write(
    const std::filesystem::path& path, const std::string& text, mode_t mode, Existing existing, std::string& error)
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
        return Outcome::Failed;
    }
    const std::string temp = name.data();
    Outcome outcome = Outcome::Written;
    if (!(::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0)) {
        error = systemError("cannot write", temp);
        outcome = Outcome::Failed;
    }
    if (::close(fd) != 0 && outcome == Outcome::Written) {
        error = systemError("cannot write", temp);
        outcome = Outcome::Failed;
    }
    if (outcome == Outcome::Written) {
        if (existing == Existing::Replace) {
            // rename replaces atomically: readers see the old file or the new one.
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                error = systemError("cannot move the new file to", path);
                outcome = Outcome::Failed;
            }
        } else if (::link(temp.c_str(), path.c_str()) != 0) {
            // link refuses an existing target atomically, unlike a check
            // before rename.
            if (errno == EEXIST) {
                error = path.string() + " exists already";
                outcome = Outcome::AlreadyExists;
            } else {
                error = systemError("cannot create", path);
                outcome = Outcome::Failed;
            }
        }
    }
    ::unlink(temp.c_str()); // after a rename it is gone already: harmless
    if (outcome == Outcome::Written) {
        // The new name is on disk too, not only the file's content.
        if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    return outcome;
}
