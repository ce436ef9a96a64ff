/*
 * Checks how Waze feeds and GeoJSON collections become raw jams, and how raw jams become the final
 * map. The helpers wrap fragments of JSON in a complete document, parse it and return a GRawJams,
 * in which jams refer to one flat list of coordinates. Parsed documents stay in a list shared by
 * the tests, because the names point into them. Refusals are compared as text through message().
 * The last test passes raw jams on to buildJams and compares a build in one part with a build in
 * seven.
 */
#include "input/geojson/geojson_format.h"
#include "input/input_formats.h"
#include "input/waze/waze_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zoom/mercator.h"

namespace {

// The raw jams' names are views into their document, which the tests keep.
std::vector<std::unique_ptr<GJsonDocument>> documents;

// Each feed carries a fixed end time and two empty alerts, which the test of facts relies on. A
// caller that does not want the facts may leave them out; they then go to a local that is dropped.
GRawJams wazeJams(const std::string& jams, GWazeFacts* facts = nullptr) {
    const std::string text = "{\"endTimeMillis\":1521014460000,\"alerts\":[{},{}],\"jams\":[" + jams + "]}";
    // The list holds pointers, so a document stays at its address when the list grows and the
    // views into it remain valid.
    documents.push_back(std::make_unique<GJsonDocument>(text, "feed.json"));
    GRawJams raws;
    GWazeFacts own;
    readWazeFeed(*documents.back(), raws, facts != nullptr ? *facts : own);
    return raws;
}

// Gives a jam with a valid line of two points, so that a case only has to state the fields it is
// about. The comma is added only when fields follow, as JSON allows none before the closing brace.
std::string wazeJam(const std::string& fields) {
    return "{\"line\":[{\"x\":71.4,\"y\":51.1},{\"x\":71.5,\"y\":51.2}]" +
           (fields.empty() ? std::string() : "," + fields) + "}";
}

// Gives the text of the exception, or an empty string when there was none.
std::string message(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// The maximum is worked out from the speed before rounding: at 0.4 km/h, 1000 m take 9000 s, and
// 8940 s of delay leave 60 s, or 60 km/h, although the speed itself is stored as 0. Without a
// usable delay the level multiplies the speed: by 1, 1.5, 3, 5 and 5 for levels 0 to 4. At 80 km/h
// and level 4 that would be 400, which is cut to 255. A delay of -1 together with level 5 marks a
// blocked road and gives 0 for both.
TEST(WazeFeed, SpeedAndMaximumFollowTheDelayOrTheLevel) {
    struct Case {
        std::string fields;
        int speed, maximum;  // maximum 0: not given (255)
    } cases[] = {
        // length / (length / speed - delay): 1000 m at 10 km/h is 360 s; 300 s lost leaves
        // 60 s of free flow, 60 km/h.
        {"\"speedKMH\":10,\"delay\":300,\"length\":1000,\"level\":3", 10, 60},
        {"\"speed\":2.7777777777777777,\"delay\":300,\"length\":1000", 10, 60},  // m/s
        {"\"speedKMH\":10.5,\"delay\":0,\"length\":1000,\"level\":0", 11, 11},  // rounded
        {"\"speedKMH\":0.4,\"delay\":8940,\"length\":1000,\"level\":4", 0, 60},
        // No delay: the level's share of the maximum.
        {"\"speedKMH\":40,\"level\":0", 40, 40},
        {"\"speedKMH\":40,\"level\":1", 40, 60},
        {"\"speedKMH\":40,\"level\":2", 40, 120},
        {"\"speedKMH\":40,\"level\":3", 40, 200},
        {"\"speedKMH\":20,\"level\":4", 20, 100},
        {"\"speedKMH\":80,\"level\":4", 80, 255},  // clamped
        {"\"speedKMH\":40,\"delay\":-1,\"level\":5", 0, 0},  // blocked
        {"\"speedKMH\":40", 40, 0},                          // no level: as a missing maximum
        // A delay longer than the travel time implies nothing.
        {"\"speedKMH\":10,\"delay\":400,\"length\":1000,\"level\":2", 10, 30},
        {"", 0, 0},
    };
    for (const Case& item : cases) {
        const GRawJams raws = wazeJams(wazeJam(item.fields));
        ASSERT_EQ(raws.jams.size(), 1u) << item.fields;
        EXPECT_EQ(raws.jams[0].speed, item.speed) << item.fields;
        EXPECT_EQ(raws.jams[0].maxSpeed, item.maximum) << item.fields;
    }
}

// Joins the level table to jamColor: rounding the maximum to a whole number must not push a jam
// into another grade. Speed 1 at level 1 is the tight case: 1.5 has to become 2, for 1/2 is still
// yellow-green, while 1/1 would be green.
TEST(WazeFeed, LevelTableKeepsTheColourGrade) {
    const GPalette palette;
    for (int speed = 1; speed <= 60; ++speed) {
        std::vector<GColor> colours;
        for (int level = 0; level <= 3; ++level) {
            const GRawJams raws = wazeJams(wazeJam("\"speedKMH\":" + std::to_string(speed) +
                                                   ",\"level\":" + std::to_string(level)));
            colours.push_back(jamColor(raws.jams[0].speed, raws.jams[0].maxSpeed, palette));
        }
        EXPECT_EQ(colours[0].green, 1) << speed;
        EXPECT_EQ(colours[1].red, 0.5) << speed;  // the yellow-green grade
        EXPECT_EQ(colours[2].red, 1) << speed;    // red
        // At level 3 the maximum is five times the speed, and 5 x 51 = 255 is the last product
        // that fits.
        if (speed <= 51) {
            EXPECT_EQ(colours[3].red, 0.75) << speed;  // below the clamp
        }
    }
}

TEST(WazeFeed, NamesTimeAndCounts) {
    GWazeFacts facts;
    const GRawJams raws = wazeJams(
        wazeJam("\"street\":\"Park Lane\",\"endNode\":\"Station Road\",\"country\":\"KZ\"") + "," +
            wazeJam("\"city\":\"Astana\",\"country\":\"KZ\""),
        &facts);
    ASSERT_EQ(raws.jams.size(), 2u);
    // Names are held by position: 0 is the street, 1 the end node and 2 the city, with the country
    // used when there is no city.
    EXPECT_EQ(raws.jams[0].names[0], "Park Lane");
    EXPECT_EQ(raws.jams[0].names[1], "Station Road");
    EXPECT_EQ(raws.jams[0].names[2], "KZ");
    EXPECT_EQ(raws.jams[1].names[2], "Astana");
    // An absent field is marked as such and not just left empty.
    EXPECT_FALSE(raws.jams[1].present[0]);
    EXPECT_EQ(facts.endTimeMillis, 1521014460000);
    EXPECT_EQ(facts.alerts, 2);
    // Coordinates lie in one list, longitude before latitude, so entries 2 and 3 are the second
    // vertex of the first jam.
    EXPECT_EQ(raws.coordinates[2], 71.5);
    EXPECT_EQ(raws.coordinates[3], 51.2);
}

// The first cases break the jam or its line, the others a single field. The control character is
// written as a JSON escape, so the text parses and the refusal comes from the check of the name.
// That case puts a good jam in front, which shows that the index in the message moves on.
TEST(WazeFeed, RefusesWhatCannotBeAJam) {
    struct Case {
        std::string jams, expected;
    } cases[] = {
        {"3", "feed.json: jam 0: is a number, not an object"},
        {"{}", "feed.json: jam 0: has no \"line\" array"},
        {"{\"line\":[]}", "feed.json: jam 0: has an empty line"},
        {"{\"line\":[{\"x\":181,\"y\":0}]}", "outside longitude -180..180"},
        {wazeJam("\"speedKMH\":\"fast\""), "\"speedKMH\" is a string, not a number"},
        {wazeJam("\"speedKMH\":300"), "outside 0..255"},
        {wazeJam("\"level\":6"), "\"level\" is not a whole number 0..5"},
        {wazeJam("\"street\":7"), "\"street\" is a number, not a string"},
        {wazeJam("") + "," + wazeJam("\"city\":\"a\\u0001b\""), "jam 1: \"city\" holds a control character"},
    };
    for (const Case& item : cases) {
        const std::string found = message([&] { wazeJams(item.jams); });
        // Looks for the expected words anywhere in the message, so a case may leave out the file
        // and jam in front.
        EXPECT_NE(found.find(item.expected), std::string::npos) << item.jams << " -> " << found;
    }
}

// The counterpart of wazeJams: features are joined into a collection and the document is kept for
// the names. Pass skipped to see which geometries were left out and how often.
GRawJams geoJson(const std::string& features, const GPropertyNames& names = GPropertyNames(),
                 std::map<std::string, long>* skipped = nullptr) {
    const std::string text = "{\"type\":\"FeatureCollection\",\"features\":[" + features + "]}";
    documents.push_back(std::make_unique<GJsonDocument>(text, "jams.geojson"));
    GRawJams raws;
    std::map<std::string, long> own;
    readGeoJson(*documents.back(), names, raws, skipped != nullptr ? *skipped : own);
    return raws;
}

// Both arguments are raw JSON, so a case can pass null or a value of the wrong type.
std::string feature(const std::string& geometry, const std::string& properties) {
    return "{\"type\":\"Feature\",\"geometry\":" + geometry + ",\"properties\":" + properties + "}";
}

// The second position has an altitude as a third number, which must be accepted and ignored.
const std::string line = "{\"type\":\"LineString\",\"coordinates\":[[71.4,51.1],[71.5,51.2,300]]}";

TEST(GeoJson, LinesPartsPropertiesAndSkippedTypes) {
    std::map<std::string, long> skipped;
    GPropertyNames names;
    // Once speed is read from velocity, a property called speed no longer counts: the 99 below is
    // ignored in favour of 15. A field the reader does not know is turned down with false.
    ASSERT_TRUE(names.set("speed=velocity"));
    ASSERT_FALSE(names.set("colour=red"));
    const GRawJams raws = geoJson(
        feature("{\"type\":\"Point\",\"coordinates\":[1,2]}", "null") + "," +
            feature(line, "{\"velocity\":15,\"speed\":99,\"maxSpeed\":60,\"from\":\"A\",\"region\":null}") +
            "," + feature("null", "{}") + "," +
            feature("{\"type\":\"MultiLineString\",\"coordinates\":[[[1,2]],[[3,4],[5,6]]]}", "{\"to\":\"B\"}"),
        names, &skipped);
    ASSERT_EQ(raws.jams.size(), 3u);
    EXPECT_EQ(raws.jams[0].speed, 15);
    EXPECT_EQ(raws.jams[0].maxSpeed, 60);
    EXPECT_EQ(raws.jams[0].names[0], "A");
    EXPECT_FALSE(raws.jams[0].present[2]);
    // The feature number counts every feature of the file, including skipped ones. The point is 0
    // and the feature without geometry is 2, so the lines are 1 and 3.
    EXPECT_EQ(raws.jams[0].feature, 1);
    EXPECT_EQ(raws.jams[1].feature, 3);
    EXPECT_EQ(raws.jams[1].part, 0);
    // Each line of a MultiLineString becomes a jam of its own, told apart by part, and takes its
    // names from the shared properties.
    EXPECT_EQ(raws.jams[2].part, 1);
    EXPECT_EQ(raws.jams[2].vertices, 2u);
    EXPECT_EQ(raws.jams[2].names[1], "B");
    // Vertex n starts at entry 2n. An altitude kept in the list would shift all that comes after
    // it.
    EXPECT_EQ(raws.coordinates[2 * raws.jams[2].firstVertex], 3);
    EXPECT_EQ(raws.coordinates[2 * raws.jams[2].firstVertex + 1], 4);
    EXPECT_EQ(skipped.at("Point"), 1);
    EXPECT_EQ(skipped.at("without geometry"), 1);
}

// Speeds outside 0..255 or with a fraction are refused here, whereas the XML reader wraps 300 to
// 44. In the case of the bare 7, two good features come first, so the message must name feature 2.
TEST(GeoJson, RefusesWhatCannotBeAJam) {
    struct Case {
        std::string features, expected;
    } cases[] = {
        {feature(line, "{\"speed\":\"15\"}"), "jams.geojson: feature 0: \"speed\" is a string, not a number"},
        {feature(line, "{\"speed\":256}"), "\"speed\" is 256, outside 0..255"},
        {feature(line, "{\"maxSpeed\":-1}"), "\"maxSpeed\" is -1, outside 0..255"},
        {feature(line, "{\"speed\":15.5}"), "\"speed\" is 15.5, not a whole number"},
        {feature(line, "{\"from\":[]}"), "\"from\" is an array, not a string"},
        {feature(line, "[]"), "\"properties\" is an array, not an object"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[]}", "{}"), "a line without coordinates"},
        {feature("{\"type\":\"LineString\"}", "{}"), "its geometry has no coordinates"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1]]}", "{}"), "not an array of longitude and latitude"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1,\"2\"]]}", "{}"), "\"latitude\" is a string"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1,91]]}", "{}"), "outside longitude -180..180, latitude -90..90"},
        {feature("{\"type\":\"MultiLineString\",\"coordinates\":[]}", "{}"), "a MultiLineString without lines"},
        {"{\"type\":\"Feature\",\"geometry\":" + line + ",\"properties\":{}}," + feature(line, "{}") + ",7",
         "feature 2: is a number, not an object"},
        {"{\"geometry\":" + line + "}", "is not a Feature"},
    };
    for (const Case& item : cases) {
        const std::string found = message([&] { geoJson(item.features); });
        EXPECT_NE(found.find(item.expected), std::string::npos) << item.features << " -> " << found;
    }
}

