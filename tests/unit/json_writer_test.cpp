/*
 * Checks the JSON tile writer by comparing the bytes it leaves on disk with spelled-out text. The
 * fixture makes a fresh temporary directory for each of its tests, pieces built by hand go in
 * through addRecord, and slurp reads the result back. Several tests fix when the output becomes
 * visible: after finish, or after the destructor when an exception skips finish. One test without
 * the fixture measures the process-wide counter of generation time.
 */
#include "storing/json_file.h"

#include "encoding/json_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/console.h"

namespace {

// Reads in binary mode so that the \r\n pairs reach the comparison untouched. A file that cannot
// be opened gives an empty string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The speeds are cut to eight bits, so 255 is the largest value that arrives unchanged. Points are
// hundredths of a pixel within the tile.
GTilePiece piece(int id, int speed, int maxSpeed, const std::string& region,
                 const std::string& from, const std::string& to,
                 std::initializer_list<GMercator::GCentiPixelPoint> points) {
    GJam jam(id);
    jam.speed = static_cast<std::uint8_t>(speed);
    jam.maxSpeed = static_cast<std::uint8_t>(maxSpeed);
    jam.region = region;
    jam.from = from;
    jam.to = to;
    GTilePiece p;
    p.jam = std::make_shared<const GJam>(jam);
    p.centiPixelPoints = points;
    return p;
}

class JsonWriter : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char name[] = "/tmp/jamtiles-json-XXXXXX";
        directory = mkdtemp(name);
        path = directory + "/3_-4.js";
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the file goes first. Where a test left no
        // file, unlink fails and its result is ignored.
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    std::string directory;
    std::string path;
};

TEST_F(JsonWriter, WorkedExample) {
    {
        GJson::GJSObjectNotation json(path);
        json.addRecord(piece(4, 15, 60, "Central", "Park Lane", "Station Road",
                             {{1638, 7589}, {2410, 7012}, {3377, 6950}}));
        // Starts at 3377,6950, where the first piece ended, and leaves the tile at -37, so a
        // negative number is written too.
        json.addRecord(
            piece(9, 60, 60, "Central", "Station Road", "Market", {{3377, 6950}, {5120, -37}}));
        json.finish();
    }
    // A record is a list of quoted names and values followed by its coordinates as one flat run of
    // numbers. The comma after a record appears only when another record follows.
    EXPECT_EQ(slurp(path),
              "[\r\n"
              "[[\"speed\",\"15\",\"maxSpeed\",\"60\",\"region\",\"Central\",\"from\",\"Park "
              "Lane\",\"to\",\"Station Road\",\"ogc_fid\",\"4\"],\r\n"
              "1638,7589,2410,7012,3377,6950],\r\n"
              "[[\"speed\",\"60\",\"maxSpeed\",\"60\",\"region\",\"Central\",\"from\",\"Station "
              "Road\",\"to\",\"Market\",\"ogc_fid\",\"9\"],\r\n"
              "3377,6950,5120,-37]\r\n"
              "]\r\n");
}

TEST_F(JsonWriter, OnePieceLargeNumbersAndNoPoints) {
    {
        GJson::GJSObjectNotation json(path);
        json.addRecord(piece(123456, 0, 255, "", "", "", {}));
        json.finish();
    }
    // A piece without points keeps its record but no comma before the empty list.
    EXPECT_EQ(slurp(path),
              "[\r\n[[\"speed\",\"0\",\"maxSpeed\",\"255\",\"region\",\"\",\"from\",\"\",\"to\","
              "\"\",\"ogc_fid\",\"123456\"]\r\n]\r\n]\r\n");
}

TEST_F(JsonWriter, NamesAreEscaped) {
    {
        GJson::GJSObjectNotation json(path);
        json.addRecord(
            piece(1, 1, 2, "a\"b", "c\\d", std::string("\x01\x1f\x7f\xd0\x90", 5), {{1, 2}}));
        json.finish();
    }
    const std::string text = slurp(path);
    EXPECT_NE(
        text.find(
            "\"region\",\"a\\\"b\",\"from\",\"c\\\\d\",\"to\",\"\\u0001\\u001f\x7f\xd0\x90\""),
        std::string::npos)
        << text;
}

TEST_F(JsonWriter, ReplacesAnExistingFile) {
    // The temporary stream is destroyed at the end of this statement, so the old text is on disk
    // before the writer starts.
    std::ofstream(path) << "old content that is longer than the new one, much longer indeed";
    {
        GJson::GJSObjectNotation json(path);
        json.addRecord(piece(1, 1, 2, "r", "f", "t", {{1, 2}}));
        json.finish();
    }
    EXPECT_EQ(slurp(path).substr(0, 3), "[\r\n");
    EXPECT_EQ(slurp(path).find("old"), std::string::npos);
}

TEST(MarkTime, AddsTheTicksOfItsLifetimeToTheFileGenerationTime) {
    // The counter is shared by the whole process, so only the difference counts, not its absolute
    // value.
    const int before = FileGenerationTicks.load();
    {
        GJson::GJSMarkTime mark;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The mark adds its time when the inner block destroys it. Only a lower bound is checked
    // because a sleep may last longer than asked.
    EXPECT_GE(FileGenerationTicks.load() - before, 30);
}

TEST_F(JsonWriter, FailsToCreateInAMissingDirectory) {
    const std::string missing = directory + "/none/1_2.js";
    try {
        GJson::GJSObjectNotation json(missing);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "JSON - Failed to create " + missing);
    }
}

TEST_F(JsonWriter, UnwindingFinishesTheFileQuietly) {
    try {
        GJson::GJSObjectNotation json(path);
        json.addRecord(piece(1, 1, 2, "r", "f", "t", {{1, 2}}));
        // finish is never called here; the destructor has to complete the file during unwinding,
        // and an exception leaving it then would end the process.
        throw std::runtime_error("drawing failed");
    } catch (const std::runtime_error&) {
    }
    // The last six bytes are the end of the record and the end of the outer list, three bytes
    // each.
    EXPECT_EQ(slurp(path).substr(slurp(path).size() - 6), "]\r\n]\r\n");
}

TEST_F(JsonWriter, NothingReachesTheFinalPathBeforeTheEnd) {
    GJson::GJSObjectNotation json(path);
    json.addRecord(piece(1, 1, 2, "r", "f", "t", {{1, 2}}));
    struct stat info;
    EXPECT_NE(stat(path.c_str(), &info), 0);
    json.finish();
    EXPECT_EQ(stat(path.c_str(), &info), 0);
}

}  // namespace
