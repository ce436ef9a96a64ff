// A tile file written in full before it gets its name (an unnamed file linked in place, or a
// temporary name renamed over the tile), so that a reader of the tree sees the old file or
// the new one, never a partial one, and a symlink at the tile's path is replaced rather than
// followed. Used by the tile writers.
#pragma once

#include <string>
#include <utility>

class GOutputFile {
  public:
    // Creates the unnamed or temporary file in the directory of path; check isOpen().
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

    // Writes the buffer, closes the file and gives it the final path. Returns false on any
    // failure, leaving no temporary file behind.
    bool commit();

    // Removes the temporary file; later calls do nothing.
    void discard();

  private:
    void openNamedTemporary();

    std::string path;
    std::string temporaryPath;
    std::string buffer;
    int descriptor;
    bool unnamed;  // descriptor is an O_TMPFILE file with no name yet
};
