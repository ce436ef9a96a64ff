// The snapshot read by several threads: the document's top-level elements are split into
// runs of about equal size, each run is parsed by libxml2 as a document of its own (inside
// a copy of the root's start tag) and read by a jam reader of its own, counting its jams
// from where the runs before it end; the jams are then joined in document order. Only a
// plain document is taken (UTF-8, no DOCTYPE, CDATA section or processing instruction,
// nothing but blanks after the root, a prolog of the XML declaration, blanks and comments);
// anything else, and any error or refusal, declines, and the caller reads the document the
// classic way, which gives every message as it always has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input/jam_reader.h"
#include "input/xml_source.h"

// True when the jams, bounds and speed figures of bytes were read (added to those given,
// which must be empty); false when the caller must read it the classic way (nothing given
// was changed).
bool readJamsInParallel(const std::string& bytes, const GProjection& projection,
                        const GReaderSettings& settings, int threads, GJamMap& jams,
                        GBounds& bounds, std::int64_t& speedSum, int& speedCount);

// The jams of a snapshot, and their bounds: read in parts from bytes when that can be done,
// else by the classic read of the document open() parses (its messages and failures as they
// always were). Empty bytes: the classic read.
GBounds readSnapshotJams(const std::string& bytes,
                         const std::function<std::unique_ptr<GXmlSource>()>& open,
                         const GProjection& projection, const GReaderSettings& settings,
                         int threads, GJamMap& jams, std::int64_t& speedSum, int& speedCount);
