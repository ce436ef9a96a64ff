#include "storing/tilejson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "base/platform.h"
#include "encoding/json_records.h"
#include "encoding/tile_kinds.h"
#include "encoding/vector_tile.h"
#include "jamgeometry/arrows.h"
#include "jamgeometry/zoom_scales.h"
#include "storing/leftovers.h"
#include "storing/output_file.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

// std::to_chars ignores the locale, so the decimal sign is a point, as JSON needs. The shortest
// form of a double takes at most 24 characters, so the buffer suffices and the error code is not
// looked at. No terminating null is written, hence the cut at result.ptr.
std::string numberText(double value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

namespace {

// How far beyond a vertex a level draws, in pixels of the level: the line is offset by
// three quarters of its width, and from there reach its round caps (half the width and
// the outline) or, from the first arrow level, the arrowhead's wings (2.5 line widths
// from its tip, which lies on the line) with the outline of its 1 px (at scale 1) mitred
// stroke, half the width over the sine of half the tip angle of 1 radian; one pixel more
// for antialiasing.
double reachInPixels(const JamGeometry::GZoomScales& scales, double outline) {
    const double offset = scales.lineWidth * 0.75;
    double reach = scales.lineWidth / 2 + outline;
    if (scales.zoom >= JamGeometry::FirstArrowZoom) {
        const double stroke = (scales.scale / 2.0 + outline) / std::sin(0.5);
        reach = std::max(reach, scales.lineWidth * 2.5 + stroke);
    }
    return offset + reach + 1;
}

template <class Calculus>
GShownBounds drawnBounds(const GTileSet& tileSet) {
    double reach = 0;  // metres, the most of any level
    for (int zoom = tileSet.minZoom; zoom <= tileSet.maxZoom; ++zoom) {
        const double width = static_cast<std::size_t>(zoom) < tileSet.lineWidths.size()
                                 ? tileSet.lineWidths[static_cast<std::size_t>(zoom)]
                                 : 0;
        const auto scales = JamGeometry::GZoomScales::of<Calculus>(zoom, tileSet.scale, width);
        reach = std::max(reach, reachInPixels(scales, tileSet.outlineWidth * tileSet.scale) *
                                    scales.metresPerPixel);
    }
    const double millionths = 1e6;
    return GShownBounds{
        std::floor(Calculus::longitudeOf(Calculus::mercatorX(tileSet.west) - reach) * millionths) /
            millionths,
        std::floor(Calculus::latitudeOf(Calculus::mercatorY(tileSet.south) - reach) * millionths) /
            millionths,
        std::ceil(Calculus::longitudeOf(Calculus::mercatorX(tileSet.east) + reach) * millionths) /
            millionths,
        std::ceil(Calculus::latitudeOf(Calculus::mercatorY(tileSet.north) + reach) * millionths) /
            millionths};
}

}  // namespace

GShownBounds shownBounds(const GTileSet& tileSet) {
    const bool web = tileSet.grid == 3857;
    const double limit = web ? 85.0511287798 : 89.5;
    if (!tileSet.hasBounds) return GShownBounds{-180, -limit, 180, limit};
    auto clamp = [](double value, double bound) {
        return std::max(-bound, std::min(bound, value));
    };
    const GShownBounds drawn = web ? drawnBounds<GWebMercator::GWMCalculus>(tileSet)
                                   : drawnBounds<GMercator::GMCalculus>(tileSet);
    return GShownBounds{clamp(drawn.west, 180), clamp(drawn.south, limit), clamp(drawn.east, 180),
                        clamp(drawn.north, limit)};
}

std::string tileSetJsonText(const GTileSet& tileSet) {
    const char* const encoding = tileSet.vectorTiles ? "mvt" : "png";
    const GTileKind* kind = GTileKinds::image(encoding, tileSet.scale);
    const GTileKind& image = kind != nullptr ? *kind : *GTileKinds::image(encoding, 1);
    const GTileKind* records = GTileKinds::recordsOf(image);
    const std::string suffix = image.suffix;
    const bool web = tileSet.grid == 3857;
    const std::string name =
        tileSet.tileBase + (web ? "{z}/{x}/{y}" + suffix : "{z}/{x}_{y}" + suffix);
    std::string text = "{\n";
    text += "  \"tilejson\": \"3.0.0\",\n";
    text += "  \"name\": \"jamtiles\",\n";
    text += "  \"description\": \"Road-traffic jams\",\n";
    text += "  \"tiles\": [" + GJson::quoted(name + image.extension) + "],\n";
    text += "  \"minzoom\": " + std::to_string(tileSet.minZoom) + ",\n";
    text += "  \"maxzoom\": " + std::to_string(tileSet.maxZoom) + ",\n";
    if (tileSet.hasBounds) {
        const GShownBounds bounds = shownBounds(tileSet);
        text += "  \"bounds\": [" + numberText(bounds.west) + ", " + numberText(bounds.south) +
                ", " + numberText(bounds.east) + ", " + numberText(bounds.north) + "],\n";
    }
    if (web) {
        text += "  \"scheme\": \"xyz\",\n";
    } else {
        // Not a standard scheme: columns from longitude 0 eastward, rows from the equator
        // northward, on the ellipsoidal Mercator grid; see the README for the conversion.
        text += "  \"jamtiles:grid\": \"EPSG:3395\",\n";
        text += "  \"jamtiles:names\": \"column_row\",\n";
    }
    if (tileSet.vectorTiles) {
        text += "  \"vector_layers\": " +
                GVectorTile::vectorLayersJson(tileSet.minZoom, tileSet.maxZoom) + ",\n";
    } else {
        if (records != nullptr) {
            text += "  \"jamtiles:json\": [" + GJson::quoted(name + records->extension) + "],\n";
        }
        text += "  \"jamtiles:tile_size\": " + std::to_string(256 * tileSet.scale) + ",\n";
        // The tile's size on the map, CSS pixels (an @2x image covers the same 256 with
        // 512 pixels): MapLibre takes a raster source without it for 512 and shows each
        // level's tiles one level deeper. Vector sources keep MapLibre's 512, the size
        // vector tiles are shown at.
        text += "  \"tileSize\": 256,\n";
    }
    for (const auto& field : jamtilesFields(tileSet)) {
        text += "  " + GJson::quoted(field.first) + ": " + field.second + ",\n";
    }
    text += "  \"attribution\": " + GJson::quoted(tileSet.attribution) + "\n";
    text += "}\n";
    return text;
}

// Strings are quoted here, but styleJson goes in as it stands, so it must already be valid JSON or
// it breaks every document that carries it.
std::vector<std::pair<std::string, std::string>> jamtilesFields(const GTileSet& tileSet) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!tileSet.drivingSide.empty()) {
        fields.emplace_back("jamtiles:driving_side", GJson::quoted(tileSet.drivingSide));
    }
    // The region list is written for "mixed" only, and as [] when no region is given. Two regions
    // A and B become ["A", "B"].
    if (tileSet.drivingSide == "mixed") {
        std::string list;
        for (const std::string& region : tileSet.leftHandRegions) {
            list += (list.empty() ? "" : ", ") + GJson::quoted(region);
        }
        fields.emplace_back("jamtiles:left_hand_regions", "[" + list + "]");
    }
    if (!tileSet.styleJson.empty()) fields.emplace_back("jamtiles:style", tileSet.styleJson);
    if (!tileSet.snapshotId.empty()) {
        fields.emplace_back("jamtiles:snapshot", GJson::quoted(tileSet.snapshotId));
        fields.emplace_back("jamtiles:time", GJson::quoted(tileSet.snapshotTime));
    }
    if (!tileSet.changesUrl.empty()) {
        fields.emplace_back("jamtiles:changes", GJson::quoted(tileSet.changesUrl));
    }
    return fields;
}

