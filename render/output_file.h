// A tile file written in full under a temporary name beside its final path and renamed over
// it, so that a reader of the tree sees the old file or the new one, never a partial one,
// and a symlink at the final path is replaced rather than followed. Used by the tile writers.
#pragma once

#include <string>

class GOutputFile {
public:
    // Creates the temporary file exclusively (never through a symlink); check isOpen().
    explicit GOutputFile(const std::string& path);
    ~GOutputFile();  // removes the temporary file unless commit() succeeded
    GOutputFile(const GOutputFile&) = delete;
    GOutputFile& operator=(const GOutputFile&) = delete;

    bool isOpen() const { return descriptor >= 0; }

    // Appends to the buffer; nothing reaches the disk before commit().
    void append(const std::string& data) { buffer += data; }
    void append(const char* data, std::size_t size) { buffer.append(data, size); }

    // Writes the buffer, closes the file and renames it over the final path. Returns false
    // on any failure, after removing the temporary file.
    bool commit();

    // Removes the temporary file; later calls do nothing.
    void discard();

private:
    std::string path;
    std::string temporaryPath;
    std::string buffer;
    int descriptor;
};
