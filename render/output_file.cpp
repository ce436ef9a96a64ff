/*
 * Collects a file's content in memory and publishes it under its final name in one step. The
 * constructor opens an unnamed file in the target directory, or a named temporary one where that
 * fails. commit writes the buffer, then links the unnamed file straight to a free path; if the
 * path is taken, it goes through a temporary name and a rename, because a link cannot replace an
 * existing file.
 */
#include "render/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<unsigned long> temporaryCounter{0};

// The temporary file must be in the target's directory, as links and renames do not cross file
// systems. "a/b.png" gives "a", "/b.png" gives "/" and "b.png" gives ".".
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int descriptor, const std::string& data) {
    const char* next = data.data();
    std::size_t left = data.size();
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

}  // namespace

// The process id separates processes and the counter separates calls within one: "out/7.png" in
// process 41 at count 3 becomes "out/.7.png.41.3.tmp".
std::string temporaryNameFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." +
           std::to_string(::getpid()) + "." + std::to_string(temporaryCounter++) + ".tmp";
}

GOutputFile::GOutputFile(const std::string& path_) : path(path_), descriptor(-1), unnamed(false) {
    // 0666 before the umask, as for any file a program creates with fopen.
    descriptor = ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        unnamed = true;
        return;
    }
    createNamed();
}

void GOutputFile::createNamed() {
    // Exclusive and never through a symlink.
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = temporaryNameFor(path);
        descriptor = ::open(temporaryPath.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    // Without a file of our own there must be no name left, or the destructor would unlink a file
    // it did not create.
    if (descriptor < 0) temporaryPath.clear();
}

bool GOutputFile::linkUnnamed(const std::string& target) {
    // AT_EMPTY_PATH needs no /proc but a privilege; the /proc link works for everyone.
    if (::linkat(descriptor, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return true;
    // The name is taken, so the second way would fail as well.
    if (errno == EEXIST) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool GOutputFile::nameUnnamed() {
    temporaryPath = temporaryNameFor(path);
    if (linkUnnamed(temporaryPath)) return true;
    temporaryPath.clear();
    return false;
}

GOutputFile::~GOutputFile() {
    if (descriptor >= 0) ::close(descriptor);
    if (!temporaryPath.empty()) ::unlink(temporaryPath.c_str());
}

bool GOutputFile::commit() {
    if (descriptor < 0) return false;
    bool ok = writeAll(descriptor, buffer);
    if (ok && unnamed && linkUnnamed(path)) {
        // A new tile: named in one directory operation, no temporary name at all.
        ok = ::close(descriptor) == 0;
        descriptor = -1;
        // The link has already made the file visible, so a failed close has to take the name away
        // again.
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
    // Closed before the rename, so that a write error reported only at close keeps the old file in
    // place.
    if (::close(descriptor) != 0) ok = false;
    descriptor = -1;
    if (ok && std::rename(temporaryPath.c_str(), path.c_str()) != 0) ok = false;
    if (!ok && !temporaryPath.empty()) ::unlink(temporaryPath.c_str());
    temporaryPath.clear();
    return ok;
}