// Each member starts with a comma, so the text can only follow another member of the object. With
// no fields it is empty and the object stays valid.
std::string jamtilesMembers(const GTileSet& tileSet) {
    std::string text;
    for (const auto& field : jamtilesFields(tileSet)) {
        text += ", " + GJson::quoted(field.first) + ": " + field.second;
    }
    return text;
}

namespace {

void writeDocument(const std::string& path, const std::string& text) {
    // An unchanged document keeps its file, so that caches of it stay valid.
    std::string old;
    // When the old text cannot be read, the document is written, so a first run needs no case of
    // its own.
    if (readWholeFile(path, old) && old == text) return;
    if (!writeWholeFile(path, text)) throw std::runtime_error("JSON - Failed to write " + path);
}

}  // namespace

std::string vectorMetadataText(const GTileSet& tileSet) {
    const GShownBounds bounds = shownBounds(tileSet);
    // Every value a string, as in an MBTiles metadata table; "json" holds the layers.
    std::string text = "{\n";
    text += "  \"name\": \"jamtiles\",\n";
    text += "  \"description\": \"Road-traffic jams\",\n";
    text += "  \"type\": \"overlay\",\n";
    text += "  \"format\": \"pbf\",\n";
    text += "  \"minzoom\": \"" + std::to_string(tileSet.minZoom) + "\",\n";
    text += "  \"maxzoom\": \"" + std::to_string(tileSet.maxZoom) + "\",\n";
    text += "  \"bounds\": \"" + numberText(bounds.west) + "," + numberText(bounds.south) + "," +
            numberText(bounds.east) + "," + numberText(bounds.north) + "\",\n";
    text += "  \"attribution\": " + GJson::quoted(tileSet.attribution) + ",\n";
    // The layers are quoted as a whole, which makes them JSON text inside a JSON string: a reader
    // has to parse this value a second time.
    text += "  \"json\": " +
            GJson::quoted("{\"vector_layers\": " +
                          GVectorTile::vectorLayersJson(tileSet.minZoom, tileSet.maxZoom) + "}") +
            "\n";
    text += "}\n";
    return text;
}

// "out/jams.mbtiles" gives "out/jams.tiles.json". One extension at most is taken off, so
// "a.mbtiles.pmtiles" gives "a.mbtiles.tiles.json", and a name with neither keeps all of its text.
std::string archiveTileJsonPath(const std::string& archivePath) {
    for (const std::string extension : {".mbtiles", ".pmtiles"}) {
        if (archivePath.size() > extension.size() &&
            archivePath.compare(archivePath.size() - extension.size(), extension.size(),
                                extension) == 0) {
            return archivePath.substr(0, archivePath.size() - extension.size()) + ".tiles.json";
        }
    }
    return archivePath + ".tiles.json";
}

void writeArchiveTileJson(const std::string& archivePath, const GTileSet& tileSet) {
    const std::string path = archiveTileJsonPath(archivePath);
    // A run that writes an archive holds its directory's lock: a temporary file of the
    // document now is a killed run's.
    removeLeftoversOf(path, platform::wallClockNow());
    writeDocument(path, tileSetJsonText(tileSet));
}

// When tiles.json cannot be written, the exception leaves metadata.json as it was.
void writeTileJson(const std::string& root, const GTileSet& tileSet) {
    writeDocument(root + "/tiles.json", tileSetJsonText(tileSet));
    if (tileSet.vectorTiles) writeDocument(root + "/metadata.json", vectorMetadataText(tileSet));
}
