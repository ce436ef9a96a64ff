#include "serving/snapshot_feed.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "base/platform.h"
#include "encoding/tile_stamp.h"
#include "storing/change_feed.h"
#include "storing/output_file.h"

namespace {

// The whole file (through a symlink: volumes publish files so), and its time.
std::string readSnapshot(const std::string& path, std::int64_t& modified) {
    std::string bytes;
    if (!platform::readRegularFile(path, bytes, &modified)) {
        throw std::runtime_error("The snapshot " + path + " cannot be read: " +
                                 (errno == EINVAL ? "not a regular file" : std::strerror(errno)) + ".");
    }
    return bytes;
}

}  // namespace

GSnapshotFeed::GSnapshotFeed(GTileServer& server_, const std::string& path_,
                             const GServeSettings& settings_)
    : server(server_), path(path_), settings(settings_) {
    notifier = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    waker = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notifier < 0 || waker < 0) throw std::runtime_error("Cannot watch the snapshot file.");
    // The directory, not the file: a feed that renames a new file over the old one
    // replaces the inode a watch on the file would follow.
    if (inotify_add_watch(notifier, directoryOf(path).c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        throw std::runtime_error("Cannot watch the directory of " + path + ": " +
                                 std::strerror(errno) + ".");
    }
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
        // The watch ends at its next event or poll timeout.
    }
    if (watcher.joinable()) watcher.join();
    if (loader.joinable()) loader.join();
}

void GSnapshotFeed::reload() {
    {
        std::lock_guard<std::mutex> guard(lock);
        pending = true;
        forced = true;
    }
    changed.notify_all();
}

void GSnapshotFeed::watch() {
    const std::string name = fileNameOf(path);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{notifier, POLLIN, 0}, {waker, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopping) return;
        }
        bool seen = false;
        for (;;) {
            const ssize_t got = ::read(notifier, buffer, sizeof buffer);
            if (got <= 0) break;
            for (char* at = buffer; at < buffer + got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && name == event->name && (event->mask & IN_CREATE) == 0) seen = true;
                if (event->mask & IN_Q_OVERFLOW) seen = true;
                at += sizeof(inotify_event) + event->len;
            }
        }
        if (seen) {
            {
                std::lock_guard<std::mutex> guard(lock);
                pending = true;
            }
            changed.notify_all();
        }
    }
}

void GSnapshotFeed::load() {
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
        const std::string bytes = readSnapshot(path, modified);
        std::shared_ptr<const GServedSnapshot> current = server.current();
        if (!force && current && current->id == snapshotIdOf(bytes)) return;
        const bool serving = current != nullptr;
        current.reset();  // the served snapshot goes as soon as its last request ends
        // The first snapshot is cut with every thread, as nothing serves yet; a new one while
        // the old one serves with five levels at a time, so that both fit in memory.
        GServeSettings loading = settings;
        loading.concurrentCuts = serving ? 5 : settings.plan.limits.workers;
        std::shared_ptr<const GServedSnapshot> snapshot =
            GServedSnapshot::load(bytes, path, modified, loading);
        // The load's copies of the jams and its document are freed by now (and the last
        // snapshot replaced, unless a request still holds it): give their pages back.
        platform::releaseFreedMemory();
        std::cerr << "jamtiles serve: snapshot " << snapshot->id << " (" << snapshot->jams
                  << " jams) read and cut in " << snapshot->loadSeconds << " s (read "
                  << snapshot->readSeconds << " s, cut and digests " << snapshot->cutSeconds
                  << " s)" << std::endl;
        server.publish(std::move(snapshot));
    } catch (const std::exception& failure) {
        const std::string message = failure.what();
        std::cerr << "jamtiles serve: the snapshot " << path << " was not loaded: " << message
                  << std::endl;
        server.loadFailed(message);
    }
}