TEST(JsonDocument, SyntaxErrorsDepthAndStringsAreRefusedWithTheirPlace) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"{\"type\":\n  \"FeatureCollection\",,}", "doc.json:2:23: JSON syntax error"},
        {"{\"a\":\"\xC3\x28\"}", "doc.json:1:8: JSON syntax error: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
        {"{\"a\":[1,2]", "doc.json:1:11: JSON syntax error"},
        {std::string(100000, '[') + std::string(100000, ']'), "doc.json:1:65: JSON nested deeper than 64 levels"},
        {"{\"a\": \"[[[[\", \"b\": 1}", ""},  // brackets in strings do not nest
    };
    // An empty expectation means that the text has to parse.
    for (const Case& item : cases) {
        const std::string found = message([&] { GJsonDocument("" + item.text, "doc.json"); });
        if (item.expected.empty()) {
            EXPECT_EQ(found, "");
        } else {
            // A search that may start only at 0 succeeds only at the beginning, so this compares
            // the start of the message and leaves the rest of its wording open.
            EXPECT_EQ(found.rfind(item.expected, 0), 0u) << item.expected << " -> " << found;
        }
    }
    // The document needs a name of its own, because its root is used in the next statement.
    GJsonDocument document("{\"a\":{\"b\":[\"" + std::string(70000, 'x') + "\"]}}", "doc.json");
    EXPECT_EQ(message([&] { requireShortStrings(document.root(), "doc.json: feature 3"); }),
              "doc.json: feature 3 holds a string longer than 65536 bytes");
}

