/*
 * Checks the fields of parsed JSON items one value at a time, and turns the collected raw jams
 * into finished ones. The jsonfields functions take a value and the place to name, and throw
 * through refuse when it does not fit. addVertex appends to the coordinate list that buildJams
 * later indexes by each jam's firstVertex. buildJams splits the jams into ranges, runs each range
 * through its own GJamRules and joins the results only when no range has failed. topLevelMember
 * stands apart: it walks the raw bytes and needs no parsed document.
 */
#include "input/json/json_fields.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/parallel.h"
#include "input/json/json_document.h"

namespace {

// For messages only: the stream's default format keeps six significant digits, so 12.0 reads 12
// and 1000000 reads 1e+06.
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

std::string placeOf(const GRawJams& raws, const GRawJam& raw) {
    std::string place = std::string(raws.itemName) + " " + std::to_string(raw.feature);
    // Part 0 is a real part and is named; only a negative number means there is none.
    if (raw.part >= 0) place += ", part " + std::to_string(raw.part);
    return place;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past the string whose opening quote is at at; false when it does not end.
bool skipString(const std::string& bytes, std::size_t& at) {
    // Starts after the opening quote. A backslash takes the next character with it, so an escaped
    // quote does not end the string. On failure at may lie past the end of bytes, so callers give
    // up at once.
    for (++at; at < bytes.size(); ++at) {
        if (bytes[at] == '\\') {
            ++at;
        } else if (bytes[at] == '"') {
            ++at;
            return true;
        }
    }
    return false;
}

// Past one value (nested ones counted by their brackets, strings skipped whole).
bool skipValue(const std::string& bytes, std::size_t& at) {
    if (at >= bytes.size()) return false;
    if (bytes[at] == '"') return skipString(bytes, at);
    if (bytes[at] != '[' && bytes[at] != '{') {
        // A number, true, false or null runs to a comma, a closing brace or a blank. A closing
        // square bracket is not looked for, since a bare value that gets here is a member of the
        // top object.
        while (at < bytes.size() && bytes[at] != ',' && bytes[at] != '}' && !isBlank(bytes[at]))
            ++at;
        return true;
    }
    // Both kinds of bracket share one count and their pairing is not checked. In [1,{"a":"]"}] the
    // depth goes 1, 2, 1, 0; the quoted bracket is skipped with its string.
    std::size_t depth = 0;
    while (at < bytes.size()) {
        const char c = bytes[at];
        if (c == '"') {
            if (!skipString(bytes, at)) return false;
            continue;
        }
        if (c == '[' || c == '{') ++depth;
        if ((c == ']' || c == '}') && --depth == 0) {
            ++at;
            return true;
        }
        ++at;
    }
    return false;
}

void skipBlanks(const std::string& bytes, std::size_t& at) {
    while (at < bytes.size() && isBlank(bytes[at])) ++at;
}

}  // namespace

// The first member with this key decides, and nothing after it is examined, so true does not mean
// that bytes are valid JSON. Key and value are compared as spelled: one written with escapes does
// not match its plain form.
bool topLevelMember(const std::string& bytes, std::string_view key, const char* value) {
    std::size_t at = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    skipBlanks(bytes, at);
    if (at >= bytes.size() || bytes[at] != '{') return false;
    ++at;
    for (;;) {
        skipBlanks(bytes, at);
        if (at >= bytes.size() || bytes[at] != '"') return false;
        const std::size_t keyStart = at + 1;
        if (!skipString(bytes, at)) return false;
        // at is now past the closing quote. In {"type":1} keyStart is 2 and at is 7, so the length
        // is 7 - 1 - 2 = 4.
        const std::string_view found(bytes.data() + keyStart, at - 1 - keyStart);
        skipBlanks(bytes, at);
        if (at >= bytes.size() || bytes[at] != ':') return false;
        ++at;
        skipBlanks(bytes, at);
        if (found == key) {
            if (value == nullptr) return at < bytes.size() && bytes[at] == '[';
            const std::string quoted = "\"" + std::string(value) + "\"";
            // The closing quote is compared too, so a longer string that only begins with value
            // does not match.
            return bytes.compare(at, quoted.size(), quoted) == 0;
        }
        if (!skipValue(bytes, at)) return false;
        skipBlanks(bytes, at);
        // The closing brace of the object ends the walk here: no member had the key.
        if (at >= bytes.size() || bytes[at] != ',') return false;
        ++at;
    }
}

namespace jsonfields {

std::string itemPlace(const std::string& name, const char* item, long number) {
    return name + ": " + item + " " + std::to_string(number);
}

void refuse(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

// On false, value may already hold the null element, so it is to be read only after true.
bool member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& value) {
    if (object.at_key(key).get(value) != simdjson::SUCCESS) return false;
    return !value.is_null();
}

double number(simdjson::dom::element value, const std::string& where, std::string_view field) {
    double result = 0;
    if (value.get_double().get(result) != simdjson::SUCCESS) {
        refuse(where,
               "\"" + std::string(field) + "\" is " + jsonTypeName(value) + ", not a number");
    }
    return result;
}

std::uint8_t byteNumber(simdjson::dom::element value, const std::string& where,
                        std::string_view field) {
    const double result = number(value, where, field);
    // Tested before the range, so -0.5 is refused as not whole and -1 as outside 0..255, while
    // 12.0 passes as 12. Both tests must precede the cast, which is undefined for a double that
    // does not fit.
    if (result != std::floor(result)) {
        refuse(where,
               "\"" + std::string(field) + "\" is " + numberText(result) + ", not a whole number");
    }
    if (result < 0 || result > 255) {
        refuse(where,
               "\"" + std::string(field) + "\" is " + numberText(result) + ", outside 0..255");
    }
    return static_cast<std::uint8_t>(result);
}

std::string_view text(simdjson::dom::element value, const std::string& where,
                      std::string_view field) {
    std::string_view result;
    if (value.get_string().get(result) != simdjson::SUCCESS) {
        refuse(where,
               "\"" + std::string(field) + "\" is " + jsonTypeName(value) + ", not a string");
    }
    for (const char c : result) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would count as below
        // 0x20 without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F) {
            refuse(where, "\"" + std::string(field) + "\" holds a control character");
        }
    }
    return result;
}

