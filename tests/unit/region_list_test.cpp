// The region list of --left-hand-regions: names as written, and the files it refuses.
#include "input/region_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

namespace {

class RegionList : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/jamtiles-regions-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        directory = name;
    }
    void TearDown() override { std::system(("rm -rf '" + directory + "'").c_str()); }

    std::string written(const std::string& text) {
        const std::string path = directory + "/regions.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The message of the refusal of path, or "" when it is taken.
    static std::string refusal(const std::string& path) {
        try {
            readRegionList(path);
        } catch (const std::invalid_argument& refused) {
            return refused.what();
        }
        return "";
    }

    std::string directory;
};

TEST_F(RegionList, NamesAsWritten) {
    struct Case {
        const char* text;
        std::set<std::string> names;
    };
    const Case cases[] = {
        {"Лондон\nDublin\n", {"Лондон", "Dublin"}},
        {"Лондон\r\n\r\n\nDublin", {"Лондон", "Dublin"}},
        // A byte-order mark at the start is no part of the first name.
        {"\xEF\xBB\xBFЛондон\nDublin\n", {"Лондон", "Dublin"}},
        {"\xEF\xBB\xBF", {}},
        {"", {}},
        // Only at the start: elsewhere it is a character of a name.
        {"Dublin\n\xEF\xBB\xBFLondon\n", {"Dublin", "\xEF\xBB\xBFLondon"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readRegionList(written(c.text)), c.names) << c.text;
    }
}

TEST_F(RegionList, RefusesWhatIsNoListOfNames) {
    const std::string longest(4096, 'x');
    EXPECT_EQ(readRegionList(written(longest + "\n")).size(), 1u);
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"Dublin\n\xC3\x28\n", ": line 2 is not UTF-8."},
        {"Dublin\n\n" + longest + "y\r\n",
         ": line 3 is longer than 4096 bytes, the longest region name a snapshot may hold."},
    };
    for (const Case& c : cases) {
        const std::string path = written(c.text);
        EXPECT_EQ(refusal(path), "The region list " + path + c.message);
    }
}

TEST_F(RegionList, RefusesFilesThatAreNotRegularOrTooLarge) {
    EXPECT_EQ(refusal(directory), "The region list " + directory + " is not a regular file.");
    const std::string missing = directory + "/missing.txt";
    EXPECT_EQ(refusal(missing),
              "The region list " + missing + " cannot be read (No such file or directory).");
    // At the bound it is read; a byte more and it is refused before it is read.
    const std::string path = written(std::string(maximumRegionListBytes - 7, '\n') + "Dublin\n");
    EXPECT_EQ(readRegionList(path), std::set<std::string>{"Dublin"});
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(maximumRegionListBytes) + 1), 0);
    EXPECT_EQ(refusal(path), "The region list " + path + " is larger than 1 MiB.");
}

}  // namespace
