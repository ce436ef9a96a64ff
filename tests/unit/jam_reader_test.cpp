/*
 * Feeds small XML documents to the jam reader and checks the records that come out: names in two
 * encodings, speeds, colours, projected vertices and the running speed figures. document() wraps
 * the jams in a root element and readJams returns the map of jams together with speedSum and
 * speedCount. Malformed structure must throw std::logic_error with an exact message, so rewording
 * a message breaks a test here. The test of large sums drives GXmlSource and GLXAdaptor by hand,
 * because its figures must not start at zero. The last test needs no XML and looks at the record
 * type alone.
 */
#include "input/xml/jam_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zoom/mercator.h"

using testing_support::readJams;

namespace {

// The declaration names UTF-8, the encoding of the Cyrillic names below, and the root element lets
// a test pass no jam, one or several.
std::string document(const std::string& jams) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root>" + jams + "</root>";
}

const std::string line =
    "<geometry><polyline><p lat=\"55.75\" lon=\"37.62\"/><p lat=\"55.76\" lon=\"37.63\"/>"
    "</polyline></geometry>";

TEST(JamReader, ReadsNamesSpeedsAndProjectedPoints) {
    auto result =
        readJams(document("<jam speed=\"40\" maxSpeed=\"60\"><from>Абай</from>"
                          "<to>B</to><region>Центр</region>" +
                          line + "</jam>"));
    ASSERT_EQ(result.jams.size(), 1u);
    const GJam& jam = result.jams.begin()->second;
    // The map is keyed by the region in WINDOWS-1251, one byte for each letter, while jam.region
    // keeps the UTF-8 text.
    EXPECT_EQ(result.jams.begin()->first, "\xD6\xE5\xED\xF2\xF0");
    EXPECT_EQ(jam.id, 0);
    EXPECT_EQ(jam.from, "Абай");
    EXPECT_EQ(jam.from1251, "\xC0\xE1\xE0\xE9");
    EXPECT_EQ(jam.to, "B");
    EXPECT_EQ(jam.region, "Центр");
    EXPECT_EQ(jam.speed, 40);
    EXPECT_EQ(jam.maxSpeed, 60);
    ASSERT_EQ(jam.polyline.size(), 2u);
    // Longitude becomes x and latitude y. The comparison is exact, so the reader must run the same
    // projection on the same parsed number.
    EXPECT_EQ(jam.polyline[0].x, GMercator::GMCalculus::mercatorX(37.62));
    EXPECT_EQ(jam.polyline[0].y, GMercator::GMCalculus::mercatorY(55.75));
    EXPECT_FALSE(jam.polyline[0].empty);
    // Reading leaves the arrow unset, even for a jam with enough vertices to have a direction.
    EXPECT_TRUE(jam.arrow.empty);
    EXPECT_EQ(result.speedSum, 40);
    EXPECT_EQ(result.speedCount, 1);
}

