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
#include <system_error>
#include <thread>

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

GOutputFile::GOutputFile(const std::string& path_)
    : path(path_), descriptor(-1), unnamed(false), slot(-1), naming(false) {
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
    if (!temporaryPath.empty()) ::unlink(temporaryPath.c_str());
    forgetTemporary();
}

bool GOutputFile::commit() {
    if (descriptor < 0) return false;
    bool ok = writeAll(descriptor, buffer);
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
    if (ok && deferred != nullptr) deferred->hold(path);
    if (ok && std::rename(temporaryPath.c_str(), path.c_str()) != 0) ok = false;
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

struct GDeferredRemoval::State {
    std::string directory;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::string> held;
    std::atomic<unsigned long> counter{0};
    bool stopping = false;
    std::thread remover;

    void removeAll() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return stopping || !held.empty(); });
            while (!held.empty()) {
                const std::string name = std::move(held.front());
                held.pop_front();
                guard.unlock();
                ::unlink(name.c_str());
                guard.lock();
            }
            if (stopping) return;
        }
    }
};

GDeferredRemoval::GDeferredRemoval(const std::string& directory) : state(new State) {
    state->directory = directory;
    // The name is ours: anything but a real directory there (a symlink to elsewhere, whose
    // files the clean-up below would remove) is replaced by one.
    struct stat status;
    if (::lstat(directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        ::unlink(directory.c_str());
    }
    ::mkdir(directory.c_str(), 0700);
    // Whatever a killed run left here is ours and old.
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strncmp(entry->d_name, "held-", 5) == 0) {
                ::unlink((directory + "/" + entry->d_name).c_str());
            }
        }
        ::closedir(listing);
    }
    try {
        state->remover = std::thread([this] { state->removeAll(); });
    } catch (const std::system_error&) {
        // No thread: hold() unlinks at once.
    }
}

GDeferredRemoval::~GDeferredRemoval() {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->stopping = true;
    }
    state->wake.notify_one();
    if (state->remover.joinable()) state->remover.join();
    for (const std::string& name : state->held) ::unlink(name.c_str());
}

void GDeferredRemoval::hold(const std::string& path) {
    const std::string name = state->directory + "/held-" + std::to_string(::getpid()) + "-" +
                             std::to_string(state->counter++);
    if (::link(path.c_str(), name.c_str()) != 0) return;  // nothing to replace
    if (!state->remover.joinable()) {
        ::unlink(name.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> guard(state->lock);
        state->held.push_back(name);
    }
    state->wake.notify_one();
}