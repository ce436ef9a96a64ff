#include "storing/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "storing/output_file.h"

#include "base/platform.h"

namespace {

TEST(Leftovers, TheTemporaryNamePattern) {
    struct Case {
        const char* name;
        bool matches;
        long writer;
    };
    const Case cases[] = {
        {".856_1527.png.4242.0.tmp", true, 4242},
        {".-3_-7.js.17.123.tmp", true, 17},
        {".5_6@2x.png.99.1.tmp", true, 99},
        {"856_1527.png", false, 0},
        {".856_1527.png", false, 0},
        {".856_1527.png.4242.tmp", false, 0},
        {".1527.mvt.4242.0.tmp", true, 4242},  // a vector tile replaced in place
        {".856_1527.txt.4242.0.tmp", false, 0},
        {".856_1527.png.4242.0.tmp~", false, 0},
        {".htaccess", false, 0},
        {".a_1.png.1.1.tmp", false, 0},
        {".1_2.png.x.1.tmp", false, 0},
    };
    for (const Case& c : cases) {
        long writer = 0;
        EXPECT_EQ(isTemporaryTileName(c.name, writer), c.matches) << c.name;
        if (c.matches) {
            EXPECT_EQ(writer, c.writer) << c.name;
        }
    }
}

class LeftoversInADirectory : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/jamtiles-leftovers-XXXXXX";
        directory = mkdtemp(name);
    }
    void TearDown() override {
        for (const std::string& file : made) std::remove((directory + "/" + file).c_str());
        rmdir((directory + "/.1_1.png.1.1.tmp.d").c_str());
        rmdir(directory.c_str());
    }
    void make(const std::string& name) {
        std::ofstream(directory + "/" + name) << "x";
        made.insert(name);
    }
    bool exists(const std::string& name) const {
        struct stat status;
        return ::lstat((directory + "/" + name).c_str(), &status) == 0;
    }

    std::string directory;
    std::set<std::string> made;
};

// Whatever the id in a name says, a file is its writer's while the writer holds its lock,
// also a writer whose id means another process here (or none): one in another PID
// namespace, or on another machine sharing the volume.
TEST_F(LeftoversInADirectory, RemovesOnlyFilesNobodyWrites) {
    const std::string self = std::to_string(getpid());
    const std::string parent = std::to_string(getppid());
    make(".1_2.png.4000000.0.tmp");        // an id no process here has, nobody writes it
    make(".1_2.js." + parent + ".1.tmp");  // a running process's id, nobody writes it
    make(".3_4.png." + self + ".0.tmp");    // written before this "run" began
    make(".5_6.png.1.7.tmp");               // written by a live writer elsewhere (id 1 there)
    const int held = ::open((directory + "/.5_6.png.1.7.tmp").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    make("1_2.png");
    make(".1_2.png");
    make("notes.txt");
    make(".1_2.png.4000000.0.tmp.bak");
    mkdir((directory + "/.1_1.png.1.1.tmp.d").c_str(), 0755);

    sleep(1);  // file times have a resolution of a clock tick or more
    const timespec runStart = platform::wallClockNow();
    make(".7_8.png." + self + ".1.tmp");  // written since the run began: maybe not locked yet
    EXPECT_EQ(removeLeftovers(directory, runStart), 3);

    EXPECT_FALSE(exists(".1_2.png.4000000.0.tmp"));
    EXPECT_FALSE(exists(".1_2.js." + parent + ".1.tmp"));
    EXPECT_FALSE(exists(".3_4.png." + self + ".0.tmp"));
    EXPECT_TRUE(exists(".5_6.png.1.7.tmp"));
    EXPECT_TRUE(exists(".7_8.png." + self + ".1.tmp"));
    for (const char* kept : {"1_2.png", ".1_2.png", "notes.txt", ".1_1.png.1.1.tmp.d"}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }
    EXPECT_TRUE(exists(".1_2.png.4000000.0.tmp.bak"));
    ::close(held);  // the writer is gone now
    sleep(1);
    EXPECT_EQ(removeLeftovers(directory, platform::wallClockNow()), 2);
    made.erase(".1_2.png.4000000.0.tmp");
    made.erase(".1_2.js." + parent + ".1.tmp");
    made.erase(".3_4.png." + self + ".0.tmp");
    made.erase(".5_6.png.1.7.tmp");
    made.erase(".7_8.png." + self + ".1.tmp");
}

// A file being written by this process's own writer is locked: never a leftover.
TEST_F(LeftoversInADirectory, ALiveWritersTemporaryFileIsKept) {
    GStreamedFile file(directory + "/jams.pmtiles");
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(file.write("x"));
    ASSERT_TRUE(file.finish());  // written and closed, not yet renamed
    sleep(1);
    EXPECT_EQ(removeLeftoversOf(directory + "/jams.pmtiles", platform::wallClockNow()), 0);
    EXPECT_TRUE(file.publish());
    made.insert("jams.pmtiles");
}

TEST_F(LeftoversInADirectory, AMissingDirectoryIsNothingToClean) {
    EXPECT_EQ(removeLeftovers(directory + "/none", platform::wallClockNow()), 0);
}

}  // namespace
