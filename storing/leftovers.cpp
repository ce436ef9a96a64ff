#include "storing/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "storing/output_file.h"
#include "storing/tile_names.h"

namespace {

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the temporary file (a regular file in the directory) has no writer any more:
// every writer holds an advisory lock (flock) on its temporary file from before it has a
// name until after it is renamed, so a lock that can be taken means nobody writes it. This
// holds across PID namespaces and, where the file system shares flock locks (NFS v4,
// CephFS), across machines sharing the volume; process ids, which repeat across
// namespaces, are not looked at. The file must also be older than this run's start: a
// writer that cannot make unnamed files creates the name an instant before it takes the
// lock. Removes the file while holding its lock.
bool removeIfWriterGone(int directory, const char* name, const timespec& written,
                        const timespec& runStart) {
    if (!before(written, runStart)) return false;
    const int descriptor = ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool removed = false;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) removed = ::unlinkat(directory, name, 0) == 0;
    ::close(descriptor);
    return removed;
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
    // Any kind's suffix, then any kind's extension.
    for (const GTileKind& kind : tileKindTable) {
        if (*kind.suffix != '\0' && skipText(name, at, kind.suffix)) break;
    }
    bool extension = false;
    for (const GTileKind& kind : tileKindTable) {
        const std::size_t start = at;
        if (skipText(name, at, kind.extension) && skipText(name, at, ".")) {
            extension = true;
            break;
        }
        at = start;
    }
    return extension && isWriterSuffix(name, at, writer);
}

namespace {

// Removes the files of directory whose names match and whose writer is gone.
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
        if (removeIfWriterGone(descriptor, entry->d_name, status.st_mtim, runStart)) ++removed;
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
