#include "base/platform.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace platform {

int tickCount() {
    using Clock = std::chrono::steady_clock;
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

}  // namespace platform
