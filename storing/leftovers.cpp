#include "storing/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "storing/output_file.h"
#include "storing/tile_names.h"

namespace {

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// When the process started, from /proc: its start in clock ticks after boot (field 22 of
// /proc/PID/stat) and the boot time of /proc/stat. A second's resolution at best, so one
// second is taken off. False when /proc cannot tell.
bool processStart(long pid, timespec& start) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name (field 2) may hold blanks and parentheses; fields follow the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    }
    if (!fields) return false;
    std::ifstream system("/proc/stat");
    long long bootTime = -1;
    while (std::getline(system, line)) {
        if (line.compare(0, 6, "btime ") == 0) bootTime = std::atoll(line.c_str() + 6);
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (bootTime < 0 || perSecond <= 0) return false;
    start.tv_sec = static_cast<time_t>(bootTime + static_cast<long long>(ticks / perSecond) - 1);
    start.tv_nsec = 0;
    return true;
}

bool writerGone(long pid, const timespec& written, const timespec& runStart) {
    // Our own id on a file from before this run: an earlier process had the id (containers
    // start every run with the same few ids).
    if (pid == static_cast<long>(::getpid())) return before(written, runStart);
    if (pid <= 0 || pid > 4194304) return before(written, runStart);
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    timespec started;
    if (processStart(pid, started)) return before(written, started);
    return before(written, runStart);
}

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}  // namespace

namespace {

// Whether name ends at at with "PID.N.tmp", the part every temporary name ends with; gives
// the writer's process id.
bool isWriterSuffix(const std::string& name, std::size_t at, long& writer) {
    using namespace GTileNames;
    const std::size_t pidStart = at;
    if (!skipNumber(name, at, false, 18)) return false;
    writer = std::atol(name.c_str() + pidStart);
    return skipText(name, at, ".") && skipNumber(name, at, false, 18) &&
           skipText(name, at, ".tmp") && at == name.size();
}

}  // namespace

bool isTemporaryTileName(const std::string& name, long& writer) {
    using namespace GTileNames;
    std::size_t at = 0;
    bool hasRow = false;
    if (!skipText(name, at, ".") || !skipTileNumbers(name, at, hasRow)) return false;
    skipText(name, at, "@2x");
    if (!skipText(name, at, ".png.") && !skipText(name, at, ".js.") &&
        !skipText(name, at, ".mvt.")) {
        return false;
    }
    return isWriterSuffix(name, at, writer);
}

namespace {

// Removes the files of directory whose names match (giving their writer) and whose
// writer is gone.
template <class Match>
int removeMatching(const std::string& directory, const timespec& runStart, Match match) {
    std::unique_ptr<DIR, DirectoryClose> listing(::opendir(directory.c_str()));
    if (!listing) return 0;
    const int descriptor = ::dirfd(listing.get());
    int removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        long writer = 0;
        if (entry->d_name[0] != '.' || !match(std::string(entry->d_name), writer)) continue;
        struct stat status;
        if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode)) {
            continue;
        }
        if (writerGone(writer, status.st_mtim, runStart) &&
            ::unlinkat(descriptor, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace

int removeLeftovers(const std::string& directory, const timespec& runStart) {
    return removeMatching(directory, runStart, isTemporaryTileName);
}

int removeLeftoversOf(const std::string& path, const timespec& runStart) {
    const std::string prefix = "." + fileNameOf(path) + ".";
    return removeMatching(directoryOf(path), runStart, [&](const std::string& name, long& writer) {
        return name.compare(0, prefix.size(), prefix) == 0 &&
               isWriterSuffix(name, prefix.size(), writer);
    });
}
