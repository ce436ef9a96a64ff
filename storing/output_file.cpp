#include "storing/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

std::atomic<unsigned long> temporaryCounter{0};

// The temporary names that exist right now, for the termination handler to remove. Fixed
// storage, since a signal handler may only read memory that nobody frees; a name that
// finds no free slot or does not fit is left to the next run's clean-up.
struct TemporarySlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> named{false};
    char path[1024];
};
TemporarySlot temporarySlots[256];

// The handshake with the termination handler: writers count themselves in before they
// give a file a temporary name and out once it is renamed (or gone); once the handler has
// raised the flag, no writer starts, and the handler waits for those inside to finish.
std::atomic<int> writersNaming{0};
std::atomic<bool> terminating{false};

void enterNaming() {
    writersNaming.fetch_add(1);
    if (terminating.load()) {
        writersNaming.fetch_sub(1);
        for (;;) ::pause();  // the process is ending; make no new name
    }
}

void leaveNaming() { writersNaming.fetch_sub(1); }

int registerTemporary(const std::string& path) {
    if (path.size() >= sizeof temporarySlots[0].path) return -1;
    for (int k = 0; k < static_cast<int>(sizeof temporarySlots / sizeof temporarySlots[0]); ++k) {
        TemporarySlot& slot = temporarySlots[k];
        bool expected = false;
        if (!slot.taken.compare_exchange_strong(expected, true)) continue;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.named.store(true);
        return k;
    }
    return -1;
}

void unregisterTemporary(int& slot) {
    if (slot < 0) return;
    temporarySlots[slot].named.store(false);
    temporarySlots[slot].taken.store(false);
    slot = -1;
}

bool writeAll(int descriptor, const char* next, std::size_t left) {
    while (left > 0) {
        const ssize_t written = ::write(descriptor, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool writeAll(int descriptor, const std::string& data) {
    return writeAll(descriptor, data.data(), data.size());
}

extern "C" void removeTemporariesAndDie(int signal) {
    terminating.store(true);
    // Writers in the middle of a name finish their rename; one that this very thread was
    // interrupted in never will, hence the bound (200 ms).
    const timespec pause{0, 1000000};
    for (int k = 0; k < 200 && writersNaming.load() > 0; ++k) ::nanosleep(&pause, nullptr);
    for (TemporarySlot& slot : temporarySlots) {
        if (slot.named.load()) ::unlink(slot.path);
    }
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

}  // namespace

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void removeTemporariesOnTermination() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN) continue;
        action.sa_handler = removeTemporariesAndDie;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal, &action, nullptr);
    }
}

namespace {

// A new temporary file beside path, exclusive and never through a symlink, registered for
// the termination handler (slot); its descriptor, or -1 with errno set.
int createTemporary(const std::string& path, int access, std::string& temporaryPath, int& slot) {
    int descriptor = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = temporaryNameFor(path);
        slot = registerTemporary(temporaryPath);
        descriptor = ::open(temporaryPath.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0) break;
        unregisterTemporary(slot);
        if (errno != EEXIST) break;
    }
    return descriptor;
}

}  // namespace

std::string temporaryNameFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." +
           std::to_string(::getpid()) + "." + std::to_string(temporaryCounter++) + ".tmp";
}

GOutputFile::GOutputFile(const std::string& path_, GSpareFiles* spares_)
    : path(path_), descriptor(-1), unnamed(false), slot(-1), naming(false), spares(spares_) {
    if (spares != nullptr) {
        descriptor = spares->take(path, sparePath);
        if (descriptor >= 0) return;
    }
    // 0666 before the umask, as for any file a program creates with fopen.
    descriptor = ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        // Locked before it can have a name: the clean-up of leftovers leaves a locked file.
        ::flock(descriptor, LOCK_EX);
        unnamed = true;
        return;
    }
    createNamed();
}

void GOutputFile::createNamed() {
    enterNaming();
    naming = true;
    // Exclusive and never through a symlink.
    descriptor = createTemporary(path, O_WRONLY, temporaryPath, slot);
    if (descriptor < 0) {
        forgetTemporary();
        return;
    }
    ::flock(descriptor, LOCK_EX);
}

