#include "storing/tilejson.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "base/platform.h"
#include "encoding/json_records.h"
#include "encoding/tile_kinds.h"
#include "encoding/vector_tile.h"
#include "storing/leftovers.h"
#include "storing/output_file.h"

std::string numberText(double value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

GShownBounds shownBounds(const GTileSet& tileSet) {
    const double limit = tileSet.grid == 3857 ? 85.0511287798 : 89.5;
    if (!tileSet.hasBounds) return GShownBounds{-180, -limit, 180, limit};
    auto clamp = [](double value, double bound) {
        return std::max(-bound, std::min(bound, value));
    };
    return GShownBounds{clamp(tileSet.west, 180), clamp(tileSet.south, limit),
                        clamp(tileSet.east, 180), clamp(tileSet.north, limit)};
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
    }
    for (const auto& field : jamtilesFields(tileSet)) {
        text += "  " + GJson::quoted(field.first) + ": " + field.second + ",\n";
    }
    text += "  \"attribution\": " + GJson::quoted(tileSet.attribution) + "\n";
    text += "}\n";
    return text;
}

std::vector<std::pair<std::string, std::string>> jamtilesFields(const GTileSet& tileSet) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!tileSet.drivingSide.empty()) {
        fields.emplace_back("jamtiles:driving_side", GJson::quoted(tileSet.drivingSide));
    }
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
    text += "  \"json\": " +
            GJson::quoted("{\"vector_layers\": " +
                          GVectorTile::vectorLayersJson(tileSet.minZoom, tileSet.maxZoom) + "}") +
            "\n";
    text += "}\n";
    return text;
}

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

void writeTileJson(const std::string& root, const GTileSet& tileSet) {
    writeDocument(root + "/tiles.json", tileSetJsonText(tileSet));
    if (tileSet.vectorTiles) writeDocument(root + "/metadata.json", vectorMetadataText(tileSet));
}
