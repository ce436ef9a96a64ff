#include "storing/change_feed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

class ChangeFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/jamtiles-feed-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    void TearDown() override {
        ::unlink((root + "/changes.json").c_str());
        ::unlink((root + "/.jamtiles-lock-changes").c_str());
        ::rmdir(root.c_str());
    }
    std::string feed() const {
        std::ifstream in(root + "/changes.json");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static GSnapshotMark mark(const std::string& id) { return GSnapshotMark{id, "2026-12-24T16:04:00Z"}; }
    static GChangeLists oneTile(const std::string& name) {
        GChangeLists lists;
        lists.changed[GTileKinds::feedIndexOf("png")].push_back(name + ".png");
        lists.removed[GTileKinds::feedIndexOf("js")].push_back(name + ".js");
        return lists;
    }
    std::string root;
};

TEST_F(ChangeFeed, TheNewestChangeComesFirstAndNamesTheSnapshotBefore) {
    updateChangeFeed(root, mark("aa"), oneTile("13/1/2"), 16);
    updateChangeFeed(root, mark("bb"), oneTile("13/1/3"), 16);
    EXPECT_EQ(feed(),
              "{\n  \"id\": \"bb\",\n  \"time\": \"2026-12-24T16:04:00Z\",\n  \"changes\": [\n"
              "    {\"id\": \"bb\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"aa\", "
              "\"changed\": {\"png\": [\"13/1/3.png\"], \"js\": [], \"mvt\": []}, "
              "\"removed\": {\"png\": [], \"js\": [\"13/1/3.js\"], \"mvt\": []}},\n"
              "    {\"id\": \"aa\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": null, "
              "\"changed\": {\"png\": [\"13/1/2.png\"], \"js\": [], \"mvt\": []}, "
              "\"removed\": {\"png\": [], \"js\": [\"13/1/2.js\"], \"mvt\": []}}\n"
              "  ]\n}\n");
}

TEST_F(ChangeFeed, KeepsTheNewestChangesOnly) {
    const char* const ids[] = {"a1", "a2", "a3", "a4", "a5"};
    for (const char* id : ids) updateChangeFeed(root, mark(id), oneTile("9/1/1"), 3);
    const std::string text = feed();
    EXPECT_NE(text.find("{\"id\": \"a5\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a4\""), std::string::npos);
    EXPECT_NE(text.find("{\"id\": \"a3\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a2\""), std::string::npos);
    EXPECT_EQ(text.find("\"id\": \"a2\""), std::string::npos);
}

TEST_F(ChangeFeed, ARunOfTheSameSnapshotThatChangedNothingLeavesTheFileAlone) {
    updateChangeFeed(root, mark("aa"), oneTile("13/1/2"), 16);
    struct stat before, after;
    ASSERT_EQ(::stat((root + "/changes.json").c_str(), &before), 0);
    updateChangeFeed(root, mark("aa"), GChangeLists(), 16);
    ASSERT_EQ(::stat((root + "/changes.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The same snapshot with a repaired file is a change of its own, since itself.
    updateChangeFeed(root, mark("aa"), oneTile("13/1/4"), 16);
    EXPECT_NE(feed().find("\"since\": \"aa\", \"changed\": {\"png\": [\"13/1/4.png\"]"), std::string::npos);
}

TEST_F(ChangeFeed, AFileThatIsNotAFeedStartsANewOne) {
    for (const char* foreign : {"", "{\n  \"id\": \"zz\",\n  \"changes\": [\n    not json\n  ]\n}\n",
                                "{\n  \"id\": \"not hex\",\n  \"changes\": [\n  ]\n}\n",
                                "{\n  \"id\": \"aa\",\n  \"changes\": [\n"}) {
        std::ofstream(root + "/changes.json") << foreign;
        updateChangeFeed(root, mark("bb"), oneTile("13/1/2"), 16);
        const std::string text = feed();
        EXPECT_NE(text.find("\"since\": null"), std::string::npos) << foreign;
        EXPECT_EQ(text.find("\"id\": \"zz\""), std::string::npos) << foreign;
    }
}

TEST(ChangeJson, TheServerAnswersInTheFeedsShape) {
    EXPECT_EQ(reloadJson(GSnapshotMark{"bb", "t"}, "aa"),
              "{\"id\": \"bb\", \"time\": \"t\", \"since\": \"aa\", \"reload\": true}");
    EXPECT_EQ(snapshotIdOf("abc"), "ba7816bf8f01cfea414140de5dae2223");  // SHA-256 of "abc"
    EXPECT_EQ(isoTimeText(0), "1970-01-01T00:00:00Z");
}

}  // namespace
