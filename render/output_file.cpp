#include "render/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<unsigned long> temporaryCounter{0};

std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// ".name.PID.N.tmp" in the directory of path: hidden, and never a tile's own name.
std::string temporaryNameFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." +
           std::to_string(::getpid()) + "." + std::to_string(temporaryCounter++) + ".tmp";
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

// Gives an unnamed file (O_TMPFILE) the name target; fails with EEXIST when target exists.
bool linkUnnamed(int descriptor, const std::string& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

GOutputFile::GOutputFile(const std::string& path_) : path(path_), descriptor(-1), unnamed(false) {
    // An unnamed file in the tile's directory: it gets its name only once it is complete, in
    // one directory operation when the tile is new. Where the file system cannot do that,
    // a hidden temporary name is created exclusively (never through a symlink) instead.
    // 0666 before the umask, as for any file a program creates with fopen.
    descriptor = ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
        unnamed = true;
        return;
    }
    openNamedTemporary();
}

void GOutputFile::openNamedTemporary() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = temporaryNameFor(path);
        descriptor = ::open(temporaryPath.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    if (descriptor < 0) temporaryPath.clear();
}

GOutputFile::~GOutputFile() { discard(); }

bool GOutputFile::commit() {
    if (descriptor < 0) return false;
    bool ok = writeAll(descriptor, buffer);
    if (ok && unnamed) {
        if (linkUnnamed(descriptor, path)) {
            ok = ::close(descriptor) == 0;
            descriptor = -1;
            if (!ok) ::unlink(path.c_str());
            return ok;
        }
        // The tile exists (or /proc is missing): name the complete file under a temporary
        // name and rename it over the tile, which replaces a symlink rather than following it.
        temporaryPath = temporaryNameFor(path);
        if (!linkUnnamed(descriptor, temporaryPath)) {
            // Without /proc: write the buffer again, under a named temporary file.
            ::close(descriptor);
            descriptor = -1;
            temporaryPath.clear();
            unnamed = false;
            openNamedTemporary();
            if (descriptor < 0) return false;
            ok = writeAll(descriptor, buffer);
        }
    }
    if (::close(descriptor) != 0) ok = false;
    descriptor = -1;
    if (ok && std::rename(temporaryPath.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(temporaryPath.c_str());
    temporaryPath.clear();
    return ok;
}

void GOutputFile::discard() {
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
    if (!temporaryPath.empty()) {
        ::unlink(temporaryPath.c_str());
        temporaryPath.clear();
    }
}
