// The interface of a snapshot format's reader, and what it is given. A reader walks its own
// document and hands each jam's raw fields (speeds as given, UTF-8 names, vertices in
// degrees, a place for messages) to the jam rules (input/jam_rules.h), which every format
// shares. Readers are listed by name in input/input_formats.cpp; the driver and the server
// take theirs from there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/jam.h"
#include "input/jam_rules.h"

// What a reader found besides the jams.
struct GSnapshotFacts {
    // When the snapshot says it was taken (milliseconds since 1970), or -1: not said.
    std::int64_t timeMillis = -1;
};

// The snapshot a reader reads.
struct GSnapshotInput {
    // The snapshot's bytes when they were read into memory; may be empty.
    const std::string& bytes;
    // Its path: what the reader opens when it needs more than bytes, and its name in
    // messages.
    std::string path;
    // bytes are the whole snapshot, also when empty: the file is never opened (a server's
    // snapshot, read once for its digest and its jams).
    bool inMemory = false;
    // FIELD=NAME: a field of the format's read from another name (GeoJSON's properties);
    // checked by the reader.
    std::vector<std::string> properties;
    // Where the reader says what it found besides the jams; may be null.
    GSnapshotFacts* facts = nullptr;
};

class GSnapshotReader {
  public:
    virtual ~GSnapshotReader() = default;

    // Adds the snapshot's jams to jams (and their speeds to speedSum and speedCount), in
    // document order, through the jam rules with settings and projection; up to threads
    // threads may read. Returns the bounds of the vertices read. Throws std::exception with
    // the format's message when the snapshot cannot be read, and whatever the rules throw.
    virtual GBounds read(const GSnapshotInput& input, const GProjection& projection,
                         const GReaderSettings& settings, int threads, GJamMap& jams,
                         std::int64_t& speedSum, int& speedCount) const = 0;
};
