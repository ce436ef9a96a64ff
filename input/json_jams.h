// The JSON inputs: a GeoJSON FeatureCollection (RFC 7946) and the Waze jams feed. Each is
// read into raw jams (input/raw_jam.h), which the jam reader's rules then turn into the
// run's jams, in parts by several threads, as the XML's are.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "input/jam_reader.h"
#include "input/json_document.h"
#include "input/raw_jam.h"

// json: a JSON document whose top level decides between the two.
enum class GInputFormat { xml, geojson, waze, json };

// "xml", "geojson", "waze".
const char* formatName(GInputFormat format);

// The format of a snapshot's bytes: XML when its first character after blanks and a byte
// order mark is '<', json when it is '{' or '['. Throws std::runtime_error naming the
// three formats for anything else.
GInputFormat sniffFormat(const std::string& bytes, const std::string& name);
// geojson or waze by the document's top level (a FeatureCollection, an object with a
// "jams" array); throws as sniffFormat.
GInputFormat sniffJsonFormat(const GJsonDocument& document);

// The names of the five properties a GeoJSON feature's jam is read from.
struct GPropertyNames {
    std::string speed = "speed";
    std::string maxSpeed = "maxSpeed";
    std::string region = "region";
    std::string from = "from";
    std::string to = "to";

    // Sets one from "FIELD=NAME" (FIELD one of the five defaults); false when malformed.
    bool set(const std::string& assignment);
};

// What a JSON document held besides its jams.
struct GFeedFacts {
    std::int64_t endTimeMillis = -1;  // the Waze feed's time, or -1
    long alerts = 0;                  // Waze: read past, not drawn
    long irregularities = 0;
    std::map<std::string, long> skipped;  // GeoJSON features by geometry type, not jams
};

// Each reads document's jams into raws and facts; throw std::runtime_error naming the
// feature or jam that cannot be a jam.
void readGeoJson(const GJsonDocument& document, const GPropertyNames& names, GRawJams& raws,
                 GFeedFacts& facts);
void readWazeFeed(const GJsonDocument& document, GRawJams& raws, GFeedFacts& facts);

// The run's jams of raws by the jam reader's rules (names, colours, style, driving side,
// bounds), read in parts by up to threads threads; throws naming the first jam refused.
GBounds buildJams(const GRawJams& raws, const GProjection& projection,
                  const GReaderSettings& settings, int threads, GJamMap& jams,
                  std::int64_t& speedSum, int& speedCount);

// The whole read of a JSON snapshot of format (geojson, waze or json) from bytes; name starts
// the messages. The warnings of facts (skipped features, Waze alerts) are printed here.
GBounds readJsonSnapshot(GInputFormat format, const std::string& bytes, const std::string& name,
                         const GPropertyNames& names, const GProjection& projection,
                         const GReaderSettings& settings, int threads, GJamMap& jams,
                         std::int64_t& speedSum, int& speedCount, GFeedFacts& facts);
