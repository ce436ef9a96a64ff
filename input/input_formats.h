// The snapshot formats, one row each: a name for the command line, a sniffer of the
// content and the reader. Used by the driver and the server to read a snapshot.
#pragma once

#include <string>
#include <vector>

#include "input/snapshot_reader.h"

struct GInputFormat {
    const char* name;
    // What it is, in messages ("a GeoJSON FeatureCollection").
    const char* description;
    // Whether the snapshot's bytes look like this format (only the start is looked at).
    bool (*recognises)(const std::string& bytes);
    const GSnapshotReader& (*reader)();
};

// Every format, the default (xml) first.
const std::vector<GInputFormat>& inputFormats();
// Their names, in that order.
std::vector<std::string> inputFormatNames();

// The format named, or for "auto" the first whose sniffer recognises bytes; the default
// when bytes were not read (or are empty). Throws std::invalid_argument for an unknown
// name and for bytes that no format recognises (the message lists the formats).
const GInputFormat& inputFormatOf(const std::string& name, const std::string& bytes);