TEST(JamReader, SpeedAttributes) {
    struct Case {
        const char* attributes;
        int speed;
        int maxSpeed;
        bool warns;
    };
    // A speed keeps its low eight bits: 300 gives 300 - 256 = 44, -1 gives 255, and 4294967340,
    // which is 2^32 + 44, gives 44 again. Twenty nines end as 255. Leading blanks and trailing
    // letters are tolerated, and text without digits counts as 0. A limit that is absent or 0
    // becomes 255. With another attribute ahead of the pair the speed is still found, but the
    // limit falls back to 255 and a warning is printed.
    const Case cases[] = {
        {"speed=\"40\" maxSpeed=\"60\"", 40, 60, false},
        {"maxSpeed=\"60\" speed=\"40\"", 40, 60, false},
        {"speed=\"40\"", 40, 255, false},
        {"speed=\"40\" maxSpeed=\"0\"", 40, 255, false},
        {"speed=\"300\"", 44, 255, false},
        {"speed=\"-1\"", 255, 255, false},
        {"speed=\" 12abc\"", 12, 255, false},
        {"speed=\"abc\"", 0, 255, false},
        {"speed=\"99999999999999999999\"", 255, 255, false},
        {"speed=\"4294967340\"", 44, 255, false},
        {"id=\"7\" speed=\"40\" maxSpeed=\"60\"", 40, 255, true},
        {"", 0, 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        // Capturing afresh for each case keeps one case's warning from counting for the next.
        testing::internal::CaptureStderr();
        auto result = readJams(document(std::string("<jam ") + c.attributes + "/>"));
        const std::string errors = testing::internal::GetCapturedStderr();
        const GJam& jam = result.jams.begin()->second;
        EXPECT_EQ(jam.speed, c.speed);
        EXPECT_EQ(jam.maxSpeed, c.maxSpeed);
        // Both sides are booleans, so a case fails when the warning is missing and also when it
        // appears without cause.
        EXPECT_EQ(errors.find("GLXAdaptor: wrong speed - maxSpeed attribute from host.\n") !=
                      std::string::npos,
                  c.warns);
    }
}

TEST(JamReader, ColourRule) {
    struct Case {
        int speed;
        int maxSpeed;
        GColor color;
    };
    // The grade follows speed / maxSpeed, and each lower bound belongs to the better grade: 45/60
    // = 0.75 is green and 44/60 is not, 30/60 = 0.5 is still yellow-green, 15/60 = 0.25 is still
    // red. Below that comes 0.75 red, and a speed of exactly 0 has the darkest red to itself.
    const Case cases[] = {
        {60, 60, {0, 1, 0}},    {200, 60, {0, 1, 0}},   {0, 60, {0.5, 0, 0}},  {45, 60, {0, 1, 0}},
        {44, 60, {0.5, 1, 0}},  {30, 60, {0.5, 1, 0}},  {29, 60, {1, 0, 0}},   {15, 60, {1, 0, 0}},
        {14, 60, {0.75, 0, 0}}, {1, 255, {0.75, 0, 0}}, {0, 255, {0.5, 0, 0}},
    };
    GPalette palette;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + "/" + std::to_string(c.maxSpeed));
        const GColor color = jamColor(c.speed, c.maxSpeed, palette);
        EXPECT_EQ(color.red, c.color.red);
        EXPECT_EQ(color.green, c.color.green);
        EXPECT_EQ(color.blue, c.color.blue);
    }
}