bool GOutputFile::linkUnnamed(const std::string& target) {
    // AT_EMPTY_PATH needs no /proc but a privilege; the /proc link works for everyone.
    if (::linkat(descriptor, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool GOutputFile::nameUnnamed() {
    enterNaming();
    naming = true;
    temporaryPath = temporaryNameFor(path);
    slot = registerTemporary(temporaryPath);
    if (linkUnnamed(temporaryPath)) return true;
    forgetTemporary();
    return false;
}

void GOutputFile::forgetTemporary() {
    unregisterTemporary(slot);
    temporaryPath.clear();
    if (naming) leaveNaming();
    naming = false;
}

GOutputFile::~GOutputFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (!sparePath.empty()) spares->keep(sparePath);
    if (!temporaryPath.empty()) ::unlink(temporaryPath.c_str());
    forgetTemporary();
}

bool GOutputFile::commit() {
    if (descriptor < 0) return false;
    bool ok = writeAll(descriptor, buffer);
    if (!sparePath.empty()) {
        // The spare has no other name: it is renamed over the path, the file there kept.
        if (ok) ok = ::ftruncate(descriptor, static_cast<off_t>(buffer.size())) == 0;
        if (::close(descriptor) != 0) ok = false;
        descriptor = -1;
        if (!ok) return false;
        // One directory operation: the two names swap, the tile's name now the new file's,
        // the spare's the old tile's (a spare from now on).
        if (::renameat2(AT_FDCWD, sparePath.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
            return true;  // the destructor puts the spare name back
        }
        const std::string kept = errno == ENOENT ? std::string() : spares->hold(path);
        ok = std::rename(sparePath.c_str(), path.c_str()) == 0;
        spares->settle(kept, ok);
        if (ok) sparePath.clear();
        return ok;
    }
    if (ok && unnamed && !replacing && linkUnnamed(path)) {
        // A new tile: named in one directory operation, no temporary name at all.
        ok = ::close(descriptor) == 0;
        descriptor = -1;
        if (!ok) ::unlink(path.c_str());
        return ok;
    }
    if (ok && unnamed && !nameUnnamed()) {
        // The unnamed file cannot be linked: write the buffer again, under a named file.
        ::close(descriptor);
        unnamed = false;
        createNamed();
        if (descriptor < 0) return false;
        ok = writeAll(descriptor, buffer);
    }
    // The lock outlives the descriptor that wrote (whose close reports write errors) until
    // the temporary name is gone.
    const int lockHolder = ::dup(descriptor);
    if (::close(descriptor) != 0) ok = false;
    descriptor = -1;
    const std::string kept = ok && spares != nullptr ? spares->hold(path) : std::string();
    if (ok && std::rename(temporaryPath.c_str(), path.c_str()) != 0) ok = false;
    if (spares != nullptr) spares->settle(kept, ok);
    if (!ok && !temporaryPath.empty()) ::unlink(temporaryPath.c_str());
    if (lockHolder >= 0) ::close(lockHolder);
    forgetTemporary();
    return ok;
}

GStreamedFile::GStreamedFile(const std::string& path_) : path(path_) {
    // Named inside the handshake: a signal taken by another thread between the slot and the
    // open would otherwise unlink nothing and let this thread create the file afterwards.
    enterNaming();
    descriptor = createTemporary(path, O_RDWR, temporaryPath, slot);
    if (descriptor < 0) temporaryPath.clear();
    // Held until the file is renamed or removed (lockHolder): a live writer's file.
    if (descriptor >= 0 && ::flock(descriptor, LOCK_EX) == 0) lockHolder = ::dup(descriptor);
    leaveNaming();
}

GStreamedFile::~GStreamedFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (!temporaryPath.empty()) ::unlink(temporaryPath.c_str());
    if (lockHolder >= 0) ::close(lockHolder);
    unregisterTemporary(slot);
}

bool GStreamedFile::write(const char* data, std::size_t size) {
    return descriptor >= 0 && writeAll(descriptor, data, size);
}

bool GStreamedFile::finish() {
    if (descriptor < 0) return false;
    bool ok = ::fsync(descriptor) == 0;
    if (::close(descriptor) != 0) ok = false;
    descriptor = -1;
    finished = ok;
    return ok;
}

bool GStreamedFile::publish() {
    bool ok = finished;
    if (ok) {
        enterNaming();
        ok = std::rename(temporaryPath.c_str(), path.c_str()) == 0;
        if (ok) temporaryPath.clear();
        leaveNaming();
    }
    if (!ok && !temporaryPath.empty()) {
        ::unlink(temporaryPath.c_str());
        temporaryPath.clear();
    }
    if (lockHolder >= 0) ::close(lockHolder);
    lockHolder = -1;
    unregisterTemporary(slot);
    return ok;
}

int openScratchFile(const std::string& directory) {
    const int descriptor = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (descriptor >= 0) return descriptor;
    // No unnamed files here: a named one, unlinked at once (inside the handshake, so a
    // signal cannot end the process between the two).
    enterNaming();
    int named = -1;
    for (int attempt = 0; attempt < 100 && named < 0; ++attempt) {
        const std::string name = temporaryNameFor(directory + "/scratch");
        named = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (named >= 0) ::unlink(name.c_str());
        else if (errno != EEXIST) break;
    }
    leaveNaming();
    return named;
}

bool writeWholeFile(const std::string& path, std::string bytes) {
    GOutputFile file(path);
    file.assign(std::move(bytes));
    return file.isOpen() && file.commit();
}

bool readWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    // Never blocking: a FIFO or a device at the path would hold the reader for ever.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) return false;
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > (64u << 20)) {
            ok = false;
            break;
        }
    }
    ::close(descriptor);
    return ok;
}

struct GSpareFiles::State {
    std::string prefix;  // of this tag's names: ".jamtiles-spare-TAG-"
    std::string own;     // of the names this process gives: prefix + a random part
    std::mutex lock;
    std::condition_variable wake;
    std::unordered_map<std::string, std::deque<std::string>> spares;  // by directory
    std::deque<std::string> removals;
    unsigned long counter = 0;
    bool leases = true;  // the file system grants them; without, nothing is written into
    bool stopping = false;
    std::thread remover;