void addVertex(GRawJams& raws, double longitude, double latitude, const std::string& where) {
    // The negated ranges also refuse a NaN, for which every comparison is false. Both ends of each
    // range are taken.
    if (!(longitude >= -180 && longitude <= 180) || !(latitude >= -90 && latitude <= 90)) {
        refuse(where, "the vertex (" + numberText(longitude) + ", " + numberText(latitude) +
                          ") is outside longitude -180..180, latitude -90..90");
    }
    raws.coordinates.push_back(longitude);
    raws.coordinates.push_back(latitude);
}

}  // namespace jsonfields

GBounds buildJams(const GRawJams& raws, const GProjection& projection,
                  const GReaderSettings& settings, int threads, GJamMap& jams,
                  std::int64_t& speedSum, int& speedCount) {
    // One range of jams and its results. Each part has its own map, sum and count, so threads
    // share no output, and failure carries an exception back to the calling thread.
    struct GPart {
        std::size_t begin = 0, end = 0;
        GJamMap jams;
        GBounds bounds;
        std::int64_t speedSum = 0;
        int speedCount = 0;
        std::exception_ptr failure;
    };
    const std::size_t count = raws.jams.size();
    // Up to four parts per thread even out ranges that take unequal time, with no more parts than
    // jams. Without jams one empty part remains.
    const std::size_t wanted =
        threads > 1 ? std::min<std::size_t>(count, static_cast<std::size_t>(threads) * 4) : 1;
    std::vector<GPart> parts(std::max<std::size_t>(wanted, 1));
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Neighbouring parts meet exactly: 10 jams in 8 parts give part 3 the range 30 / 8 = 3 to
        // 40 / 8 = 5, and part 4 begins at 5.
        parts[k].begin = count * k / parts.size();
        parts[k].end = count * (k + 1) / parts.size();
    }
    // A refused name says where it is: no JSON run has the old short messages.
    GReaderSettings named = settings;
    named.positionInMessages = true;
    forEachIndex(parts.size(), threads, [&](std::size_t k) {
        GPart& part = parts[k];
        GJamRules rules(part.jams, projection, part.speedSum, part.speedCount, named,
                        "Incorrect JSON.");
        // Numbering goes on from the jams before this range, so ids do not depend on the number of
        // parts.
        rules.startAt(static_cast<int>(part.begin));
        // Declared outside the try so that the handler can tell which jam was refused.
        std::size_t at = part.begin;
        const GNameField fields[3] = {GNameField::from, GNameField::to, GNameField::region};
        try {
            for (; at < part.end; ++at) {
                const GRawJam& raw = raws.jams[at];
                GJam jam = rules.begin();
                rules.speeds(jam, raw.speed, raw.maxSpeed);
                for (int n = 0; n < 3; ++n) {
                    if (!raw.present[n]) continue;
                    GFieldPlace place;
                    place.label = raws.labels[n].c_str();
                    rules.name(jam, fields[n], std::string(raw.names[n]), place);
                }
                // firstVertex counts pairs, so a value of 3 means index 6. The list holds
                // longitude first while vertex takes latitude first, hence the swapped arguments
                // below.
                const double* vertex = raws.coordinates.data() + 2 * raw.firstVertex;
                for (std::size_t v = 0; v < raw.vertices; ++v, vertex += 2) {
                    rules.vertex(jam, vertex[1], vertex[0]);
                }
                rules.finish(std::move(jam));
            }
            rules.closeConverter();
            part.bounds = rules.bounds();
        } catch (const std::exception& refused) {
            // The rules number jams in the run's order; the message names the document's
            // item instead.
            std::string what = refused.what();
            const std::string ofJam = " of jam " + std::to_string(at);
            // Everything from the last mention of the jam's number onwards is dropped; a message
            // without one is kept whole.
            const std::size_t found = what.rfind(ofJam);
            if (found != std::string::npos) what.resize(found);
            part.failure = std::make_exception_ptr(std::runtime_error(
                raws.document + ": " + placeOf(raws, raws.jams[at]) + ": " + what));
        }
    });
    // The first refusal in document order, as one thread would have met it.
    for (GPart& part : parts) {
        // Thrown before anything is merged, so a refused document leaves jams, speedSum and
        // speedCount as they were.
        if (part.failure) std::rethrow_exception(part.failure);
    }
    GBounds bounds;
    for (GPart& part : parts) {
        jams.merge(part.jams);
        speedSum += part.speedSum;
        speedCount += part.speedCount;
        bounds.extend(part.bounds);
    }
    return bounds;
}
