#include "serving/snapshot_feed.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "base/platform.h"
#include "encoding/tile_stamp.h"
#include "storing/change_feed.h"
#include "storing/output_file.h"

namespace {

// What every watched directory reports: the names that lead to the file arriving (renamed,
// created, linked), written and closed, changing mode, or going; and the directory itself
// going, so that the new one at its path is watched.
constexpr std::uint32_t watchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ATTRIB |
                                        IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

// A change seen without a sign that it is whole (a name created, a poll) is loaded once the
// file's identity holds still this long: a file created in place is being written.
constexpr auto stillFor = std::chrono::milliseconds(250);

// Symlinks followed from the snapshot's path, at most.
constexpr int maximumLinks = 16;

// The whole file (through a symlink: volumes publish files so), and its time.
std::string readSnapshot(const std::string& path, std::int64_t& modified) {
    std::string bytes;
    if (!platform::readRegularFile(path, bytes, &modified)) {
        throw std::runtime_error("The snapshot " + path + " cannot be read: " +
                                 (errno == EINVAL ? "not a regular file" : std::strerror(errno)) + ".");
    }
    return bytes;
}

GFileIdentity identityOf(const std::string& path) {
    GFileIdentity identity;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = static_cast<std::int64_t>(status.st_size);
    identity.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    identity.changed = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    return identity;
}

std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char directory[PATH_MAX];
    if (::getcwd(directory, sizeof directory) == nullptr) return path;
    return std::string(directory) + "/" + path;
}

// The target of the symlink at path, or empty when path is no symlink.
std::string linkTarget(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::string();
    std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(status.st_size, 255)) + 1);
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::string();
    std::string text(target.data(), static_cast<std::size_t>(length));
    return text[0] == '/' ? text : directoryOf(path) + "/" + text;
}

std::int64_t millisecondsUntil(GSnapshotFeed::Clock::time_point when) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(when - GSnapshotFeed::Clock::now()).count();
    return std::max<std::int64_t>(0, left + 1);
}

}  // namespace

GSnapshotFeed::GSnapshotFeed(GTileServer& server_, const std::string& path_,
                             const GServeSettings& settings_, double pollSeconds_)
    : server(server_), path(path_), settings(settings_), pollSeconds(pollSeconds_) {
    notifier = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifier < 0 || waker < 0) throw std::runtime_error("Cannot watch the snapshot file.");
    // The directories, not the file: a feed that renames a new file over the old one
    // replaces the inode a watch on the file would follow.
    rewatch();
    if (watches.empty()) {
        throw std::runtime_error("Cannot watch the directory of " + path + ": " +
                                 std::strerror(errno) + ".");
    }
    attempted = identityOf(absolutePath(path));
    // The loader takes each snapshot's digest; set up here, the digest library keeps no
    // state of the loader's thread, which ends before the process.
    prepareDigests();
    loader = std::thread([this] { load(); });
    watcher = std::thread([this] { watch(); });
}

GSnapshotFeed::~GSnapshotFeed() {
    stop();
    if (notifier >= 0) ::close(notifier);
    if (waker >= 0) ::close(waker);
}

void GSnapshotFeed::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    const std::uint64_t one = 1;
    if (waker >= 0 && ::write(waker, &one, sizeof one) < 0) {
        // The watch ends at its next event or check.
    }
    if (watcher.joinable()) watcher.join();
    if (loader.joinable()) loader.join();
}

bool GSnapshotFeed::stopWithin(double seconds) {
    abandoning = true;
    {
        std::unique_lock<std::mutex> guard(lock);
        stopping = true;
        changed.notify_all();
        if (!changed.wait_for(guard, std::chrono::duration<double>(seconds),
                              [&] { return loaderEnded; })) {
            return false;
        }
    }
    stop();
    return true;
}

void GSnapshotFeed::reload() {
    {
        std::lock_guard<std::mutex> guard(lock);
        pending = true;
        forced = true;
        rewatchAsked = true;
    }
    changed.notify_all();
    const std::uint64_t one = 1;
    if (::write(waker, &one, sizeof one) < 0) {
        // The watches are set anew at the next check.
    }
}

void GSnapshotFeed::collect(const std::string& file, int depth,
                            std::map<std::string, std::set<std::string>>& wanted) const {
    if (depth > maximumLinks) return;
    const std::string directory = directoryOf(file);
    wanted[directory].insert(fileNameOf(file));
    // The directory's own name in its parent: a directory replaced (or a directory symlink
    // swapped) there brings a new one at the same path.
    if (directory != "/") {
        wanted[directoryOf(directory)].insert(fileNameOf(directory));
        const std::string directoryTarget = linkTarget(directory);
        if (!directoryTarget.empty()) collect(directoryTarget + "/" + fileNameOf(file), depth + 1, wanted);
    }
    const std::string target = linkTarget(file);
    if (!target.empty()) collect(target, depth + 1, wanted);
}

void GSnapshotFeed::rewatch() {
    std::map<std::string, std::set<std::string>> wanted;
    collect(absolutePath(path), 0, wanted);
    std::map<int, std::set<std::string>> now;
    for (const auto& entry : wanted) {
        // A directory that is not there (yet) is watched from its parent, and added at the
        // next check after it appears.
        const int descriptor = inotify_add_watch(notifier, entry.first.c_str(), watchedEvents);
        if (descriptor >= 0) now[descriptor].insert(entry.second.begin(), entry.second.end());
    }
    for (const auto& old : watches) {
        if (now.count(old.first) == 0) inotify_rm_watch(notifier, old.first);
    }
    watches = std::move(now);
}

