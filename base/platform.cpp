/*
 * Thin wrappers over glibc and Linux calls: clocks, directory creation, whole-file reading,
 * returning freed pages, a mutex, thread names and immediate exit. The functions work
 * independently of each other; the clock's epoch and the allocator lookup are function-local
 * statics, set on first use. Where a failure is reported, it comes back as a return value, an
 * empty text or errno.
 */
#include "base/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {

int tickCount() {
    using Clock = std::chrono::steady_clock;
    // Set by the first caller, which therefore gets about 0. The initialisation of a local static
    // is thread-safe, so concurrent first calls agree on one epoch.
    static const Clock::time_point epoch = Clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch);
    return static_cast<int>(elapsed.count());
}

std::string localTimeText() {
    std::time_t now = std::time(nullptr);
    // ctime_r needs at least 26 bytes: 24 characters, the line feed and the terminator.
    char buffer[26];
    std::memset(buffer, 0, sizeof buffer);
    if (now == static_cast<std::time_t>(-1) || ctime_r(&now, buffer) == nullptr) {
        return std::string();
    }
    return std::string(buffer);
}

timespec wallClockNow() {
    // The kernel stamps files from its coarse clock, which may lag the precise one by a
    // tick: a file made after this call must never look older than it.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }

void releaseFreedMemory() {
    // jemalloc's control interface, when jemalloc is this process's allocator; 4096 is its
    // MALLCTL_ARENAS_ALL (every arena).
    using Control = int (*)(const char*, void*, std::size_t*, void*, std::size_t);
    // Looked up by name at run time and only once, so the code links without jemalloc; null means
    // that another allocator is in use.
    static const Control control = reinterpret_cast<Control>(::dlsym(RTLD_DEFAULT, "mallctl"));
    if (control != nullptr) {
        control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    } else {
        ::malloc_trim(0);
    }
}

void exitNow(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

GSpinningMutex::GSpinningMutex() {
    pthread_mutexattr_t kind;
    pthread_mutexattr_init(&kind);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mutex, &kind);
    pthread_mutexattr_destroy(&kind);
}

GSpinningMutex::~GSpinningMutex() { pthread_mutex_destroy(&mutex); }

void GSpinningMutex::lock() { pthread_mutex_lock(&mutex); }

bool GSpinningMutex::try_lock() { return pthread_mutex_trylock(&mutex) == 0; }

void GSpinningMutex::unlock() { pthread_mutex_unlock(&mutex); }

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform

bool platform::readRegularFile(const std::string& path, std::string& bytes, std::int64_t* modified,
                               std::size_t maximumBytes) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type and size are then
    // checked on the descriptor, so they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status;
    bool read = ::fstat(fd, &status) == 0;
    if (read && !S_ISREG(status.st_mode)) {
        errno = EINVAL;
        read = false;
    }
    if (read && static_cast<std::uintmax_t>(status.st_size) > maximumBytes) {
        errno = EFBIG;
        read = false;
    }
    if (read) {
        if (modified != nullptr) *modified = static_cast<std::int64_t>(status.st_mtime);
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[1 << 16];
    std::size_t taken = 0;
    while (read) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Zero is the end of the file and a success. After a negative result the bytes
            // appended so far stay in the string.
            read = got == 0;
            break;
        }
        // taken never exceeds maximumBytes, so the subtraction cannot wrap. With a bound of 100
        // and 60 taken, a read of 50 is refused because only 40 are left; the resize then drops
        // what this call appended and keeps what the caller had there before.
        if (static_cast<std::size_t>(got) > maximumBytes - taken) {
            // grown past the bound since it was looked at
            bytes.resize(bytes.size() - taken);
            errno = EFBIG;
            read = false;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        taken += static_cast<std::size_t>(got);
    }
    // close may change errno, and the caller is promised the value of the failure itself.
    const int error = errno;
    ::close(fd);
    errno = error;
    return read;
}