    std::string newName(const std::string& beside) {
        std::lock_guard<std::mutex> guard(lock);
        return directoryOf(beside) + "/" + own + std::to_string(counter++);
    }
    void add(std::string&& name) {
        std::lock_guard<std::mutex> guard(lock);
        spares[directoryOf(name)].push_back(std::move(name));
    }

    void removeAll() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || !removals.empty(); });
            while (!removals.empty()) {
                const std::string name = std::move(removals.front());
                removals.pop_front();
                guard.unlock();
                ::unlink(name.c_str());
                guard.lock();
            }
            if (stopping) return;
        }
    }
};

GSpareFiles::GSpareFiles(const std::string& tag) : state(new State) {
    // A lease broken by someone opening a spare (only by its hidden name) signals SIGIO,
    // which would end the process: the lease is held for a moment only, ignore it.
    struct sigaction current;
    if (::sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        ::signal(SIGIO, SIG_IGN);
    }
    state->prefix = ".jamtiles-spare-" + (tag.empty() ? std::string() : tag + "-");
    std::random_device random;
    char part[32];
    std::snprintf(part, sizeof part, "%08x%08x-", random(), random());
    state->own = state->prefix + part;
    try {
        state->remover = std::thread([this] { state->removeAll(); });
    } catch (const std::system_error&) {
        // No thread: trim() removes at once.
    }
}

GSpareFiles::~GSpareFiles() {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stopping = true;
    }
    state->wake.notify_one();
    if (state->remover.joinable()) state->remover.join();
    for (const std::string& name : state->removals) ::unlink(name.c_str());
}

bool GSpareFiles::isSpareName(const char* name) const {
    if (std::strncmp(name, state->prefix.c_str(), state->prefix.size()) != 0) return false;
    // Without a tag, not another tag's ("3-of-8-..."): the random part has no "-of-".
    return std::strstr(name + state->prefix.size(), "-of-") == nullptr;
}

void GSpareFiles::keep(const std::string& path) { state->add(std::string(path)); }

int GSpareFiles::take(const std::string& target, std::string& path) {
    const std::string directory = directoryOf(target);
    for (;;) {
        std::string name;
        {
            std::lock_guard<std::mutex> guard(state->lock);
            if (!state->leases) return -1;
            const auto found = state->spares.find(directory);
            if (found == state->spares.end() || found->second.empty()) return -1;
            // The longest held first: its readers are the likeliest gone.
            name = std::move(found->second.front());
            found->second.pop_front();
        }
        const int descriptor =
            ::open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        struct stat status;
        bool usable = descriptor >= 0 && ::fstat(descriptor, &status) == 0 &&
                      S_ISREG(status.st_mode) && status.st_nlink == 1;
        if (usable && ::fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0) {
            // EAGAIN: someone holds it open (a reader of the tile it was). Anything else:
            // this file system grants no lease, so nothing proves a spare unread.
            if (errno != EAGAIN) {
                std::lock_guard<std::mutex> guard(state->lock);
                state->leases = false;
            }
            usable = false;
        }
        if (usable) {
            // With the lease granted nobody had it open; it has no other name, so from here
            // on only its hidden one reaches it. Written over from the start and cut to its
            // new length by commit(): its blocks are reused, where emptying it first would
            // free them (with online discard, a request to the device each) and allocate
            // new ones.
            ::fcntl(descriptor, F_SETLEASE, F_UNLCK);
            path = std::move(name);
            return descriptor;
        }
        if (descriptor >= 0) ::close(descriptor);
        std::lock_guard<std::mutex> guard(state->lock);
        state->removals.push_back(std::move(name));
        state->wake.notify_one();
    }
}

std::string GSpareFiles::hold(const std::string& path) {
    std::string name = state->newName(path);
    if (::link(path.c_str(), name.c_str()) != 0) return std::string();  // nothing to replace
    return name;
}

void GSpareFiles::settle(const std::string& name, bool replaced) {
    if (name.empty()) return;
    if (!replaced) {
        ::unlink(name.c_str());
        return;
    }
    state->add(std::string(name));
}

bool GSpareFiles::retire(const std::string& path) {
    std::string name = state->newName(path);
    if (::rename(path.c_str(), name.c_str()) != 0) return false;
    state->add(std::move(name));
    return true;
}

void GSpareFiles::drop(const std::string& directory) {
    std::deque<std::string> names;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        const auto found = state->spares.find(directory);
        if (found == state->spares.end()) return;
        names.swap(found->second);
        state->spares.erase(found);
    }
    for (const std::string& name : names) ::unlink(name.c_str());
}

void GSpareFiles::trim(std::size_t keep) {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        for (auto& directory : state->spares) {
            while (directory.second.size() > keep) {
                state->removals.push_back(std::move(directory.second.front()));
                directory.second.pop_front();
            }
        }
        if (state->remover.joinable()) {
            state->wake.notify_one();
            return;
        }
    }
    for (const std::string& name : state->removals) ::unlink(name.c_str());
    state->removals.clear();
}