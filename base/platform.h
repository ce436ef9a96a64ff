// The few operating-system services the run needs: a millisecond clock, the local time as
// ctime text, one-level directory creation, whole-file reading and the allocator's
// freed pages. Everything platform-specific lives here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>

namespace platform {

// Milliseconds of elapsed (not processor) time since the first call in this process.
// One clock serves every timing of the run.
int tickCount();

// The current local time in the C library's ctime form: 24 characters and a line feed,
// or an empty text when the time cannot be formatted.
std::string localTimeText();

// The current wall-clock time on the clock that file times are taken from.
timespec wallClockNow();

// Creates one directory level with mode 0755 (before the umask). Returns false on failure,
// including when the path exists already.
bool makeDirectory(const std::string& path);

// The whole of the regular file at path (through symlinks, never waiting on a FIFO or a
// device) and its modification time in seconds; false on any failure, with errno set
// (EINVAL: not a regular file; EFBIG: more than maximumBytes, nothing of it read).
bool readRegularFile(const std::string& path, std::string& bytes, std::int64_t* modified = nullptr,
                     std::size_t maximumBytes = SIZE_MAX);

// Gives the pages of freed memory back to the system now: the program's allocator
// (jemalloc) purges its arenas, glibc's trims its heaps when that is the allocator in use
// (the test programs, the sanitizer builds).
void releaseFreedMemory();

// A mutex whose waiters spin a while before they sleep (glibc's adaptive kind): for a lock
// that many threads take for a few hundred nanoseconds each, where sleeping and waking a
// waiter costs more than the wait. Meets the standard's Lockable.
class GSpinningMutex {
  public:
    GSpinningMutex();
    ~GSpinningMutex();
    GSpinningMutex(const GSpinningMutex&) = delete;
    GSpinningMutex& operator=(const GSpinningMutex&) = delete;
    void lock();
    bool try_lock();
    void unlock();

  private:
    pthread_mutex_t mutex;
};

// Names the calling thread as tools such as top and /proc show it (at most 15 bytes are
// kept).
void nameThisThread(const char* name);

// Ends the process with status at once, from any thread: no destructor or exit handler
// runs, and the threads still working stop where they are (the standard streams are
// flushed first).
[[noreturn]] void exitNow(int status);

}  // namespace platform
