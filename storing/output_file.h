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

class GSpareFiles;

class GOutputFile {
  public:
    // Creates the file in the directory of path, or takes one of spares when it has one (the
    // file it replaces then becomes a spare); check isOpen().
    explicit GOutputFile(const std::string& path, GSpareFiles* spares = nullptr);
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
    GSpareFiles* spares = nullptr;
    std::string sparePath;  // the spare written into, renamed over path by commit()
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

// The files a synced level replaced, kept as hidden spares beside the tiles
// (".jamtiles-spare-..." in the tile's own directory) and written into in place of new
// files. Creating a file and freeing one cost a file system far more than rewriting one (an
// ext4 without a journal scans past every inode freed in the last minutes for each one it
// allocates), and an update replaces most files every minute; beside the tile, the spare
// and the tile swap names in one rename, and the old tile is the next spare. A spare is written into
// only when it has no other name (no tile is it) and nobody holds it open (a write lease on
// it is granted): a reader of the tile it once was never sees it change.
class GSpareFiles {
  public:
    // tag: part of the spares' names (a shard's own: "3-of-8"), so that processes writing
    // one level side by side never share one.
    explicit GSpareFiles(const std::string& tag);
    ~GSpareFiles();  // waits for the removals under way
    GSpareFiles(const GSpareFiles&) = delete;
    GSpareFiles& operator=(const GSpareFiles&) = delete;

    // Whether a file name in a tile directory is one of this tag's spares.
    bool isSpareName(const char* name) const;
    // The file at path is a spare: one found by listing a directory, or one taken and not
    // renamed away.
    void keep(const std::string& path);
    // A spare in the directory of target, opened for writing (at its start; commit() cuts it
    // to the new length), and its path; -1
    // when none can be had.
    int take(const std::string& target, std::string& path);
    // Before the file at path is replaced: a spare name for it ("" when there is no file),
    // settled once the replacement is known to have happened (then it is a spare) or not.
    std::string hold(const std::string& path);
    void settle(const std::string& name, bool replaced);
    // Makes the file at path a spare (a tile the snapshot no longer has); false when it
    // cannot (errno set).
    bool retire(const std::string& path);
    // Removes the spares of directory, so that it can be removed.
    void drop(const std::string& directory);
    // After a level: each directory keeps at most `keep` spares; the rest are removed off
    // the caller's path.
    void trim(std::size_t keep);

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
