/*
 * Runs updateChangeFeed on a real directory and judges it by the text left in changes.json, the
 * words on stderr and, once, the file's inode. Each call reads the file the call before it left,
 * so the order of calls in a test is the history of snapshots it sets up. The tests go from plain
 * growth of the feed, through its two limits (a count of changes and a size in bytes), to files
 * that must be refused and replaced. Expected texts are compared byte for byte in places, so a
 * change of spacing or member order in the feed shows here first.
 */
#include "storing/change_feed.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Googletest makes a new fixture object for each test, so no test sees another's feed; state
// passes between calls inside one test only through the files under root.
class ChangeFeed : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/jamtiles-feed-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
    }
    // rmdir removes only an empty directory, so the files go first; unlinking one that was not
    // made fails without harm. A further file left beside the feed would have to be listed here
    // too, or the directory stays and the mkdir after a TearDown call inside a test fails.
    void TearDown() override {
        ::unlink((root + "/changes.json").c_str());
        ::unlink((root + "/.jamtiles-lock-changes").c_str());
        ::rmdir(root.c_str());
    }
    // A feed that does not exist reads as an empty string, so a test that finds nothing in it may
    // also mean that no file was written.
    std::string feed() const {
        std::ifstream in(root + "/changes.json");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The time is the same for each mark, so the order of changes in the feed can come only from
    // the order of the runs.
    static GSnapshotMark mark(const std::string& id) { return GSnapshotMark{id, "2026-12-24T16:04:00Z"}; }
    // Fills one kind in each list and leaves the others empty: "13/1/2" gives changed png
    // "13/1/2.png" and removed js "13/1/2.js". A mix-up of the kinds or of the two lists would
    // therefore show in the text.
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
    // The head repeats the id and time of the newest change. The first run found no feed, so its
    // since is null; the second takes "aa" from the file.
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
    // With a limit of 3, the run of a4 drops a1 and the run of a5 drops a2, leaving a5, a4 and a3.
    for (const char* id : ids) updateChangeFeed(root, mark(id), oneTile("9/1/1"), 3);
    const std::string text = feed();
    EXPECT_NE(text.find("{\"id\": \"a5\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a4\""), std::string::npos);
    EXPECT_NE(text.find("{\"id\": \"a3\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a2\""), std::string::npos);
    // The search includes the "id" member because the text a2 itself is still there, as the since
    // of a3.
    EXPECT_EQ(text.find("\"id\": \"a2\""), std::string::npos);
}

