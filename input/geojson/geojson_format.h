// The GeoJSON snapshot format (RFC 7946): its row of the format list. Every LineString
// feature of a FeatureCollection is a jam, every part of a MultiLineString one jam, in
// feature order, positions [longitude, latitude]; the jam's fields are the properties
// speed, maxSpeed, region, from and to, or the names given for them. Features of other
// geometry types, or without one, are left out and counted in one warning.
#pragma once

#include <map>
#include <string>

#include "input/input_formats.h"
#include "input/json/json_document.h"
#include "input/json/json_fields.h"

GInputFormat geoJsonInputFormat();

// The names of the five properties a feature's jam is read from.
struct GPropertyNames {
    std::string speed = "speed";
    std::string maxSpeed = "maxSpeed";
    std::string region = "region";
    std::string from = "from";
    std::string to = "to";

    // Sets one from "FIELD=NAME" (FIELD one of the five defaults); false when malformed.
    bool set(const std::string& assignment);
};

// The jams of document into raws; skipped counts the features left out by geometry type.
// Throws std::runtime_error naming the feature that cannot be a jam.
void readGeoJson(const GJsonDocument& document, const GPropertyNames& names, GRawJams& raws,
                 std::map<std::string, long>& skipped);
