// The snapshot read by several threads: the document's top-level elements are split into
// runs of about equal size, each run is parsed by libxml2 as a document of its own (inside
// a copy of the root's start tag) and read by a jam reader of its own, counting its jams
// from where the runs before it end; the jams are then joined in document order. Only a
// plain document is taken (UTF-8, no DOCTYPE, CDATA section or processing instruction,
// nothing but blanks after the root, a prolog of the XML declaration, blanks and comments);
// anything else, and any error or refusal, declines, and the caller walks the whole
// document's tree, which gives every message of the format.
#pragma once

#include <cstdint>
#include <string>

#include "input/jam.h"
#include "input/jam_rules.h"

// True when the jams, bounds and speed figures of bytes were read (added to those given,
// which must be empty); false when the caller must walk the whole document (nothing given
// was changed).
bool readJamsInParallel(const std::string& bytes, const GProjection& projection,
                        const GReaderSettings& settings, int threads, GJamMap& jams,
                        GBounds& bounds, std::int64_t& speedSum, int& speedCount);
