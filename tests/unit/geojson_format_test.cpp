/*
 * Checks the way from GeoJSON text to finished jams. Small documents are put together from strings
 * and read into raw jams, whose names, numbers and coordinates are compared, or whose refusal is
 * judged by the text of the exception. Raw jams are then built into a map of jams once in a single
 * part and once in several, and the two must agree. Building still reads the names out of the
 * parsed documents, so these are kept until the program ends.
 */
#include "input/geojson/geojson_format.h"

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

// Gives the text of the exception, or an empty string when none came, so a document wrongly
// accepted fails the search for its expected text.
std::string message(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// Documents are held by pointer so that their addresses stay the same when the vector grows under
// earlier raw jams. Without a map for skipped types the counts go to a local one and are dropped.
GRawJams geoJson(const std::string& features, const GPropertyNames& names = GPropertyNames(),
                 std::map<std::string, long>* skipped = nullptr) {
    const std::string text = "{\"type\":\"FeatureCollection\",\"features\":[" + features + "]}";
    documents.push_back(std::make_unique<GJsonDocument>(text, "jams.geojson"));
    GRawJams raws;
    std::map<std::string, long> own;
    readGeoJson(*documents.back(), names, raws, skipped != nullptr ? *skipped : own);
    return raws;
}

std::string feature(const std::string& geometry, const std::string& properties) {
    return "{\"type\":\"Feature\",\"geometry\":" + geometry + ",\"properties\":" + properties + "}";
}

const std::string line = "{\"type\":\"LineString\",\"coordinates\":[[71.4,51.1],[71.5,51.2,300]]}";

TEST(GeoJson, LinesPartsPropertiesAndSkippedTypes) {
    std::map<std::string, long> skipped;
    GPropertyNames names;
    // On the left stands the reader's own name, on the right the file's: speed is then read from
    // velocity, giving 15, and the file's own speed of 99 is passed over. An unknown name on the
    // left is refused.
    ASSERT_TRUE(names.set("speed=velocity"));
    ASSERT_FALSE(names.set("colour=red"));
    const GRawJams raws = geoJson(
        feature("{\"type\":\"Point\",\"coordinates\":[1,2]}", "null") + "," +
            feature(
                line,
                "{\"velocity\":15,\"speed\":99,\"maxSpeed\":60,\"from\":\"A\",\"region\":null}") +
            "," + feature("null", "{}") + "," +
            feature("{\"type\":\"MultiLineString\",\"coordinates\":[[[1,2]],[[3,4],[5,6]]]}",
                    "{\"to\":\"B\"}"),
        names, &skipped);
    ASSERT_EQ(raws.jams.size(), 3u);
    EXPECT_EQ(raws.jams[0].speed, 15);
    EXPECT_EQ(raws.jams[0].maxSpeed, 60);
    EXPECT_EQ(raws.jams[0].names[0], "A");
    EXPECT_FALSE(raws.jams[0].present[2]);
    // Features are counted from 0 with the skipped ones included, so the two that give jams are 1
    // and 3.
    EXPECT_EQ(raws.jams[0].feature, 1);
    EXPECT_EQ(raws.jams[1].feature, 3);
    EXPECT_EQ(raws.jams[1].part, 0);
    EXPECT_EQ(raws.jams[2].part, 1);
    EXPECT_EQ(raws.jams[2].vertices, 2u);
    EXPECT_EQ(raws.jams[2].names[1], "B");
    // Coordinates lie in one flat list, longitude then latitude, while firstVertex counts
    // vertices: vertex 3 would start at element 6.
    EXPECT_EQ(raws.coordinates[2 * raws.jams[2].firstVertex], 3);
    EXPECT_EQ(raws.coordinates[2 * raws.jams[2].firstVertex + 1], 4);
    EXPECT_EQ(skipped.at("Point"), 1);
    EXPECT_EQ(skipped.at("without geometry"), 1);
}

TEST(GeoJson, RefusesWhatCannotBeAJam) {
    struct Case {
        std::string features, expected;
    } cases[] = {
        {feature(line, "{\"speed\":\"15\"}"),
         "jams.geojson: feature 0: \"speed\" is a string, not a number"},
        {feature(line, "{\"speed\":256}"), "\"speed\" is 256, outside 0..255"},
        {feature(line, "{\"maxSpeed\":-1}"), "\"maxSpeed\" is -1, outside 0..255"},
        {feature(line, "{\"speed\":15.5}"), "\"speed\" is 15.5, not a whole number"},
        {feature(line, "{\"from\":[]}"), "\"from\" is an array, not a string"},
        {feature(line, "[]"), "\"properties\" is an array, not an object"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[]}", "{}"),
         "a line without coordinates"},
        {feature("{\"type\":\"LineString\"}", "{}"), "its geometry has no coordinates"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1]]}", "{}"),
         "not an array of longitude and latitude"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1,\"2\"]]}", "{}"),
         "\"latitude\" is a string"},
        {feature("{\"type\":\"LineString\",\"coordinates\":[[1,91]]}", "{}"),
         "outside longitude -180..180, latitude -90..90"},
        {feature("{\"type\":\"MultiLineString\",\"coordinates\":[]}", "{}"),
         "a MultiLineString without lines"},
        {"{\"type\":\"Feature\",\"geometry\":" + line + ",\"properties\":{}}," +
             feature(line, "{}") + ",7",
         "feature 2: is a number, not an object"},
        {"{\"geometry\":" + line + "}", "is not a Feature"},
    };
    for (const Case& item : cases) {
        const std::string found = message([&] { geoJson(item.features); });
        EXPECT_NE(found.find(item.expected), std::string::npos) << item.features << " -> " << found;
    }
}