TEST_F(ChangeFeed, ARunOfTheSameSnapshotThatChangedNothingLeavesTheFileAlone) {
    updateChangeFeed(root, mark("aa"), oneTile("13/1/2"), 16);
    // The inode number tells whether the path still names the same file: a new file moved over it
    // would bring another number, even with equal text.
    struct stat before, after;
    ASSERT_EQ(::stat((root + "/changes.json").c_str(), &before), 0);
    // Both conditions count here: the id is the one at the head of the feed, and the lists are
    // empty.
    updateChangeFeed(root, mark("aa"), GChangeLists(), 16);
    ASSERT_EQ(::stat((root + "/changes.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The same snapshot with a repaired file is a change of its own, since itself.
    updateChangeFeed(root, mark("aa"), oneTile("13/1/4"), 16);
    EXPECT_NE(feed().find("\"since\": \"aa\", \"changed\": {\"png\": [\"13/1/4.png\"]"), std::string::npos);
}

TEST_F(ChangeFeed, AFileThatIsNotAFeedStartsANewOne) {
    // An empty file, a change that is not JSON, an id that is not hex, and a feed cut off before
    // its end. The empty file differs from a missing one: it is reported on stderr.
    for (const char* foreign : {"", "{\n  \"id\": \"zz\",\n  \"changes\": [\n    not json\n  ]\n}\n",
                                "{\n  \"id\": \"not hex\",\n  \"changes\": [\n  ]\n}\n",
                                "{\n  \"id\": \"aa\",\n  \"changes\": [\n"}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the next run reads it; opening also truncates the feed left by the round before.
        std::ofstream(root + "/changes.json") << foreign;
        testing::internal::CaptureStderr();
        updateChangeFeed(root, mark("bb"), oneTile("13/1/2"), 16);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("it starts anew"), std::string::npos);
        const std::string text = feed();
        EXPECT_NE(text.find("\"since\": null"), std::string::npos) << foreign;
        EXPECT_EQ(text.find("\"id\": \"zz\""), std::string::npos) << foreign;
    }
}

// A feed of two changes, "aa" then "bb", damaged by hand in one place each: every change is
// read, so the next run starts a new feed (its change since none) and says so.
TEST_F(ChangeFeed, AFeedDamagedAnywhereStartsANewOne) {
    // The text in from must match the feed's bytes exactly. The newest change is written first, so
    // text that both changes hold is damaged in "bb"; the two leading spaces in the head cases
    // keep the search out of the change lines.
    struct Damage {
        const char* what;
        std::string from, to;  // the first `from` in the feed becomes `to`; from "": appended
    };
    // A reader that called itself once for each bracket would be 100000 calls deep here and could
    // run out of stack instead of refusing the file.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Damage damages[] = {
        {"a name that is a number", "[\"13/1/3.png\"]", "[13]"},
        {"a member added", "\"mvt\": []}}", "\"mvt\": []}, \"x\": 1}"},
        {"a kind left out", ", \"mvt\": []}, \"removed\"", "}, \"removed\""},
        {"a kind misnamed", "\"js\": [], \"mvt\": []}, \"removed\"", "\"jsx\": [], \"mvt\": []}, \"removed\""},
        {"since not an id", "\"since\": \"aa\"", "\"since\": 5"},
        {"a name out of the tree", "\"13/1/3.png\"", "\"../../etc/passwd\""},
        {"an absolute name", "\"13/1/3.png\"", "\"/etc/passwd\""},
        {"an escape in a name", "\"13/1/3.png\"", "\"13/1/3\\u0000.png\""},
        {"an unended name", "[\"13/1/3.png\"]", "[\"13/1/3.png]"},
        {"changes that do not follow", "\"since\": \"aa\"", "\"since\": \"cc\""},
        {"a head that is not the newest change", "  \"id\": \"bb\"", "  \"id\": \"ab\""},
        {"a head time that is not the newest change's", "  \"time\": \"2026", "  \"time\": \"2025"},
        {"a comma after the last change", "}}\n  ]", "}},\n  ]"},
        {"a change line not indented", "\n    {\"id\": \"aa\"", "\n{\"id\": \"aa\""},
        {"the server's reload answer",
         "\"since\": null, \"changed\": {\"png\": [\"13/1/2.png\"], \"js\": [], \"mvt\": []}, "
         "\"removed\": {\"png\": [], \"js\": [\"13/1/2.js\"], \"mvt\": []}}",
         "\"since\": null, \"reload\": true}"},
        {"a nesting 100000 deep", "[\"13/1/3.png\"]", deep},
        {"text after the end", "", "x"},
        {"no last line end", "}\n", "}"},
    };
    for (const Damage& damage : damages) {
        // Each case begins with no feed and no lock file, in a directory of the same name, so that
        // the damage is the only difference between the cases.
        TearDown();
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        updateChangeFeed(root, mark("aa"), oneTile("13/1/2"), 16);
        updateChangeFeed(root, mark("bb"), oneTile("13/1/3"), 16);
        std::string text = feed();
        if (damage.from.empty()) {
            if (damage.to == "}") {
                text.pop_back();
            } else {
                text += damage.to;
            }
        } else {
            const std::size_t at = text.find(damage.from);
            // Without this stop, a from that no longer occurs would leave the feed undamaged, and
            // the case would test nothing.
            ASSERT_NE(at, std::string::npos) << damage.what;
            text.replace(at, damage.from.size(), damage.to);
        }
        std::ofstream(root + "/changes.json") << text;
        testing::internal::CaptureStderr();
        updateChangeFeed(root, mark("cc"), oneTile("13/1/4"), 16);
        const std::string said = testing::internal::GetCapturedStderr();
        // The empty since stands for no earlier snapshot. Comparing the whole file shows that
        // neither "aa" nor "bb" was carried over, even where only one of them was damaged.
        EXPECT_EQ(feed(), "{\n  \"id\": \"cc\",\n  \"time\": \"2026-12-24T16:04:00Z\",\n  \"changes\": [\n"
                          "    " + changeJson(mark("cc"), "", oneTile("13/1/4")) + "\n  ]\n}\n")
            << damage.what;
        EXPECT_NE(said.find("is not one this program wrote whole; it starts anew"), std::string::npos)
            << damage.what << ": " << said;
    }
    // Undamaged, the same feed goes on, without a word.
    TearDown();
    // The same steps without damage must be accepted, which shows that the refusals above come
    // from the damage and not from how the feed was built.
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    updateChangeFeed(root, mark("aa"), oneTile("13/1/2"), 16);
    updateChangeFeed(root, mark("bb"), oneTile("13/1/3"), 16);
    testing::internal::CaptureStderr();
    updateChangeFeed(root, mark("cc"), oneTile("13/1/4"), 16);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(feed().find("{\"id\": \"cc\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"bb\""),
              std::string::npos);
    EXPECT_NE(feed().find("{\"id\": \"aa\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": null"),
              std::string::npos);
}

// The feed keeps the newest changes that fit its bound, says so, and stays a feed the next
// run reads back; a change that alone passes the bound leaves no change at all (a client of
// any earlier snapshot reloads).
TEST_F(ChangeFeed, KeepsTheNewestChangesThatFitItsBound) {
    GChangeLists large;
    for (int k = 0; k < 100; ++k) large.changed[GTileKinds::feedIndexOf("png")].push_back("17/1/" + std::to_string(k) + ".png");
    // Every id has two characters, and null is as long as "a0" in its quotes, so this one size
    // holds for all five changes.
    const std::size_t change = changeJson(mark("a1"), "a0", large).size();
    // The 200 bytes cover the head, indents, commas and closing lines, yet are far less than a
    // fourth change, whose hundred names alone take over 1200 bytes.
    const std::size_t bound = 3 * change + 200;  // three changes and the head
    const char* const ids[] = {"a1", "a2", "a3", "a4", "a5"};
    std::string said;
    for (const char* id : ids) {
        testing::internal::CaptureStderr();
        updateChangeFeed(root, mark(id), large, 16, bound);
        // Only the last run's words are kept. The run of a4 had already dropped a1, so a5 joins
        // three changes, and the message counts 3 of 4 rather than of 5.
        said = testing::internal::GetCapturedStderr();
    }
    std::string text = feed();
    EXPECT_LE(text.size(), bound);
    EXPECT_NE(text.find("{\"id\": \"a5\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a4\""), std::string::npos);
    EXPECT_NE(text.find("{\"id\": \"a3\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": \"a2\""), std::string::npos);
    EXPECT_EQ(text.find("\"id\": \"a2\""), std::string::npos);
    EXPECT_NE(said.find("keeps the last 3 of 4 changes (more would pass its bound of " +
                        std::to_string(bound) + " bytes)"),
              std::string::npos) << said;
    // Still a feed: the next change follows it.
    testing::internal::CaptureStderr();
    // This run may drop an older change to stay within the bound and say so; its output is
    // captured to keep the test log quiet and is not checked.
    updateChangeFeed(root, mark("a6"), oneTile("9/1/1"), 16, bound);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(feed().find("\"since\": \"a5\""), std::string::npos);
    EXPECT_NE(feed().find("{\"id\": \"a4\", "), std::string::npos);

    testing::internal::CaptureStderr();
    // Half the size of one such change cannot hold it, whatever else is dropped.
    updateChangeFeed(root, mark("a7"), large, 16, change / 2);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(feed(), "{\n  \"id\": \"a7\",\n  \"time\": \"2026-12-24T16:04:00Z\",\n  \"changes\": [\n  ]\n}\n");
    EXPECT_NE(said.find("keeps no change (this run's alone would pass its bound"), std::string::npos) << said;
    // With no change left in the file, the since of this run can come only from the head's id, so
    // the chain of snapshots goes on across an empty list.
    updateChangeFeed(root, mark("a8"), oneTile("9/1/1"), 16, bound);
    EXPECT_NE(feed().find("\"since\": \"a7\""), std::string::npos);
}

// A feed too large to read back (an earlier version's, without the bound) is not dropped
// without a word.
TEST_F(ChangeFeed, AFeedTooLargeToReadBackStartsANewOneAndSaysSo) {
    {
        // The inner scope closes the stream, so every byte is in the file before its size is
        // taken. The text keeps the feed's own shape, leaving its size as what sets it apart.
        std::ofstream out(root + "/changes.json");
        out << "{\n  \"id\": \"aa\",\n  \"time\": \"2026-12-24T16:04:00Z\",\n  \"changes\": [\n"
            << "    {\"id\": \"aa\", \"time\": \"2026-12-24T16:04:00Z\", \"since\": null, "
            << "\"changed\": {\"png\": [\"17/70000/40000.png\"";
        const std::string name = ", \"17/70000/40000.png\"";
        std::string many;
        for (int k = 0; k < 100000; ++k) many += name;
        // Each name takes 22 bytes with its comma and quotes, so 32 times 100000 of them make
        // 70400000 bytes, against 67108864 in 64 MiB.
        for (int k = 0; k < 32; ++k) out << many;  // over 64 MiB
        out << "], \"js\": [], \"mvt\": []}, \"removed\": {\"png\": [], \"js\": [], \"mvt\": []}}\n"
            << "  ]\n}\n";
    }
    struct stat status;
    ASSERT_EQ(::stat((root + "/changes.json").c_str(), &status), 0);
    ASSERT_GT(status.st_size, 64 << 20);
    testing::internal::CaptureStderr();
    updateChangeFeed(root, mark("bb"), oneTile("13/1/2"), 16);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("it starts anew"), std::string::npos);
    EXPECT_NE(feed().find("\"since\": null"), std::string::npos);
}

TEST(ChangeJson, TheServerAnswersInTheFeedsShape) {
    // The mark's time is copied as it stands, even when it is no time. This shape has no lists of
    // names, and the damage test above has it refused inside a feed.
    EXPECT_EQ(reloadJson(GSnapshotMark{"bb", "t"}, "aa"),
              "{\"id\": \"bb\", \"time\": \"t\", \"since\": \"aa\", \"reload\": true}");
    // The id is the first 32 hex digits of the digest, half of its 64.
    EXPECT_EQ(snapshotIdOf("abc"), "ba7816bf8f01cfea414140de5dae2223");  // SHA-256 of "abc"
    EXPECT_EQ(isoTimeText(0), "1970-01-01T00:00:00Z");
}

}  // namespace
