#include "render/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

std::atomic<unsigned long> temporaryCounter{0};

// ".name.PID.N.tmp" in the directory of path: hidden, and never a tile's own name.
std::string temporaryNameFor(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." +
           std::to_string(::getpid()) + "." + std::to_string(temporaryCounter++) + ".tmp";
}

}  // namespace

GOutputFile::GOutputFile(const std::string& path_) : path(path_), descriptor(-1) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporaryPath = temporaryNameFor(path);
        // 0666 before the umask, as for any file a program creates with fopen.
        descriptor = ::open(temporaryPath.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (descriptor >= 0 || errno != EEXIST) break;
    }
    if (descriptor < 0) temporaryPath.clear();
}

GOutputFile::~GOutputFile() { discard(); }

bool GOutputFile::commit() {
    if (descriptor < 0) return false;
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    bool ok = true;
    while (left > 0) {
        const ssize_t written = ::write(descriptor, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(descriptor) != 0) ok = false;
    descriptor = -1;
    if (ok && std::rename(temporaryPath.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(temporaryPath.c_str());
    }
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
