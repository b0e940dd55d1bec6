#include "THSystemRandom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPoolPageBytes = 4096;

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

void fillFromKernel(std::uint8_t* out, std::size_t length)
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

} // namespace

// One page. `available` is inside the page on purpose: the page reads as all
// zeros in a forked child, so the child finds the pool empty and refills it
// from the kernel instead of repeating the parent's bytes.
struct THSystemRandom::Pool
{
    std::size_t available;
    std::uint8_t bytes[kPoolPageBytes - sizeof(std::size_t)];
};

THSystemRandom::THSystemRandom()
{
#ifdef MADV_WIPEONFORK
    void* page = ::mmap(nullptr, kPoolPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return;
    }
    if (::madvise(page, kPoolPageBytes, MADV_WIPEONFORK) != 0) {
        // An older kernel: without the wipe a child would repeat the parent's
        // bytes, so do without the pool.
        ::munmap(page, kPoolPageBytes);
        return;
    }
    // Fresh anonymous memory is zero: available == 0.
    m_pool = static_cast<Pool*>(page);
#endif
}

THSystemRandom::~THSystemRandom()
{
    if (m_pool) {
        ::munmap(m_pool, kPoolPageBytes);
    }
}

void THSystemRandom::fill(std::uint8_t* out, std::size_t length)
{
    if (length == 0) {
        return;
    }
    if (!m_pool || length > kPooledRequestLimit) {
        fillFromKernel(out, length);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    Pool& pool = *m_pool;
    if (pool.available < length || pool.available > sizeof pool.bytes) {
        // Whatever was left is overwritten, never handed out.
        fillFromKernel(pool.bytes, sizeof pool.bytes);
        pool.available = sizeof pool.bytes;
    }
    // Taken from the end, then wiped: no byte is handed out twice, and none
    // that became key material lingers here.
    std::uint8_t* take = pool.bytes + pool.available - length;
    std::memcpy(out, take, length);
    std::memset(take, 0, length);
    pool.available -= length;
}
