/*
 * Feeds small JSON documents through readWazeFeed and checks the raw jams, the feed's facts and
 * the error texts that come out. wazeJam builds one jam with a fixed two-point line, wazeJams
 * wraps the jams in a feed and reads it, and message turns an exception into text. Parsed
 * documents stay in a list shared by the tests, because the names in the results point into them.
 */
#include "input/waze/waze_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The raw jams' names are views into their document, which the tests keep.
std::vector<std::unique_ptr<GJsonDocument>> documents;

GRawJams wazeJams(const std::string& jams, GWazeFacts* facts = nullptr) {
    const std::string text =
        "{\"endTimeMillis\":1521014460000,\"alerts\":[{},{}],\"jams\":[" + jams + "]}";
    // Held by pointer, so growth of the vector does not move a document that earlier jams still
    // view. The name given here is the prefix of the error texts.
    documents.push_back(std::make_unique<GJsonDocument>(text, "feed.json"));
    GRawJams raws;
    GWazeFacts own;
    readWazeFeed(*documents.back(), raws, facts != nullptr ? *facts : own);
    return raws;
}

// Without fields the jam has its line alone, and no comma is added, which would make the JSON
// invalid.
std::string wazeJam(const std::string& fields) {
    return "{\"line\":[{\"x\":71.4,\"y\":51.1},{\"x\":71.5,\"y\":51.2}]" +
           (fields.empty() ? std::string() : "," + fields) + "}";
}

// An empty result means nothing was thrown; a search for an expected text then fails, so an
// accepted bad jam is noticed.
std::string message(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// A usable delay decides the maximum even when a level is given. Otherwise the level scales the
// speed: at 40 km/h levels 0 to 3 give 40, 60, 120 and 200. Level 4 uses the same factor of five
// as level 3, so 80 would give 400 and is held at 255.
TEST(WazeFeed, SpeedAndMaximumFollowTheDelayOrTheLevel) {
    struct Case {
        std::string fields;
        int speed, maximum;  // maximum 0: not given (255)
    } cases[] = {
        // length / (length / speed - delay): 1000 m at 10 km/h is 360 s; 300 s lost leaves
        // 60 s of free flow, 60 km/h.
        {"\"speedKMH\":10,\"delay\":300,\"length\":1000,\"level\":3", 10, 60},
        {"\"speed\":2.7777777777777777,\"delay\":300,\"length\":1000", 10, 60},  // m/s
        {"\"speedKMH\":10.5,\"delay\":0,\"length\":1000,\"level\":0", 11, 11},   // rounded
        {"\"speedKMH\":0.4,\"delay\":8940,\"length\":1000,\"level\":4", 0, 60},
        // No delay: the level's share of the maximum.
        {"\"speedKMH\":40,\"level\":0", 40, 40},
        {"\"speedKMH\":40,\"level\":1", 40, 60},
        {"\"speedKMH\":40,\"level\":2", 40, 120},
        {"\"speedKMH\":40,\"level\":3", 40, 200},
        {"\"speedKMH\":20,\"level\":4", 20, 100},
        {"\"speedKMH\":80,\"level\":4", 80, 255},            // clamped
        {"\"speedKMH\":40,\"delay\":-1,\"level\":5", 0, 0},  // blocked
        {"\"speedKMH\":40", 40, 0},                          // no level: as a missing maximum
        // A delay longer than the travel time implies nothing.
        {"\"speedKMH\":10,\"delay\":400,\"length\":1000,\"level\":2", 10, 30},
        {"", 0, 0},
    };
    // The maximum comes from the speed before rounding: 1000 m at 0.4 km/h takes 9000 s, less 8940
    // s of delay leaves 60 s, hence 60 km/h although the speed itself rounds to 0.
    for (const Case& item : cases) {
        const GRawJams raws = wazeJams(wazeJam(item.fields));
        ASSERT_EQ(raws.jams.size(), 1u) << item.fields;
        EXPECT_EQ(raws.jams[0].speed, item.speed) << item.fields;
        EXPECT_EQ(raws.jams[0].maxSpeed, item.maximum) << item.fields;
    }
}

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
        // Level 3 needs five times the speed: 51 gives exactly 255, while 52 would need 260, and
        // the clamp then changes the ratio that the colour depends on.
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
    EXPECT_EQ(raws.jams[0].names[0], "Park Lane");
    EXPECT_EQ(raws.jams[0].names[1], "Station Road");
    // The third name is the city, or the country when there is no city; the second jam has both,
    // and the city wins.
    EXPECT_EQ(raws.jams[0].names[2], "KZ");
    EXPECT_EQ(raws.jams[1].names[2], "Astana");
    EXPECT_FALSE(raws.jams[1].present[0]);
    EXPECT_EQ(facts.endTimeMillis, 1521014460000);
    EXPECT_EQ(facts.alerts, 2);
    // Coordinates are one flat run of x, y pairs, so indexes 2 and 3 are the second point of the
    // first jam.
    EXPECT_EQ(raws.coordinates[2], 71.5);
    EXPECT_EQ(raws.coordinates[3], 51.2);
}

// Jams are numbered from 0 by their place in the array, which the last case shows with a good jam
// ahead of the bad one. Its control character is written as a JSON escape, so it exists only once
// the string is decoded.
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
        {wazeJam("") + "," + wazeJam("\"city\":\"a\\u0001b\""),
         "jam 1: \"city\" holds a control character"},
    };
    for (const Case& item : cases) {
        const std::string found = message([&] { wazeJams(item.jams); });
        EXPECT_NE(found.find(item.expected), std::string::npos) << item.jams << " -> " << found;
    }
}

}  // namespace