TEST(JsonInput, BuiltInPartsAsByOneThread) {
    std::string features;
    const char* regions[] = {"Есиль", "Алматы", "Сарыарка"};
    for (int k = 0; k < 500; ++k) {
        if (k > 0) features += ",";
        // From 179.9 to -179.9 each line crosses the antimeridian, and the latitudes k % 80 reach
        // 79, the northern bound checked below.
        features += feature("{\"type\":\"LineString\",\"coordinates\":[[179.9," +
                                std::to_string(k % 80) + "],[-179.9,1]]}",
                            "{\"speed\":" + std::to_string(k % 90) +
                                ",\"maxSpeed\":60,\"region\":\"" + regions[k % 3] + "\"}");
    }
    const GRawJams raws = geoJson(features);
    const GProjection projection{GMercator::GMCalculus::mercatorX,
                                 GMercator::GMCalculus::mercatorY};
    GJamMap one, many;
    std::int64_t sumOne = 0, sumMany = 0;
    int countOne = 0, countMany = 0;
    const GBounds boundsOne =
        buildJams(raws, projection, GReaderSettings(), 1, one, sumOne, countOne);
    // 500 jams do not divide evenly by 7, so the parts cannot all be of one size; keys, sums,
    // counts and bounds must still match.
    const GBounds boundsMany =
        buildJams(raws, projection, GReaderSettings(), 7, many, sumMany, countMany);
    ASSERT_EQ(one.size(), 500u);
    ASSERT_EQ(many.size(), 500u);
    for (auto a = one.begin(), b = many.begin(); a != one.end(); ++a, ++b) {
        EXPECT_EQ(a->first, b->first);
        EXPECT_EQ(a->second.id, b->second.id);
        EXPECT_EQ(a->second.maxSpeed, b->second.maxSpeed);
        EXPECT_TRUE(a->second.crossesAntimeridian);
        EXPECT_EQ(a->second.polyline.back().x, b->second.polyline.back().x);
    }
    EXPECT_EQ(sumOne, sumMany);
    EXPECT_EQ(countOne, countMany);
    EXPECT_EQ(boundsOne.north, 79);
    EXPECT_EQ(boundsMany.west, boundsOne.west);

    // A name WINDOWS-1251 lacks is refused with its feature, the first in document order.
    const GRawJams bad = geoJson(feature(line, "{}") + "," + feature(line, "{\"to\":\"日本\"}") +
                                 "," + feature(line, "{\"from\":\"日本\"}"));
    GJamMap jams;
    EXPECT_EQ(
        message([&] { buildJams(bad, projection, GReaderSettings(), 3, jams, sumOne, countOne); }),
        "jams.geojson: feature 1: Conversion exception: to");
}

}  // namespace
