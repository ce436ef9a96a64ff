/*
 * Decides which format a snapshot is in and reads a JSON one into the run's jams. sniffFormat
 * tells XML from JSON by the first character alone. readJsonSnapshot parses the text, asks
 * sniffJsonFormat when the kind of JSON is still open, has that format's reader fill a GRawJams
 * and hands it to buildJams, which works on ranges of jams in parallel and joins them in document
 * order. The jsonfields functions check single values and throw through refuse. Notes on skipped
 * or undrawn items are printed last, once the jams are built.
 */
#include "input/json_jams.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/console.h"
#include "base/parallel.h"
#include "input/json_fields.h"

namespace {

// Serves messages only, so the stream's default six significant digits are enough: 255.50 reads
// 255.5.
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

const char* const formatList = "XML, a GeoJSON FeatureCollection or a Waze jams feed";

}  // namespace

std::string placeOf(const GRawJams& raws, const GRawJam& raw) {
    std::string place = std::string(raws.itemName) + " " + std::to_string(raw.feature);
    // The part is named from 0 upwards; a negative one stands for an item without parts.
    if (raw.part >= 0) place += ", part " + std::to_string(raw.part);
    return place;
}

namespace jsonfields {

std::string itemPlace(const std::string& name, const char* item, long number) {
    return name + ": " + item + " " + std::to_string(number);
}

void refuse(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

// A member that is null counts as absent, so callers need one test for both. value is meaningful
// only when the result is true.
bool member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& value) {
    if (object.at_key(key).get(value) != simdjson::SUCCESS) return false;
    return !value.is_null();
}

double number(simdjson::dom::element value, const std::string& where, std::string_view field) {
    double result = 0;
    // simdjson converts its integer types here as well, so 40 and 40.0 give the same result; a
    // number written as a string is refused.
    if (value.get_double().get(result) != simdjson::SUCCESS) {
        refuse(where, "\"" + std::string(field) + "\" is " + jsonTypeName(value) +
                          ", not a number");
    }
    return result;
}

std::uint8_t byteNumber(simdjson::dom::element value, const std::string& where,
                        std::string_view field) {
    const double result = number(value, where, field);
    // Wholeness comes first, so 300.5 is reported as not whole and 300 as outside 0..255. After
    // both tests the cast below cannot overflow.
    if (result != std::floor(result)) {
        refuse(where, "\"" + std::string(field) + "\" is " + numberText(result) +
                          ", not a whole number");
    }
    if (result < 0 || result > 255) {
        refuse(where, "\"" + std::string(field) + "\" is " + numberText(result) +
                          ", outside 0..255");
    }
    return static_cast<std::uint8_t>(result);
}

std::string_view text(simdjson::dom::element value, const std::string& where,
                      std::string_view field) {
    std::string_view result;
    if (value.get_string().get(result) != simdjson::SUCCESS) {
        refuse(where, "\"" + std::string(field) + "\" is " + jsonTypeName(value) +
                          ", not a string");
    }
    for (const char c : result) {
        // Compared as unsigned, since a signed char would make the bytes of non-ASCII letters
        // negative and so below 0x20.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            refuse(where, "\"" + std::string(field) + "\" holds a control character");
        }
    }
    return result;
}

void addVertex(GRawJams& raws, double longitude, double latitude, const std::string& where) {
    // Asks whether the values are inside and negates that, so a NaN is refused along with values
    // beyond the ends. The check comes before both pushes, so the list keeps whole pairs.
    if (!(longitude >= -180 && longitude <= 180) || !(latitude >= -90 && latitude <= 90)) {
        refuse(where, "the vertex (" + numberText(longitude) + ", " + numberText(latitude) +
                          ") is outside longitude -180..180, latitude -90..90");
    }
    raws.coordinates.push_back(longitude);
    raws.coordinates.push_back(latitude);
}

}  // namespace jsonfields

const char* formatName(GInputFormat format) {
    switch (format) {
    case GInputFormat::xml: return "xml";
    case GInputFormat::geojson: return "geojson";
    case GInputFormat::waze: return "waze";
    // GInputFormat::json, which sniffFormat gives while the kind of JSON is undecided, is named
    // here.
    default: return "json";
    }
}

