// A snapshot of any input format read into the run's jams: the XML as readSnapshotJams
// reads it, a JSON document by its own reader. One call for the batch and the server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "input/json_jams.h"
#include "input/parallel_read.h"

struct GInputSettings {
    std::string format;  // "xml", "geojson", "waze"; empty: recognised from the content
    GPropertyNames properties;
};

// The format to read bytes as: the one given, else sniffFormat's.
GInputFormat inputFormatOf(const GInputSettings& input, const std::string& bytes,
                           const std::string& name);

// The jams of the snapshot in bytes (name: its path, for messages) read as format; open
// parses the XML document when it cannot be read from bytes in parts (bytes may then be
// empty). facts says what a JSON document held besides its jams.
GBounds readSnapshotOfFormat(GInputFormat format, const GInputSettings& input,
                             const std::string& bytes, const std::string& name,
                             const std::function<std::unique_ptr<GXmlSource>()>& open,
                             const GProjection& projection, const GReaderSettings& settings,
                             int threads, GJamMap& jams, std::int64_t& speedSum, int& speedCount,
                             GFeedFacts& facts);
