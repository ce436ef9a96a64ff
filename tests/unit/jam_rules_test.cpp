/*
 * Drives GJamRules directly, without any document: begin() hands out a jam, speeds(), name() and
 * vertex() fill it, and finish() files it in the map. The outcome is read from that map, from the
 * two speed figures given at construction and from bounds(). The last test covers a neighbouring
 * concern, the choice of input format from a name and the leading bytes.
 */
#include "input/jam_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "input/input_formats.h"
#include "test_support.h"

namespace {

// Holds the rules together with all they work on. Members are initialised in the order of
// declaration, so rules has to stay last: it is built from the map, the figures and the settings
// above it.
struct Rules {
    GJamMap jams;
    std::int64_t speedSum = 0;
    int speedCount = 0;
    GReaderSettings settings;
    GJamRules rules;
    explicit Rules(const GReaderSettings& given = GReaderSettings())
        : settings(given),
          rules(jams, testing_support::mercator(), speedSum, speedCount, settings,
                "Incorrect input.") {}
};

TEST(JamRules, SpeedsGiveTheLimitAndColourAndFeedTheSpeedFigures) {
    struct Case {
        std::uint8_t speed, maxSpeed, expectedLimit;
        GColor expected;
    };
    // With no limit given, 40/255 is about 0.16, which is below a quarter and gives the 0.75 red.
    const Case cases[] = {
        {40, 0, 255, GColor{0.75, 0, 0}},  // no limit given: 255
        {60, 60, 60, GColor{0, 1, 0}},
        {0, 60, 60, GColor{0.5, 0, 0}},
        {200, 60, 60, GColor{0, 1, 0}},
    };
    Rules read;
    for (const Case& c : cases) {
        GJam jam = read.rules.begin();
        read.rules.speeds(jam, c.speed, c.maxSpeed);
        EXPECT_EQ(jam.maxSpeed, c.expectedLimit);
        EXPECT_EQ(jam.color.red, c.expected.red);
        EXPECT_EQ(jam.color.green, c.expected.green);
        read.rules.finish(std::move(jam));
    }
    EXPECT_EQ(read.speedSum, 40 + 60 + 200);
    // The jam with speed 0 is filed like the others but not counted, hence three speeds for four
    // jams.
    EXPECT_EQ(read.speedCount, 3);
    ASSERT_EQ(read.jams.size(), 4u);
}

// Ignores its argument, so the test can pass a null context with it.
long lineSeven(const void*) { return 7; }

TEST(JamRules, ARefusedNameSaysItsLabelJamAndLineWhenAsked) {
    GReaderSettings positions;
    positions.positionInMessages = true;
    Rules read(positions);
    // Numbering goes on from here, so the next jam is 41 in messages.
    read.rules.startAt(41);
    GJam jam = read.rules.begin();
    try {
        read.rules.name(jam, GNameField::to, "\xE4\xB8\xAD", GFieldPlace{"\"to\"", &lineSeven, nullptr});
        FAIL() << "a name WINDOWS-1251 lacks was taken";
    } catch (const std::invalid_argument& refused) {
        EXPECT_STREQ(refused.what(), "Conversion exception: \"to\" of jam 41 (line 7)");
    }
    // One byte over the limit. The message ends with the text handed to the constructor of the
    // rules.
    const std::string tooLong(GJamRules::maximumNameBytes + 1, 'n');
    try {
        read.rules.name(jam, GNameField::from, tooLong, GFieldPlace{"\"from\""});
        FAIL() << "a name too long was taken";
    } catch (const std::logic_error& refused) {
        EXPECT_STREQ(refused.what(), "\"from\" is longer than 4096 bytes. Incorrect input.");
    }
}

TEST(JamRules, NamesAreEncodedAndTheJamFiledUnderItsRegionWithItsSide) {
    // The settings only point to this set, so it must outlive them. It holds UTF-8 names, although
    // the map is keyed in WINDOWS-1251.
    const std::set<std::string> left{"Есиль"};
    GReaderSettings settings;
    settings.leftHandRegions = &left;
    Rules read(settings);
    for (const char* region : {"Есиль", "Алматы"}) {
        GJam jam = read.rules.begin();
        read.rules.name(jam, GNameField::region, region, GFieldPlace{"region"});
        read.rules.finish(std::move(jam));
    }
    ASSERT_EQ(read.jams.size(), 2u);
    for (const auto& entry : read.jams) {
        EXPECT_EQ(entry.first, entry.second.region1251);
        EXPECT_NE(entry.second.region1251, entry.second.region);
        EXPECT_EQ(entry.second.leftHand, entry.second.region == "Есиль");
    }
}

TEST(JamRules, VerticesAcrossTheAntimeridianGoOnBeyondItAndBoundTheExtentAsRead) {
    Rules read;
    GJam jam = read.rules.begin();
    read.rules.vertex(jam, 10, 179.5);
    read.rules.vertex(jam, 11, -179.5);
    EXPECT_TRUE(jam.crossesAntimeridian);
    ASSERT_EQ(jam.polyline.size(), 2u);
    // The second vertex is projected as 180.5, east of the first, while the bounds below keep the
    // -179.5 that was read.
    EXPECT_GT(jam.polyline[1].x, jam.polyline[0].x);
    const GBounds& bounds = read.rules.bounds();
    EXPECT_EQ(bounds.west, -179.5);
    EXPECT_EQ(bounds.east, 179.5);
    EXPECT_EQ(bounds.south, 10);
    EXPECT_EQ(bounds.north, 11);
}

TEST(InputFormats, AutoRecognisesEachFormatAndTheDefaultWithoutBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // A byte order mark and blanks before the first tag do not hinder recognition. A format given
    // by name is taken without regard to the bytes, so xml is accepted even for a JSON object.
    const Case cases[] = {
        {"auto", "\xEF\xBB\xBF  \n<?xml version=\"1.0\"?><jams/>", "xml"},
        {"auto", "", "xml"},
        {"auto", "{\"jams\": []}", "waze"},
        {"auto", "{\"type\": \"FeatureCollection\"}", "geojson"},
        {"xml", "{}", "xml"},
    };
    for (const Case& c : cases) EXPECT_STREQ(inputFormatOf(c.name, c.bytes).name, c.expected);
    EXPECT_TRUE(inputFormats().front().recognises("<jams/>"));
    EXPECT_FALSE(inputFormats().front().recognises("{}"));
    EXPECT_THROW(inputFormatOf("shapefile", ""), std::invalid_argument);
    // Bytes that no format recognises are refused, never read as the default.
    EXPECT_THROW(inputFormatOf("auto", "{}"), std::invalid_argument);
}

}  // namespace
