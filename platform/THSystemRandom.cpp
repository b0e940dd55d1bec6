#include "THSystemRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Reads from /dev/urandom when getrandom itself is unavailable (old kernel or
// a seccomp filter that refuses it). Returns false when that fails as well.
bool fillFromDevice(std::uint8_t* out, std::size_t length)
{
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = ::read(fd, out + done, length - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return true;
}

} // namespace

void THSystemRandom::fill(std::uint8_t* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        // Large requests come back in pieces and a signal can interrupt a
        // request, so keep asking until every byte is filled.
        ssize_t got = ::getrandom(out + done, length - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        int error = errno;
        if (fillFromDevice(out + done, length - done)) {
            return;
        }
        std::fprintf(stderr, "zolan: no random source available (getrandom: %s)\n", std::strerror(error));
        std::abort();
    }
}
