/*
 * Turns a parsed GeoJSON document into raw jams and hands them to buildJams with the run's jam
 * map. The reader first settles which property names to look for; readGeoJson then walks the
 * features in order, readProperties takes a feature's speeds and names, and readLine appends its
 * vertices to one flat array that the jams share. A raw jam refers to its vertices by first vertex
 * and count, so the array must stay whole until buildJams has run. Broken structure stops the
 * whole read, while features of other geometry types are counted and reported at the end.
 */
#include "input/geojson/geojson_format.h"

#include <stdexcept>
#include <string>

#include "base/console.h"
#include "base/platform.h"

using namespace jsonfields;

namespace {

// The jam's fields from a feature's properties (null or absent: none given).
void readProperties(simdjson::dom::element feature, const GPropertyNames& names,
                    const std::string& where, GRawJam& raw) {
    simdjson::dom::element properties;
    simdjson::dom::object object;
    simdjson::dom::object featureObject;
    if (feature.get_object().get(featureObject) != simdjson::SUCCESS ||
        !member(featureObject, "properties", properties)) {
        return;
    }
    if (properties.get_object().get(object) != simdjson::SUCCESS) {
        refuse(where,
               std::string("\"properties\" is ") + jsonTypeName(properties) + ", not an object");
    }
    requireShortStrings(properties, where);
    simdjson::dom::element value;
    if (member(object, names.speed, value)) raw.speed = byteNumber(value, where, names.speed);
    if (member(object, names.maxSpeed, value)) {
        raw.maxSpeed = byteNumber(value, where, names.maxSpeed);
    }
    // The order from, to, region has to match raws.labels in readGeoJson, so that index k means
    // the same field in both.
    const std::string* const fields[3] = {&names.from, &names.to, &names.region};
    for (int k = 0; k < 3; ++k) {
        if (!member(object, *fields[k], value)) continue;
        raw.names[k] = text(value, where, *fields[k]);
        raw.present[k] = true;
    }
}

// One line's positions onto raws; refuses an empty line and anything but positions.
void readLine(simdjson::dom::element line, const std::string& where, GRawJams& raws, GRawJam& raw) {
    simdjson::dom::array positions;
    if (line.get_array().get(positions) != simdjson::SUCCESS) {
        refuse(where,
               std::string("a line's coordinates are ") + jsonTypeName(line) + ", not an array");
    }
    // coordinates holds two numbers per vertex, so half its size is the index of the next vertex.
    // With 10 numbers stored the line starts at vertex 5; after three more positions the size is
    // 16 and the count below is 16 / 2 - 5 = 3.
    raw.firstVertex = raws.coordinates.size() / 2;
    for (simdjson::dom::element position : positions) {
        simdjson::dom::array pair;
        // Values after the second, such as an altitude, are accepted and ignored.
        if (position.get_array().get(pair) != simdjson::SUCCESS || pair.size() < 2) {
            refuse(where, "a position is not an array of longitude and latitude");
        }
        simdjson::dom::element longitude, latitude;
        if (pair.at(0).get(longitude) != simdjson::SUCCESS ||
            pair.at(1).get(latitude) != simdjson::SUCCESS) {
            refuse(where, "a position is not an array of longitude and latitude");
        }
        addVertex(raws, number(longitude, where, "longitude"), number(latitude, where, "latitude"),
                  where);
    }
    raw.vertices = raws.coordinates.size() / 2 - raw.firstVertex;
    if (raw.vertices == 0) refuse(where, "a line without coordinates");
}

}  // namespace