TEST(JsonInput, SniffingNamesTheThreeFormats) {
    struct Case {
        std::string bytes, format;
    } cases[] = {
        {"\xEF\xBB\xBF  <jams/>", "xml"},
        {"", "xml"},  // not read: the default
        {"{\"type\": \"FeatureCollection\", \"features\": []}", "geojson"},
        {"{\"bbox\": [1, [2, \"]\"]], \"name\": \"x\\\"y\", \"type\":\"FeatureCollection\"}", "geojson"},
        {"\n{\"alerts\": [{\"jams\": []}], \"jams\" : [ ]}", "waze"},
        {"{\"type\": \"Feature\"}", ""},
        {"{\"jams\": {}}", ""},
        {"[{\"jams\": []}]", ""},
        {"hello", ""},
    };
    for (const Case& item : cases) {
        // For bytes of no format the exception leaves the lambda before the comparison is made,
        // and its text is then checked below.
        const std::string found = message([&] {
            EXPECT_EQ(inputFormatOf("auto", item.bytes).name, item.format) << item.bytes;
        });
        if (item.format.empty()) {
            EXPECT_EQ(found, "The snapshot is not XML, a GeoJSON FeatureCollection or a Waze jams "
                             "feed (an object with a \"jams\" array) (give --input xml, geojson or "
                             "waze to say which it is).")
                << item.bytes;
        }
    }
}