GInputFormat sniffFormat(const std::string& bytes, const std::string& name) {
    // A UTF-8 byte order mark and blanks may come before the first character that counts. Text
    // with nothing else in it reaches the throw below.
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < bytes.size() &&
           (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) {
        ++at;
    }
    if (at < bytes.size() && bytes[at] == '<') return GInputFormat::xml;
    // A top-level array is let through as JSON here, though sniffJsonFormat then refuses it, as
    // both formats it knows are objects.
    if (at < bytes.size() && (bytes[at] == '{' || bytes[at] == '[')) return GInputFormat::json;
    throw std::runtime_error(name + " is not " + formatList +
                             " (give --input xml, geojson or waze to say which it is)");
}

GInputFormat sniffJsonFormat(const GJsonDocument& document) {
    simdjson::dom::object top;
    if (document.root().get_object().get(top) == simdjson::SUCCESS) {
        std::string_view type;
        simdjson::dom::element value;
        // A missing "type", or one that is not a string, comes back as an error code and not as an
        // exception, so the test for "jams" still gets its turn. A document with both is taken as
        // GeoJSON.
        if (top.at_key("type").get_string().get(type) == simdjson::SUCCESS &&
            type == "FeatureCollection") {
            return GInputFormat::geojson;
        }
        if (top.at_key("jams").get(value) == simdjson::SUCCESS && value.is_array()) {
            return GInputFormat::waze;
        }
    }
    throw std::runtime_error(document.name() + " is JSON but not " + formatList +
                             " (an object with a \"jams\" array); give --input to say which "
                             "it is");
}

bool GPropertyNames::set(const std::string& assignment) {
    const std::size_t equals = assignment.find('=');
    // The first equals sign splits, so the name may hold more of them: speed=a=b gives the name
    // a=b. An empty name, as in speed=, is refused, and a refusal changes no field.
    if (equals == std::string::npos || equals + 1 >= assignment.size()) return false;
    const std::string field = assignment.substr(0, equals);
    const std::string name = assignment.substr(equals + 1);
    // The two lists run in parallel and must keep the same order. The left side is matched with
    // these fixed words, not with names set earlier, so a later assignment to the same field
    // replaces the first.
    std::string* const fields[] = {&speed, &maxSpeed, &region, &from, &to};
    const char* const defaults[] = {"speed", "maxSpeed", "region", "from", "to"};
    for (int k = 0; k < 5; ++k) {
        if (field == defaults[k]) {
            *fields[k] = name;
            return true;
        }
    }
    return false;
}

