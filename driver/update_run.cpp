/*
 * Holds the locks that keep runs from writing the same output at once, builds the JSON summary of
 * a run and writes such texts to their paths. GLevelLocks collects one open descriptor per lock
 * and gives them all up together when destroyed, so the object has to live as long as the writing
 * it guards. The summary is built purely from the GRunRecord, without touching the disk. Failures
 * to lock or write are thrown as std::runtime_error.
 */
#include "driver/update_run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "encoding/json_records.h"
#include "storing/output_file.h"
#include "storing/tilejson.h"

// Closing a descriptor releases its flock. The lock files stay on disk for the next run to open.
GLevelLocks::~GLevelLocks() {
    for (int descriptor : descriptors) ::close(descriptor);
}

void GLevelLocks::lock(const std::string& path, bool shared, bool wait,
                       const std::string& heldMessage) {
    // An existing lock file is simply reused. O_NOFOLLOW makes a symlink in its place an error,
    // and O_CLOEXEC keeps a program started by this process from inheriting the descriptor and
    // holding the lock after the run.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) {
        throw std::runtime_error("Failed to create the lock " + path + ": " + std::strerror(errno));
    }
    // Recorded before the lock is tried, so that the destructor closes it even when the code below
    // throws.
    descriptors.push_back(descriptor);
    int locked;
    // A signal handler can interrupt a waiting flock; that is no failure, and the call is
    // repeated.
    do {
        locked = ::flock(descriptor, (shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        // This error comes only with LOCK_NB, so heldMessage is seen only by runs that do not
        // wait.
        if (errno == EWOULDBLOCK) throw std::runtime_error(heldMessage);
        throw std::runtime_error("Failed to lock " + path + ": " + std::strerror(errno));
    }
}

void GLevelLocks::acquireArchive(const std::string& archive, bool wait) {
    // The archive's directory itself is locked: no file of ours is left beside the archive,
    // and a lock file removed after a run would let two runs hold "the" lock at once.
    const std::string directory = directoryOf(archive);
    // flock needs no write access, so a read-only descriptor of the directory is enough. Runs that
    // write different archives in one directory exclude each other as well.
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;  // no directory: the archive itself fails with its message
    descriptors.push_back(descriptor);
    int locked;
    do {
        locked = ::flock(descriptor, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK) {
        throw std::runtime_error("An archive in " + directory +
                                 " is being written by another run (" + archive +
                                 " waits for it with --wait).");
    }
    if (locked != 0) {
        throw std::runtime_error("Failed to lock " + directory + ": " + std::strerror(errno));
    }
}

// Levels are locked in ascending order, so two waiting runs with overlapping ranges cannot each
// hold a level the other needs. When a later level throws, the earlier ones stay locked until the
// object is destroyed.
void GLevelLocks::acquire(const std::string& output, int firstZoom, int lastZoom, bool wait,
                          int shardIndex, int shardCount) {
    auto lock = [&](const std::string& path, int zoom, bool shared) {
        this->lock(path, shared, wait,
                   "Zoom " + std::to_string(zoom) + " of " + output +
                       " is being written by another run.");
    };
    for (int zoom = firstZoom; zoom <= lastZoom; ++zoom) {
        const std::string path = output + "/.jamtiles-lock-" + std::to_string(zoom);
        lock(path, zoom, shardCount > 1);
        // For output "out", zoom 12 and shard 1 of 4, the run holds out/.jamtiles-lock-12 shared
        // and out/.jamtiles-lock-12.1-of-4 exclusive.
        if (shardCount > 1) {
            lock(path + "." + std::to_string(shardIndex) + "-of-" + std::to_string(shardCount),
                 zoom, false);
        }
    }
}

// One pass over the levels makes both their JSON rows and the totals, so the totals always equal
// the sum of the rows. The text is put together by hand, so a new key needs its own comma, and
// strings must go through GJson::quoted.
std::string summaryText(const GRunRecord& record) {
    long written = 0, unchanged = 0, removed = 0, tiles = 0;
    long long bytes = 0;
    double levelSeconds = 0;
    std::string levels;
    for (const GLevelReport& level : record.levels) {
        // The separator goes before each row but the first, as JSON allows no trailing comma.
        if (!levels.empty()) levels += ",\n";
        levels += "    {\"zoom\": " + std::to_string(level.zoom) +
                  ", \"tiles\": " + std::to_string(level.tiles) +
                  ", \"written\": " + std::to_string(level.written) +
                  ", \"unchanged\": " + std::to_string(level.unchanged) +
                  ", \"removed\": " + std::to_string(level.removed) +
                  ", \"bytes_written\": " + std::to_string(level.bytesWritten) +
                  ", \"seconds\": " + numberText(level.seconds) + "}";
        written += level.written;
        unchanged += level.unchanged;
        removed += level.removed;
        tiles += level.tiles;
        bytes += level.bytesWritten;
        levelSeconds += level.seconds;
    }
    std::string regions;
    for (const auto& region : record.jamsPerRegion) {
        if (!regions.empty()) regions += ", ";
        regions += GJson::quoted(region.first) + ": " + std::to_string(region.second);
    }
    std::string text = "{\n";
    text += "  \"status\": " + GJson::quoted(record.exitCode == 0 ? "ok" : "failed") + ",\n";
    text += "  \"exit_code\": " + std::to_string(record.exitCode) + ",\n";
    text += "  \"message\": " + GJson::quoted(record.message) + ",\n";
    text += "  \"snapshot\": " + GJson::quoted(record.snapshot) + ",\n";
    text += "  \"output\": " + GJson::quoted(record.output) + ",\n";
    // An empty id or time keeps its key with the value null, unlike driving_side and style below,
    // whose keys are dropped when empty.
    const auto orNull = [](const std::string& text) {
        return text.empty() ? std::string("null") : GJson::quoted(text);
    };
    text += "  \"snapshot_id\": " + orNull(record.mark.id) + ",\n";
    text += "  \"snapshot_time\": " + orNull(record.mark.time) + ",\n";
    if (!record.drivingSide.empty()) {
        text += "  \"driving_side\": " + GJson::quoted(record.drivingSide) + ",\n";
    }
    if (!record.styleName.empty()) {
        text += "  \"style\": " + GJson::quoted(record.styleName) + ",\n";
    }
    text += "  \"jams\": " + std::to_string(record.jams) + ",\n";
    text += "  \"jams_per_region\": {" + regions + "},\n";
    text += "  \"tiles\": " + std::to_string(tiles) + ",\n";
    text += "  \"tiles_written\": " + std::to_string(written) + ",\n";
    text += "  \"tiles_unchanged\": " + std::to_string(unchanged) + ",\n";
    text += "  \"tiles_removed\": " + std::to_string(removed) + ",\n";
    text += "  \"bytes_written\": " + std::to_string(bytes) + ",\n";
    // The levels' figure is the sum of their own seconds, so reading and levels need not add up to
    // the total.
    text += "  \"seconds\": {\"reading\": " + numberText(record.readingSeconds) +
            ", \"levels\": " + numberText(levelSeconds) +
            ", \"total\": " + numberText(record.totalSeconds) + "},\n";
    // Without levels the extra line break is left out and the array is still valid, with only
    // white space inside.
    text += "  \"levels\": [\n" + levels + (levels.empty() ? "" : "\n") + "  ]\n";
    text += "}\n";
    return text;
}

void writeRunFile(const std::string& path, const std::string& text, const char* what) {
    const std::string failed = std::string("Failed to write the ") + what + " " + path;
    struct stat status;
    // lstat looks at the link itself; stat would report the regular file behind a symlink, and the
    // link would be replaced. A path that does not exist yet goes to writeWholeFile below.
    if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        // A device, a FIFO, a symlink (to standard output, say) is written into, never
        // replaced: replacing /dev/null as root would break the system. A FIFO nobody
        // reads fails at once rather than waiting.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) throw std::runtime_error(failed);
        // Non-blocking mode was wanted for the open alone. Left on, a reader slower than this loop
        // would make write fail with EAGAIN instead of waiting.
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
        bool ok = true;
        std::size_t done = 0;
        // write may take only part of the text: after 60 of 100 bytes the next call starts at byte
        // 60. A result of 0 counts as failure, so the loop cannot spin, and an empty text succeeds
        // without a write.
        while (ok && done < text.size()) {
            const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            ok = wrote > 0;
            if (ok) done += static_cast<std::size_t>(wrote);
        }
        // close can be the first to report a failed write, so its result counts too. It comes
        // before the throw, so the descriptor is not leaked.
        if (::close(descriptor) != 0) ok = false;
        if (!ok) throw std::runtime_error(failed);
        return;
    }
    if (!writeWholeFile(path, text)) throw std::runtime_error(failed);
}