// Builds the same 500 jams in one part and in seven and expects equal results. The regions
// alternate, so each region draws its jams from the whole list, and ids have to agree for the
// order within a region to be right. As 500 does not divide by 7, the parts cannot all be of equal
// size.
TEST(JsonInput, BuiltInPartsAsByOneThread) {
    std::string features;
    const char* regions[] = {"Есиль", "Алматы", "Сарыарка"};
    for (int k = 0; k < 500; ++k) {
        if (k > 0) features += ",";
        features += feature("{\"type\":\"LineString\",\"coordinates\":[[179.9," + std::to_string(k % 80) +
                                "],[-179.9,1]]}",
                            "{\"speed\":" + std::to_string(k % 90) + ",\"maxSpeed\":60,\"region\":\"" +
                                regions[k % 3] + "\"}");
    }
    const GRawJams raws = geoJson(features);
    const GProjection projection{GMercator::GMCalculus::mercatorX, GMercator::GMCalculus::mercatorY};
    GJamMap one, many;
    std::int64_t sumOne = 0, sumMany = 0;
    int countOne = 0, countMany = 0;
    const GBounds boundsOne = buildJams(raws, projection, GReaderSettings(), 1, one, sumOne, countOne);
    const GBounds boundsMany = buildJams(raws, projection, GReaderSettings(), 7, many, sumMany, countMany);
    ASSERT_EQ(one.size(), 500u);
    ASSERT_EQ(many.size(), 500u);
    // One loop condition serves both iterators, which is sound only because both sizes were
    // asserted above.
    for (auto a = one.begin(), b = many.begin(); a != one.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.id, b->second.id);
        EXPECT_EQ(a->second.maxSpeed, b->second.maxSpeed);
        EXPECT_TRUE(a->second.crossesAntimeridian);
        EXPECT_EQ(a->second.polyline.back().x, b->second.polyline.back().x);
    }
    EXPECT_EQ(sumOne, sumMany);
    EXPECT_EQ(countOne, countMany);
    // Latitudes run through k % 80, so the northernmost is 79.
    EXPECT_EQ(boundsOne.north, 79);
    EXPECT_EQ(boundsMany.west, boundsOne.west);

    // A name WINDOWS-1251 lacks is refused with its feature, the first in document order.
    const GRawJams bad = geoJson(feature(line, "{}") + "," + feature(line, "{\"to\":\"日本\"}") + "," +
                                 feature(line, "{\"from\":\"日本\"}"));
    GJamMap jams;
    // Features 1 and 2 both fail and may do so in different parts. The message has to name feature
    // 1, whichever part meets its error first.
    EXPECT_EQ(message([&] { buildJams(bad, projection, GReaderSettings(), 3, jams, sumOne, countOne); }),
              "jams.geojson: feature 1: Conversion exception: to");
}

}  // namespace