GBounds buildJams(const GRawJams& raws, const GProjection& projection,
                  const GReaderSettings& settings, int threads, GJamMap& jams,
                  std::int64_t& speedSum, int& speedCount) {
    // A range of jams with results of its own, so that no two threads add to the same map or sum.
    // An exception is kept in failure until the calling thread looks at it.
    struct GPart {
        std::size_t begin = 0, end = 0;
        GJamMap jams;
        GBounds bounds;
        std::int64_t speedSum = 0;
        int speedCount = 0;
        std::exception_ptr failure;
    };
    const std::size_t count = raws.jams.size();
    // With one thread there is a single part. Otherwise there are up to four per thread but no
    // more than there are jams, and the max below keeps one part when there are none.
    const std::size_t wanted =
        threads > 1 ? std::min<std::size_t>(count, static_cast<std::size_t>(threads) * 4) : 1;
    std::vector<GPart> parts(std::max<std::size_t>(wanted, 1));
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Integer division shares out the remainder without gaps or overlaps: 5 jams in 4 parts
        // give 0..1, 1..2, 2..3 and 3..5, each end excluded.
        parts[k].begin = count * k / parts.size();
        parts[k].end = count * (k + 1) / parts.size();
    }
    forEachIndex(parts.size(), threads, [&](std::size_t k) {
        GPart& part = parts[k];
        GLXAdaptor reader(part.jams, projection, part.speedSum, part.speedCount, settings);
        // Starts the count at the range's first jam, as if the reader had already gone through
        // those before it.
        reader.startAt(static_cast<int>(part.begin));
        std::size_t at = part.begin;
        try {
            // at stays on the jam being added when add throws, which is how the handlers below
            // find its place.
            for (; at < part.end; ++at) reader.add(raws.jams[at], raws.coordinates.data());
            reader.closeConverter();
            part.bounds = reader.bounds();
        } catch (const std::invalid_argument& refused) {
            // This handler must stand before the one for std::exception, its base, or it would
            // never run. It keeps the exception's type for the caller and puts the place after the
            // message, where the other puts it in front.
            part.failure = std::make_exception_ptr(std::invalid_argument(
                std::string(refused.what()) + " of " + placeOf(raws, raws.jams[at])));
        } catch (const std::exception& refused) {
            part.failure = std::make_exception_ptr(std::runtime_error(
                placeOf(raws, raws.jams[at]) + ": " + refused.what()));
        }
    });
    // The first refusal in document order, as one thread would have met it.
    for (GPart& part : parts) {
        // No part has been merged yet, so after a refusal the caller's jams, speedSum and
        // speedCount are unchanged.
        if (part.failure) std::rethrow_exception(part.failure);
    }
    GBounds bounds;
    for (GPart& part : parts) {
        jams.merge(part.jams);
        speedSum += part.speedSum;
        speedCount += part.speedCount;
        // An empty part still holds zeros, which would stretch the bounds to longitude and
        // latitude 0: joined with 30..40, its west of 0 would give 0..40. For the same reason the
        // first part with vertices is copied whole instead of compared.
        if (part.bounds.empty) continue;
        if (bounds.empty) {
            bounds = part.bounds;
            continue;
        }
        bounds.west = std::min(bounds.west, part.bounds.west);
        bounds.east = std::max(bounds.east, part.bounds.east);
        bounds.south = std::min(bounds.south, part.bounds.south);
        bounds.north = std::max(bounds.north, part.bounds.north);
    }
    return bounds;
}

GBounds readJsonSnapshot(GInputFormat format, const std::string& bytes, const std::string& name,
                         const GPropertyNames& names, const GProjection& projection,
                         const GReaderSettings& settings, int threads, GJamMap& jams,
                         std::int64_t& speedSum, int& speedCount, GFeedFacts& facts) {
    // Must outlive raws and the call to buildJams, since strings taken from it by jsonfields::text
    // are views into its parser's memory.
    GJsonDocument document(bytes, name);
    if (format == GInputFormat::json) format = sniffJsonFormat(document);
    GRawJams raws;
    // What is not GeoJSON by now is read as a Waze feed, so format must be one of the JSON kinds
    // when this is called.
    if (format == GInputFormat::geojson) {
        readGeoJson(document, names, raws, facts);
    } else {
        readWazeFeed(document, raws, facts);
    }
    const GBounds bounds = buildJams(raws, projection, settings, threads, jams, speedSum, speedCount);
    // Printed after buildJams, so a refused snapshot gives its error without these notes. With 2
    // of type Point and 1 of type Polygon skipped, total is 3 and the brackets list each type with
    // its number.
    if (!facts.skipped.empty()) {
        long total = 0;
        std::string kinds;
        for (const auto& [type, number] : facts.skipped) {
            total += number;
            kinds += (kinds.empty() ? "" : ", ") + type + " " + std::to_string(number);
        }
        printMessage("Skipped " + std::to_string(total) + " feature" + (total == 1 ? "" : "s") +
                     " that cannot be jams (" + kinds + ").");
    }
    if (format == GInputFormat::waze) {
        // The number of jams is what the feed gave, taken from raws and not from the finished map.
        printMessage("Read " + std::to_string(raws.jams.size()) + " jams; read past " +
                     std::to_string(facts.alerts) + " alerts and " +
                     std::to_string(facts.irregularities) + " irregularities (not drawn).");
    }
    return bounds;
}