void readGeoJson(const GJsonDocument& document, const GPropertyNames& names, GRawJams& raws,
                 std::map<std::string, long>& skipped) {
    raws.itemName = "feature";
    raws.document = document.name();
    raws.labels[0] = names.from;
    raws.labels[1] = names.to;
    raws.labels[2] = names.region;
    simdjson::dom::object top;
    std::string_view type;
    // simdjson carries the error of a failed step through the chain, so a missing "type" and one
    // that is not a string end in the same refusal.
    if (document.root().get_object().get(top) != simdjson::SUCCESS ||
        top.at_key("type").get_string().get(type) != simdjson::SUCCESS ||
        type != "FeatureCollection") {
        throw std::runtime_error(document.name() + " is not a GeoJSON FeatureCollection");
    }
    simdjson::dom::array features;
    if (top.at_key("features").get_array().get(features) != simdjson::SUCCESS) {
        throw std::runtime_error(document.name() +
                                 ": the FeatureCollection has no \"features\" array");
    }
    for (simdjson::dom::key_value_pair field : top) {
        if (field.key != "features") requireShortStrings(field.value, document.name());
    }
    // Only a starting size: a MultiLineString adds one jam per part and a skipped feature adds
    // none.
    raws.jams.reserve(features.size());
    long index = 0;
    for (simdjson::dom::element feature : features) {
        const std::string where = itemPlace(document.name(), "feature", index);
        simdjson::dom::object object;
        if (feature.get_object().get(object) != simdjson::SUCCESS) {
            refuse(where, std::string("is ") + jsonTypeName(feature) + ", not an object");
        }
        std::string_view featureType;
        if (object.at_key("type").get_string().get(featureType) != simdjson::SUCCESS ||
            featureType != "Feature") {
            refuse(where, "is not a Feature (\"type\": \"Feature\")");
        }
        for (simdjson::dom::key_value_pair field : object) {
            // The properties are checked in readProperties, and the geometry further down when its
            // type is skipped.
            if (field.key != "geometry" && field.key != "properties") {
                requireShortStrings(field.value, where);
            }
        }
        simdjson::dom::element geometry;
        if (!member(object, "geometry", geometry)) {
            ++skipped["without geometry"];
            // index advances on skipped features too, so raw.feature and the messages keep the
            // position in the document: after a skipped feature 0 the next one is still feature 1.
            ++index;
            continue;
        }
        simdjson::dom::object shape;
        std::string_view shapeType;
        if (geometry.get_object().get(shape) != simdjson::SUCCESS ||
            shape.at_key("type").get_string().get(shapeType) != simdjson::SUCCESS) {
            refuse(where, "its geometry is not an object with a \"type\"");
        }
        const bool single = shapeType == "LineString";
        if (!single && shapeType != "MultiLineString") {
            requireShortStrings(geometry, where);
            // The type is a view into the document, so it is copied to serve as the key, cut to 64
            // bytes to bound its length in the final message.
            ++skipped[std::string(shapeType.substr(0, 64))];
            ++index;
            continue;
        }
        simdjson::dom::element coordinates;
        if (!member(shape, "coordinates", coordinates))
            refuse(where, "its geometry has no coordinates");
        GRawJam raw;
        raw.feature = static_cast<int>(index);
        // Read once, before the geometry is split, so the parts of a MultiLineString share the
        // same speeds and names.
        readProperties(feature, names, where, raw);
        if (single) {
            readLine(coordinates, where, raws, raw);
            raws.jams.push_back(raw);
        } else {
            simdjson::dom::array lines;
            if (coordinates.get_array().get(lines) != simdjson::SUCCESS || lines.size() == 0) {
                refuse(where, "a MultiLineString without lines");
            }
            int part = 0;
            for (simdjson::dom::element line : lines) {
                raw.part = part;
                // readLine overwrites the vertex range of the reused raw, and push_back stores a
                // copy, so earlier parts keep their own range.
                readLine(line, where + ", part " + std::to_string(part), raws, raw);
                raws.jams.push_back(raw);
                ++part;
            }
        }
        ++index;
    }
}

// Splits at the first '=', so "speed=v=1" maps speed to "v=1". "speed=" is refused because nothing
// follows the sign, and "=x" because an empty field matches no default. A field set twice keeps
// the last name.
bool GPropertyNames::set(const std::string& assignment) {
    const std::size_t equals = assignment.find('=');
    if (equals == std::string::npos || equals + 1 >= assignment.size()) return false;
    const std::string field = assignment.substr(0, equals);
    std::string* const fields[] = {&speed, &maxSpeed, &region, &from, &to};
    // Must stay in the order of fields above, since the matching index selects the member to set.
    const char* const defaults[] = {"speed", "maxSpeed", "region", "from", "to"};
    for (int k = 0; k < 5; ++k) {
        if (field == defaults[k]) {
            *fields[k] = assignment.substr(equals + 1);
            return true;
        }
    }
    return false;
}

namespace {

bool recognisesGeoJson(const std::string& bytes) {
    return topLevelMember(bytes, "type", "FeatureCollection");
}

class GGeoJsonReader : public GSnapshotReader {
  public:
    GBounds read(const GSnapshotInput& input, const GProjection& projection,
                 const GReaderSettings& settings, int threads, GJamMap& jams,
                 std::int64_t& speedSum, int& speedCount) const override {
        GPropertyNames names;
        for (const std::string& property : input.properties) {
            if (!names.set(property)) {
                throw std::invalid_argument(
                    "A property must be FIELD=NAME with FIELD one of "
                    "speed, maxSpeed, region, from, to, not \"" +
                    property + "\".");
            }
        }
        std::string own;
        // The path is opened only when no bytes were passed and the snapshot is not marked as in
        // memory, so an empty in-memory snapshot goes to the parser instead of being looked up as
        // a file.
        if (input.bytes.empty() && !input.inMemory && !platform::readRegularFile(input.path, own)) {
            throw std::runtime_error(input.path + " cannot be read.");
        }
        std::map<std::string, long> skipped;
        GRawJams raws;
        // The raw jams' names are views into the document: it lives until they are built.
        const GJsonDocument document(own.empty() ? input.bytes : own, input.path);
        readGeoJson(document, names, raws, skipped);
        const GBounds bounds =
            buildJams(raws, projection, settings, threads, jams, speedSum, speedCount);
        if (!skipped.empty()) {
            long total = 0;
            std::string kinds;
            // The map is sorted by type: two Points and one feature without geometry give "Skipped
            // 3 features that cannot be jams (Point 2, without geometry 1)."
            for (const auto& [type, number] : skipped) {
                total += number;
                kinds += (kinds.empty() ? "" : ", ") + type + " " + std::to_string(number);
            }
            printMessage("Skipped " + std::to_string(total) + " feature" + (total == 1 ? "" : "s") +
                         " that cannot be jams (" + kinds + ").");
        }
        return bounds;
    }
};

const GSnapshotReader& geoJsonReader() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the class has no data members for callers to disturb.
    static const GGeoJsonReader reader;
    return reader;
}

}  // namespace

GInputFormat geoJsonInputFormat() {
    return GInputFormat{"geojson", "a GeoJSON FeatureCollection", &recognisesGeoJson,
                        &geoJsonReader};
}