void GSnapshotFeed::check(bool trusted) {
    const GFileIdentity identity = identityOf(absolutePath(path));
    if (identity == attempted) {
        settling = false;
        return;
    }
    if (!identity.exists) {
        // Gone: nothing to load; whatever comes next differs from this.
        attempted = identity;
        settling = false;
        return;
    }
    if (!trusted) {
        if (!settling || identity != candidate) {
            candidate = identity;
            settling = true;
            settleAt = Clock::now() + stillFor;
            return;
        }
        if (Clock::now() < settleAt) return;
    }
    attempted = identity;
    settling = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        pending = true;
    }
    changed.notify_all();
}

void GSnapshotFeed::watch() {
    alignas(inotify_event) char buffer[4096];
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pollSeconds));
    Clock::time_point nextPoll = Clock::now() + period;
    for (;;) {
        std::int64_t timeout = -1;
        if (pollSeconds > 0) timeout = millisecondsUntil(nextPoll);
        if (settling) timeout = timeout < 0 ? millisecondsUntil(settleAt) : std::min(timeout, millisecondsUntil(settleAt));
        pollfd fds[2] = {{notifier, POLLIN, 0}, {waker, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(timeout, 60000))) < 0 && errno != EINTR) break;
        bool again = false;
        {
            std::uint64_t count = 0;
            if (::read(waker, &count, sizeof count) < 0) {
                // Nothing was asked.
            }
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
            if (rewatchAsked) {
                rewatchAsked = false;
                again = true;
            }
        }
        if (again) {
            // A reload reads the file as it is now: that is the identity loaded.
            rewatch();
            attempted = identityOf(absolutePath(path));
            settling = false;
        }
        bool whole = false, seen = false, moved = false;
        for (;;) {
            const ssize_t got = ::read(notifier, buffer, sizeof buffer);
            if (got <= 0) break;
            for (char* at = buffer; at < buffer + got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                if (event->mask & IN_Q_OVERFLOW) {
                    // Events were lost: look again, once the file holds still.
                    seen = moved = true;
                    continue;
                }
                const auto names = watches.find(event->wd);
                if (names == watches.end()) continue;
                if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    seen = moved = true;
                    continue;
                }
                if (event->len == 0 || names->second.count(event->name) == 0) continue;
                // A name on the way to the file changed: the way may lead elsewhere now.
                moved = true;
                seen = true;
                // In order: what a name created is (a file being written, or a link) is
                // whole only once it is closed after writing or renamed over; until then
                // a change of its mode does not tell either.
                if (event->mask & IN_CREATE) {
                    created = true;
                    whole = false;
                } else if (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) {
                    created = false;
                    whole = true;
                } else if (event->mask & IN_ATTRIB) {
                    whole = whole || !created;
                } else {
                    created = false;  // gone
                }
            }
        }
        if (moved) rewatch();
        if (whole || seen) check(whole);
        if (settling && Clock::now() >= settleAt) check(false);
        if (pollSeconds > 0 && Clock::now() >= nextPoll) {
            rewatch();
            check(false);
            nextPoll = Clock::now() + period;
        }
    }
}

void GSnapshotFeed::load() {
    struct Ended {
        GSnapshotFeed& feed;
        ~Ended() {
            {
                std::lock_guard<std::mutex> guard(feed.lock);
                feed.loaderEnded = true;
            }
            feed.changed.notify_all();
        }
    } ended{*this};
    for (;;) {
        bool force = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return pending || stopping; });
            if (stopping) return;
            // Events of one replacement come in a burst: take them as one.
            changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return stopping; });
            if (stopping) return;
            pending = false;
            force = forced;
            forced = false;
        }
        loadOnce(force);
    }
}

void GSnapshotFeed::loadOnce(bool force) {
    try {
        std::int64_t modified = 0;
        std::string bytes = readSnapshot(path, modified);
        std::shared_ptr<const GServedSnapshot> current = server.current();
        if (!force && current && current->id == snapshotIdOf(bytes)) {
            // The same snapshot published again: the feed is followed all the same.
            server.followed();
            return;
        }
        const bool serving = current != nullptr;
        // One level at a time, each cut with every thread: a level cut holds a copy of the
        // jams and its tiles in the cut's form, several times what the level keeps once
        // compact, so that levels cut side by side would make the load's peak several times
        // what it leaves (country-sized: 0.5 s and 7x with every level at once, 1.4 s and
        // 2.4x one at a time).
        GServeSettings loading = settings;
        loading.concurrentCuts = 1;
        // The memory bound holds the snapshot serving as well as the caches.
        if (serving) loading.reservedBytes += current->heldBytes;
        loading.abandoned = &abandoning;
        current.reset();  // the served snapshot goes as soon as its last request ends
        // The document is freed once it is read, unless the history keeps it.
        const bool keep = server.keepsDocuments();
        std::shared_ptr<const GServedSnapshot> snapshot =
            keep ? GServedSnapshot::load(bytes, path, modified, loading)
                 : GServedSnapshot::load(std::move(bytes), path, modified, loading);
        // The load's copies of the jams and its document are freed by now (and the last
        // snapshot replaced, unless a request still holds it): give their pages back.
        platform::releaseFreedMemory();
        std::cerr << "jamtiles serve: snapshot " << snapshot->id << " (" << snapshot->jams
                  << " jams) read and cut in " << snapshot->loadSeconds << " s (read "
                  << snapshot->readSeconds << " s, cut and digests " << snapshot->cutSeconds
                  << " s)" << std::endl;
        server.publish(std::move(snapshot), keep ? &bytes : nullptr);
    } catch (const GLoadAbandoned&) {
        std::cerr << "jamtiles serve: the load of " << path << " was abandoned" << std::endl;
    } catch (const std::exception& failure) {
        const std::string message = failure.what();
        std::cerr << "jamtiles serve: the snapshot " << path << " was not loaded: " << message
                  << std::endl;
        server.loadFailed(message);
    }
}
