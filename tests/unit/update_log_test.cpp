/*
 * Runs a synced store against a real temporary directory to check that expired tiles survive an
 * interrupted run. A run begins the level, puts its tiles, ends the level and then acknowledges
 * that the expiry was published; a store dropped before the last two steps stands for a killed
 * run. Runs share nothing but the files under root, so the blocks of a test depend on their order,
 * and a scope closes one store before the next opens.
 */
#include "storing/update_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "storing/synced_tree_store.h"

namespace {

// A synced vector tree of one level (zoom 14) whose runs hand their expired tiles on.
class UpdateLog : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/jamtiles-update-log-XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array and root
        // is taken from it only afterwards.
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        naming = GTileNaming(*GTileKinds::image("mvt", 1), true);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + root).c_str()), 0); }

    std::unique_ptr<GSyncedTreeStore> beginRun(const std::vector<GTileId>& tiles) {
        auto store = std::make_unique<GSyncedTreeStore>(root, naming, GShard(), false, true);
        store->beginLevel(14);
        store->prepare(tiles);
        return store;
    }
    static void put(GSyncedTreeStore& store, const GTileId& tile, const std::string& bytes) {
        GEncodedTile encoded;
        encoded.image = bytes;
        store.put(tile, std::move(encoded));
    }
    // The level's pending list as the tree holds it now.
    std::vector<std::string> pending() const {
        // A missing file reads as an empty list, so an empty result does not tell a removed list
        // from an emptied one.
        std::ifstream in(root + "/.jamtiles-pending-14.mvt");
        std::vector<std::string> names;
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    static std::vector<std::string> names(const GUpdateLog& log) {
        std::vector<std::string> listed;
        for (const GExpiredTile& tile : log.expiredTiles()) listed.push_back(tile.name);
        return listed;
    }

    std::string root;
    GTileNaming naming;
    const GTileId a{14, 1, 2}, b{14, 1, 3}, c{14, 2, 2};
};

TEST_F(UpdateLog, ATileIsPendingBeforeItsFilesChangeSoThatAKilledRunIsListedNext) {
    {
        auto first = beginRun({a, b, c});
        put(*first, a, "a1");
        // Read between put and endLevel: the entry has to be on disk already, since a killed run
        // never reaches endLevel.
        EXPECT_EQ(pending(), std::vector<std::string>({"14/1/2"}));  // the level not ended
        put(*first, b, "b1");
        put(*first, c, "c1");
        first->endLevel();
        first->expiredPublished();
        EXPECT_EQ(pending(), std::vector<std::string>());
    }
    {
        // Killed after its write of b: a was current and is not listed.
        auto killed = beginRun({a, b, c});
        // The same bytes as the first run wrote, so a is current; b changes from b1 to b2 and
        // becomes pending.
        put(*killed, a, "a1");
        put(*killed, b, "b2");
        EXPECT_EQ(pending(), std::vector<std::string>({"14/1/3"}));
    }
    // The next run finds b current, lists it still (by what the tree holds), and lists c,
    // which it no longer has, as removed before removing it.
    auto next = beginRun({a, b});
    put(*next, a, "a1");
    put(*next, b, "b2");
    next->endLevel();
    EXPECT_EQ(names(*next), std::vector<std::string>({"14/1/3", "14/2/2"}));
    const GChangeLists lists = next->changedFiles();
    EXPECT_EQ(lists.changed[GTileKinds::feedIndexOf("mvt")], std::vector<std::string>({"14/1/3.mvt"}));
    EXPECT_EQ(lists.removed[GTileKinds::feedIndexOf("mvt")], std::vector<std::string>({"14/2/2.mvt"}));
    EXPECT_EQ(pending(), std::vector<std::string>({"14/1/3", "14/2/2"}));
    next->expiredPublished();
    // Checks the file itself, because pending() would also return nothing for an empty file.
    EXPECT_EQ(::access((root + "/.jamtiles-pending-14.mvt").c_str(), F_OK), -1);
}

TEST_F(UpdateLog, APendingListCutShortIsMendedBeforeItIsAddedTo) {
    {
        auto first = beginRun({a});
        put(*first, a, "a1");
        first->endLevel();
        first->expiredPublished();
    }
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {"a last line cut short", "14/2/9\n14/1/", {"14/2/9", "14/1/"}},
        {"whole lines", "14/2/9\n", {"14/2/9"}},
        {"empty", "", {}},
    };
    int run = 1;
    for (const Case& test : cases) {
        { std::ofstream(root + "/.jamtiles-pending-14.mvt") << test.text; }
        auto store = beginRun({a});
        // The tree holds a1, then the cases write a2, a3 and a4. Repeated bytes would leave the
        // tile current, and nothing would be added to the list.
        put(*store, a, "a" + std::to_string(++run));  // new bytes each run
        // The cut line stays as an entry of its own: the first case ends as 14/2/9, 14/1/, 14/1/2.
        // Without the missing newline the last two would run together as 14/1/14/1/2.
        std::vector<std::string> want = test.kept;
        want.push_back("14/1/2");
        EXPECT_EQ(pending(), want) << test.what;
        store->endLevel();
        store->expiredPublished();
    }
}

}  // namespace
