// A tile file written in full before it gets the tile's name, so that a reader of the tree
// sees the old file or the new one, never a partial one, and a symlink at the tile's path is
// replaced rather than followed. Used by the tile writers.
//
// The file is created unnamed (O_TMPFILE) in the tile's directory, and locked (flock)
// until its temporary name is gone, so that the clean-up of another process, in another
// PID namespace or on another machine sharing the volume, knows it is being written. On commit a new tile is
// linked in place; an existing tile is replaced by linking the file under a hidden
// temporary name and renaming it over the tile, so a run killed at any moment leaves a
// named temporary file only between those two calls. Where the file system has no unnamed
// files, or one cannot be linked (no /proc and no privilege), the file is created under its
// temporary name instead.
#pragma once

#include <memory>
#include <string>
#include <utility>

class GDeferredRemoval;

class GOutputFile {
  public:
    // Creates the file in the directory of path; check isOpen().
    explicit GOutputFile(const std::string& path);
    ~GOutputFile();  // removes the temporary file unless commit() succeeded
    GOutputFile(const GOutputFile&) = delete;
    GOutputFile& operator=(const GOutputFile&) = delete;

    bool isOpen() const { return descriptor >= 0; }

    // Appends to the buffer; nothing reaches the disk before commit().
    void append(const std::string& data) { buffer += data; }
    void append(const char* data, std::size_t size) { buffer.append(data, size); }
    // The whole content at once, taken over without a copy.
    void assign(std::string&& data) { buffer = std::move(data); }

    // Writes the buffer, closes the file and renames it over the path. Returns false on any
    // failure, leaving no temporary file behind.
    bool commit();

    // A file this one replaces is handed to removal first, so that the rename does not wait
    // while the file system frees it.
    void releaseReplacedTo(GDeferredRemoval* removal) { deferred = removal; }
    // The path is known to hold a file: skip trying to link a new tile in its place.
    void expectReplacing() { replacing = true; }

  private:
    void createNamed();
    bool linkUnnamed(const std::string& target);
    bool nameUnnamed();
    void forgetTemporary();

    std::string path;
    std::string temporaryPath;
    std::string buffer;
    int descriptor;
    bool unnamed;  // descriptor is an O_TMPFILE file with no name yet
    int slot;      // where the termination handler finds the temporary name, or -1
    bool naming;   // counted among the writers the termination handler waits for
    GDeferredRemoval* deferred = nullptr;
    bool replacing = false;
};

// A large file (an archive) written straight to disk under a hidden temporary name beside
// path, ".NAME.PID.N.tmp", and renamed over path by commit(): a reader of path sees the
// previous file or the complete new one. The temporary file is locked (flock) while it
// exists; the termination handler removes it; one left by a killed process is removed by
// removeLeftoversOf(path, ...).
class GStreamedFile {
  public:
    // Creates the temporary file exclusively; check isOpen().
    explicit GStreamedFile(const std::string& path);
    ~GStreamedFile();  // removes the temporary file unless commit() succeeded
    GStreamedFile(const GStreamedFile&) = delete;
    GStreamedFile& operator=(const GStreamedFile&) = delete;

    bool isOpen() const { return descriptor >= 0; }
    // Where the content is being written, for libraries that open files by name.
    const std::string& temporaryName() const { return temporaryPath; }

    bool write(const char* data, std::size_t size);
    bool write(const std::string& data) { return write(data.data(), data.size()); }
    // Makes the content durable, then renames it over path. False on any failure, leaving
    // no temporary file and whatever was at path untouched.
    bool commit() { return finish() && publish(); }
    // The two halves, for files that go in place together: the content on disk and the
    // file closed; the rename.
    bool finish();
    bool publish();

  private:
    std::string path;
    std::string temporaryPath;
    int descriptor = -1;
    int slot = -1;
    int lockHolder = -1;  // keeps the writer's lock on the temporary file
    bool finished = false;
};

// An unnamed scratch file in directory, gone when closed (also when the process is
// killed); -1 when none can be made.
int openScratchFile(const std::string& directory);

// Files that replaced tiles held, linked into a hidden directory of the tree and unlinked
// there by a thread of their own. Freeing a replaced file costs a file system about twice
// what creating one does; an update run replaces most JSON files every minute. Files left
// by a killed run are removed when the next one starts.
class GDeferredRemoval {
  public:
    // directory: created if missing and emptied of earlier runs' files.
    explicit GDeferredRemoval(const std::string& directory);
    ~GDeferredRemoval();  // unlinks everything still held
    GDeferredRemoval(const GDeferredRemoval&) = delete;
    GDeferredRemoval& operator=(const GDeferredRemoval&) = delete;

    // Links the file at path (if there is one) into the directory, to be unlinked later.
    void hold(const std::string& path);

  private:
    struct State;
    std::unique_ptr<State> state;
};

// Installs handlers for SIGTERM, SIGINT, SIGHUP and SIGQUIT (unless ignored) that remove
// the temporary files being written and then end the process as the signal would have.
// Called once by the driver.
void removeTemporariesOnTermination();

// The directory of a path ("." for a bare name) and its last component.
std::string directoryOf(const std::string& path);
std::string fileNameOf(const std::string& path);

// The hidden temporary name of a tile file: ".NAME.PID.N.tmp" beside it, never a tile's own
// name. N counts the files of this process.
std::string temporaryNameFor(const std::string& path);

// Writes bytes as the whole file at path, atomically like every tile file; false on any
// failure, leaving nothing behind.
bool writeWholeFile(const std::string& path, std::string bytes);

// Reads the whole regular file at path (never through a symlink, never waiting on a FIFO or
// a device, at most 64 MiB); false when it cannot.
bool readWholeFile(const std::string& path, std::string& bytes);
