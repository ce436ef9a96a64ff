/*
 * Turns a parsed JSON feed of jams into the raw form that buildJams works from, and offers this to
 * the program as one input format. The reader takes the bytes from memory or from the file, parses
 * them and calls readWazeFeed, which checks the top level and runs readJam on each jam. The jams
 * append their vertices to one shared coordinate list, each keeping its range there. Bad input
 * leaves by exception, so the counts are printed only after a complete read.
 */
#include "input/waze/waze_format.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "base/console.h"
#include "base/platform.h"

using namespace jsonfields;

// Free flow: the speed itself (green); light: a third below it (yellow-green, 25-50 %
// below); moderate: two thirds (red, 50-75 %); heavy and standstill: four fifths (dark red,
// over 75 %); blocked: the speed is 0, drawn dark red whatever the maximum.
std::uint8_t maximumOfLevel(int level, int speed) {
    long maximum = 0;
    switch (level) {
        case 0:
            maximum = speed;
            break;  // free flow: green
        case 1:
            maximum = std::lround(speed * 1.5);
            break;  // light: a third below
        case 2:
            maximum = speed * 3;
            break;  // moderate: two thirds
        case 3:
        case 4:
            maximum = speed * 5;
            break;  // heavy, standstill
        default:
            maximum = 0;
            break;  // blocked, or no level
    }
    // The cap has to come before the cast to a byte: speed 60 at level 3 gives 300, which would
    // wrap to 44 but is held at 255.
    return static_cast<std::uint8_t>(std::min<long>(maximum, 255));
}

namespace {

// The free-flow speed in km/h of length metres at kmh with delay seconds lost, rounded; 0
// when the three do not imply one.
std::uint8_t freeFlowSpeed(double kmh, double length, double delay) {
    if (!(kmh > 0) || !(length > 0) || !(delay > 0)) return 0;
    // The time taken less the time lost: 1000 m at 36 km/h take 100 s, and with a delay of 50 s
    // free flow needs 50 s, which is 20 m/s or 72 km/h. A delay as long as the whole trip leaves
    // no time and gives 0.
    const double freeFlowSeconds = length / (kmh / 3.6) - delay;
    if (!(freeFlowSeconds > 0)) return 0;
    const double maximum = length / freeFlowSeconds * 3.6;
    return static_cast<std::uint8_t>(std::min<double>(std::round(maximum), 255));
}

void readJam(simdjson::dom::element item, const std::string& where, GRawJams& raws, GRawJam& raw) {
    simdjson::dom::object jam;
    if (item.get_object().get(jam) != simdjson::SUCCESS) {
        refuse(where, std::string("is ") + jsonTypeName(item) + ", not an object");
    }
    simdjson::dom::element value;
    simdjson::dom::array line;
    if (!member(jam, "line", value) || value.get_array().get(line) != simdjson::SUCCESS) {
        refuse(where, "has no \"line\" array");
    }
    // The list holds two numbers a vertex for all jams together, so half its size is this jam's
    // first vertex: with 12 numbers stored it starts at 6. It must be taken before the loop
    // appends more.
    raw.firstVertex = raws.coordinates.size() / 2;
    for (simdjson::dom::element point : line) {
        simdjson::dom::object vertex;
        simdjson::dom::element x, y;
        if (point.get_object().get(vertex) != simdjson::SUCCESS || !member(vertex, "x", x) ||
            !member(vertex, "y", y)) {
            refuse(where, "a point of its line is not an object with \"x\" and \"y\"");
        }
        addVertex(raws, number(x, where, "x"), number(y, where, "y"), where);
    }
    raw.vertices = raws.coordinates.size() / 2 - raw.firstVertex;
    if (raw.vertices == 0) refuse(where, "has an empty line");

    double kmh = 0;
    if (member(jam, "speedKMH", value)) {
        kmh = number(value, where, "speedKMH");
    } else if (member(jam, "speed", value)) {
        kmh = number(value, where, "speed") * 3.6;
    }
    // The rounded value is tested because it has to fit the byte below: 255.4 passes as 255, while
    // 255.5 rounds to 256 and is refused. The negated comparison also refuses NaN.
    if (!(kmh >= 0) || std::round(kmh) > 255) {
        refuse(where, "its speed of " + std::to_string(kmh) + " km/h is outside 0..255");
    }
    int level = -1;
    if (member(jam, "level", value)) {
        const double given = number(value, where, "level");
        if (given != std::floor(given) || given < 0 || given > 5) {
            refuse(where, "\"level\" is not a whole number 0..5");
        }
        level = static_cast<int>(given);
    }
    const double delay = member(jam, "delay", value) ? number(value, where, "delay") : 0;
    const double length = member(jam, "length", value) ? number(value, where, "length") : 0;
    raw.speed = level == 5 ? 0 : static_cast<std::uint8_t>(std::round(kmh));
    // Works on the unrounded speed. A result of 0 means that nothing was implied and the level
    // decides; without a level, -1 reaches the default case and the maximum stays 0.
    raw.maxSpeed = freeFlowSpeed(kmh, length, delay);
    if (raw.maxSpeed == 0) raw.maxSpeed = maximumOfLevel(level, raw.speed);

    if (member(jam, "street", value)) {
        raw.names[0] = text(value, where, "street");
        raw.present[0] = true;
    }
    if (member(jam, "endNode", value)) {
        raw.names[1] = text(value, where, "endNode");
        raw.present[1] = true;
    }
    if (member(jam, "city", value)) {
        raw.names[2] = text(value, where, "city");
        raw.present[2] = true;
    } else if (member(jam, "country", value)) {
        raw.names[2] = text(value, where, "country");
        raw.present[2] = true;
    }
    // Covers fields the code above does not read as well, so their strings are held to the same
    // check.
    for (simdjson::dom::key_value_pair field : jam) {
        if (field.key != "line") requireShortStrings(field.value, where);
    }
}

}  // namespace