TEST(JamReader, StructureErrors) {
    struct Case {
        std::string jam;
        const char* message;
    };
    // Blank text counts as a node, so a line break straight after the jam tag is refused just as a
    // comment is. The text inside a geometry stands where the polyline is expected, hence the
    // message about polyline. In the last case the vertex itself is acceptable; the space after it
    // is a node without attributes.
    const Case cases[] = {
        {"<jam>\n<from>a</from></jam>", "nNode->type is not XML_ELEMENT_NODE. Incorrect XML."},
        {"<jam><!-- c --></jam>", "nNode->type is not XML_ELEMENT_NODE. Incorrect XML."},
        {"<jam><from/></jam>", "<from> has no children. Incorrect XML."},
        {"<jam><from><b>x</b></from></jam>",
         "<from> has children other than of XML_TEXT_NODE type. Incorrect XML."},
        {"<jam><to/></jam>", "<to> has no children. Incorrect XML."},
        {"<jam><to><![CDATA[x]]></to></jam>",
         "<to> has children other than of XML_TEXT_NODE type. Incorrect XML."},
        {"<jam><region></region></jam>", "<region> has no children. Incorrect XML."},
        {"<jam><region><!-- c -->x</region></jam>",
         "<region> has children other than of XML_TEXT_NODE type. Incorrect XML."},
        {"<jam><geometry/></jam>", "<geometry> has no children. Incorrect XML."},
        {"<jam><geometry><polyline/></geometry></jam>",
         "<polyline> has no children. Incorrect XML."},
        {"<jam><geometry>text</geometry></jam>", "<polyline> has no children. Incorrect XML."},
        {"<jam><geometry><polyline><p lat=\"1\"/></polyline></geometry></jam>",
         "<polyline> attribute empty. Incorrect XML."},
        {"<jam><geometry><polyline><p a=\"1\" b=\"2\"/> </polyline></geometry></jam>",
         "<polyline> attribute empty. Incorrect XML."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jam);
        try {
            readJams(document(c.jam));
            // A document that is read without complaint has to fail the case, since the catch
            // block would never run.
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(JamReader, WhatIsNotRead) {
    // Children after the geometry are not read; other elements are skipped; later names win;
    // names of vertices and further attributes do not matter.
    auto result = readJams(document(
        "<jam><from>a</from><note><x/></note><from>b</from>"
        "<geometry><line><v q=\"90\" r=\"0\" s=\"7\"/><w lat=\"1e999\" lon=\"x\"/></line><extra/>"
        "</geometry><region>late</region><bogus>\n</bogus></jam><jam/>"));
    ASSERT_EQ(result.jams.size(), 2u);
    auto first = result.jams.begin();
    // The region stands after the geometry, so the jam is filed under an empty key.
    EXPECT_EQ(first->first, "");
    EXPECT_EQ(first->second.from, "b");
    EXPECT_EQ(first->second.region, "");
    ASSERT_EQ(first->second.polyline.size(), 2u);
    // Vertex attributes count by position: the first is the latitude, the second the longitude.
    // Latitude 90 is pulled back to 89.5, since the Mercator projection grows without bound
    // towards the pole. The overflowing 1e999 ends at the same limit, and a longitude that is not
    // a number reads as 0.
    EXPECT_EQ(first->second.polyline[0].y, GMercator::GMCalculus::mercatorY(89.5));
    EXPECT_EQ(first->second.polyline[1].x, 0.0);
    EXPECT_EQ(first->second.polyline[1].y, GMercator::GMCalculus::mercatorY(89.5));
    auto second = std::next(first);
    EXPECT_EQ(second->second.id, 1);
    EXPECT_TRUE(second->second.polyline.empty());
    // Neither jam states a speed, and a speed of 0 is not counted.
    EXPECT_EQ(result.speedCount, 0);
}

// Ids follow the document at whatever depth a jam lies, while the map sorts by key bytes. In
// WINDOWS-1251 the Cyrillic letter is above 0x7F and std::string compares bytes as unsigned, so it
// sorts after A and AB. Jams of one region stay in document order.
TEST(JamReader, RegionsInByteOrderJamsInDocumentOrder) {
    auto result = readJams(
        document("<a><jam speed=\"40\"><region>Б</region></jam></a><jam "
                 "speed=\"45\"><region>A</region></jam>"
                 "<jam><region>Б</region></jam><deep><er><jam><region>A</region></jam></er></deep>"
                 "<jam><region>AB</region></jam><jam/>"));
    std::vector<std::pair<std::string, int>> order;
    for (const auto& entry : result.jams) order.emplace_back(entry.second.region, entry.second.id);
    const std::vector<std::pair<std::string, int>> expected = {{"", 5},   {"A", 1}, {"A", 3},
                                                               {"AB", 4}, {"Б", 0}, {"Б", 2}};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(result.speedSum, 85);
    EXPECT_EQ(result.speedCount, 2);
}

TEST(JamReader, NamesUpToTheLimit) {
    const std::string limit(GLXAdaptor::maximumNameBytes, 'n');
    for (const char* field : {"from", "to", "region"}) {
        SCOPED_TRACE(field);
        // The name has to come before the geometry, because children after it are not read.
        const auto element = [&](const std::string& text) {
            return document("<jam speed=\"1\"><" + std::string(field) + ">" + text + "</" + field +
                            ">" + line + "</jam>");
        };
        // The limit is inclusive: 4096 bytes pass and the 4097th is refused.
        EXPECT_EQ(readJams(element(limit)).jams.size(), 1u);
        try {
            readJams(element(limit + "n"));
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "<" + std::string(field) + "> is longer than 4096 bytes. Incorrect XML.");
        }
    }
}

TEST(JamReader, SpeedSumBeyondAnInt) {
    GJamMap jams;
    std::int64_t speedSum = 2147483647 - 100;
    // This many jams at 255 come to 2147483520, just short of the largest int.
    int speedCount = 8421504;
    const std::string path =
        testing_support::writeTemporary(document("<jam speed=\"255\"/><jam speed=\"255\"/>"));
    {
        // The reader adds to the variables it was given, so the totals can be checked after it is
        // gone. The inner scope also ends the source before its file is removed.
        GXmlSource source(path);
        source.evaluate("//jam");
        GLXAdaptor reader(jams, testing_support::mercator(), speedSum, speedCount);
        for (int i = 0; i < source.count(); ++i) reader(source.node(i));
    }
    std::remove(path.c_str());
    EXPECT_EQ(speedSum, 2147483647LL - 100 + 510);
    EXPECT_EQ(speedCount, 8421506);
}

TEST(JamReader, LongitudesJoinTheShortWayAcrossTheAntimeridian) {
    struct Case {
        const char* longitudes;  // of consecutive vertices
        std::vector<double> read;
        bool crosses;
    };
    // Two neighbours more than 180 degrees apart are joined the other way round by moving the
    // later one by 360: -179.5 after 179.5 becomes 180.5. The shift carries on to the vertices
    // that follow, so -179 becomes 181, and a step back undoes it, as in 170, 190, 170. A
    // longitude outside -180..180 is not joined to its neighbours, but later pairs still are.
    const Case cases[] = {
        {"179.5 -179.5 -179", {179.5, 180.5, 181}, true},
        {"-179.5 179.5 179", {-179.5, -180.5, -181}, true},
        {"170 -170 170", {170, 190, 170}, true},
        {"-180 180", {-180, -180}, true},
        {"10 -169.9", {10, -169.9}, false},                 // 179.9 apart: the short way is direct
        {"179.5 190 -179.5", {179.5, 190, -179.5}, false},  // outside the world: as read
        {"1e12 -179 179", {1e12, -179, -181}, true},
        {"-0 0.5", {-0.0, 0.5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.longitudes);
        std::istringstream values(c.longitudes);
        std::string points;
        for (std::string value; values >> value;) {
            points += "<p lat=\"65\" lon=\"" + value + "\"/>";
        }
        const auto result = readJams(
            document("<jam><geometry><polyline>" + points + "</polyline></geometry></jam>"));
        const GJam& jam = result.jams.begin()->second;
        ASSERT_EQ(jam.polyline.size(), c.read.size());
        for (std::size_t k = 0; k < c.read.size(); ++k) {
            const double expected = GMercator::GMCalculus::mercatorX(c.read[k]);
            EXPECT_EQ(jam.polyline[k].x, expected) << k;
            // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign needs a check of its own.
            EXPECT_EQ(std::signbit(jam.polyline[k].x), std::signbit(expected)) << k;
        }
        EXPECT_EQ(jam.crossesAntimeridian, c.crosses);
    }
}

TEST(XmlSource, FailuresAreReported) {
    // Captured and then dropped, so that whatever these two failures print stays out of the test
    // log.
    testing::internal::CaptureStderr();
    EXPECT_THROW(readJams("<unclosed>"), std::exception);
    EXPECT_THROW(GXmlSource("/nonexistent/jams.xml"), std::exception);
    testing::internal::GetCapturedStderr();
    const std::string path = testing_support::writeTemporary("<root/>");
    {
        GXmlSource source(path);
        try {
            source.evaluate("//[");
            ADD_FAILURE();
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Unable to evaluate xpath expression //[");
        }
        // A failed expression leaves the source usable, and an expression that matches nothing
        // gives a count of 0, not an error.
        source.evaluate("//jam");
        EXPECT_EQ(source.count(), 0);
    }
    std::remove(path.c_str());
}

TEST(JamRecord, DefaultsAndIndependentCopies) {
    GJam jam;
    EXPECT_EQ(jam.id, -1);
    EXPECT_TRUE(jam.from.empty() && jam.region1251.empty());
    EXPECT_EQ(jam.color.red + jam.color.green + jam.color.blue, 0);
    EXPECT_EQ(jam.speed, 0);
    EXPECT_EQ(jam.maxSpeed, 0);
    EXPECT_TRUE(jam.arrow.empty);
    EXPECT_TRUE(jam.arrow.tip.empty);
    EXPECT_TRUE(GJamPoint().empty);
    // The flag, not the coordinates, tells an unset point from one that really lies at 0, 0.
    EXPECT_FALSE(GJamPoint(0, 0).empty);

    GJam source(3);
    source.polyline.emplace_back(1, 2);
    // Changing the copy must leave the source alone, which requires the copy to have its own
    // vertices and arrow.
    GJam copy = source;
    copy.polyline[0].x = 5;
    copy.arrow.empty = false;
    EXPECT_EQ(source.polyline[0].x, 1);
    EXPECT_TRUE(source.arrow.empty);
}

}  // namespace