void readWazeFeed(const GJsonDocument& document, GRawJams& raws, GWazeFacts& facts) {
    raws.itemName = "jam";
    raws.document = document.name();
    // The labels follow the slots that readJam fills in names and present, so the two must be
    // changed together.
    raws.labels[0] = "street";
    raws.labels[1] = "endNode";
    raws.labels[2] = "city";
    simdjson::dom::object top;
    simdjson::dom::array jams;
    if (document.root().get_object().get(top) != simdjson::SUCCESS ||
        top.at_key("jams").get_array().get(jams) != simdjson::SUCCESS) {
        throw std::runtime_error(document.name() +
                                 " is not a Waze jams feed (an object with a "
                                 "\"jams\" array)");
    }
    simdjson::dom::element value;
    if (member(top, "endTimeMillis", value)) {
        const double millis = number(value, document.name(), "endTimeMillis");
        // The range is tested before the cast, so the value fits std::int64_t; a fraction or NaN
        // fails the comparison with its floor.
        if (millis != std::floor(millis) || millis < 0 || millis > 253402300799999.0) {
            throw std::runtime_error(document.name() +
                                     ": \"endTimeMillis\" is not a time in milliseconds");
        }
        facts.endTimeMillis = static_cast<std::int64_t>(millis);
    }
    simdjson::dom::array others;
    // Both lists are optional: when one is absent or not an array, get fails and its count stays
    // 0.
    if (top.at_key("alerts").get_array().get(others) == simdjson::SUCCESS) {
        facts.alerts = static_cast<long>(others.size());
    }
    if (top.at_key("irregularities").get_array().get(others) == simdjson::SUCCESS) {
        facts.irregularities = static_cast<long>(others.size());
    }
    for (simdjson::dom::key_value_pair field : top) {
        if (field.key != "jams") requireShortStrings(field.value, document.name());
    }
    raws.jams.reserve(jams.size());
    long index = 0;
    for (simdjson::dom::element item : jams) {
        GRawJam raw;
        raw.feature = static_cast<int>(index);
        readJam(item, itemPlace(document.name(), "jam", index), raws, raw);
        raws.jams.push_back(raw);
        ++index;
    }
}

namespace {

bool recognisesWaze(const std::string& bytes) { return topLevelMember(bytes, "jams", nullptr); }

class GWazeReader : public GSnapshotReader {
  public:
    GBounds read(const GSnapshotInput& input, const GProjection& projection,
                 const GReaderSettings& settings, int threads, GJamMap& jams,
                 std::int64_t& speedSum, int& speedCount) const override {
        std::string own;
        // The file is read only when the caller hands over no bytes and does not mark the input as
        // inMemory. An empty in-memory input goes to the parser as empty text.
        if (input.bytes.empty() && !input.inMemory && !platform::readRegularFile(input.path, own)) {
            throw std::runtime_error(input.path + " cannot be read.");
        }
        GWazeFacts facts;
        GRawJams raws;
        const GJsonDocument document(own.empty() ? input.bytes : own, input.path);
        readWazeFeed(document, raws, facts);
        const GBounds bounds =
            buildJams(raws, projection, settings, threads, jams, speedSum, speedCount);
        // The caller may pass no facts. The time is set after buildJams has returned, so an
        // exception leaves the old one in place; -1 means the feed gave none.
        if (input.facts != nullptr) input.facts->timeMillis = facts.endTimeMillis;
        auto count = [](std::size_t number, const char* one, const char* many) {
            return std::to_string(number) + " " + (number == 1 ? one : many);
        };
        printMessage("Read " + count(raws.jams.size(), "jam", "jams") + "; read past " +
                     count(facts.alerts, "alert", "alerts") + " and " +
                     count(facts.irregularities, "irregularity", "irregularities") +
                     " (not drawn).");
        return bounds;
    }
};

// The reader holds no data of its own, so one instance, built at the first call and kept until the
// program ends, serves every caller.
const GSnapshotReader& wazeReader() {
    static const GWazeReader reader;
    return reader;
}

}  // namespace

GInputFormat wazeInputFormat() {
    return GInputFormat{"waze", "a Waze jams feed (an object with a \"jams\" array)",
                        &recognisesWaze, &wazeReader};
}
