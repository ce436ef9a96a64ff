// The PMTiles addressing and directories, and the MBTiles writer's failure path. Whole
// archives are read back by independent readers in the integration and Node tests.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "storing/mbtiles.h"
#include "storing/pmtiles.h"
#include "storing/tile_archive.h"

namespace {

// Inflates into a fixed 16 MiB buffer and trims it to the size libdeflate reports. Data that
// inflates to more than that fails the check, which is recorded without stopping the calling test.
std::string gunzip(const std::string& data) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    std::string out(1 << 24, '\0');
    std::size_t size = 0;
    const auto result = libdeflate_gzip_decompress(decompressor, data.data(), data.size(), &out[0],
                                                   out.size(), &size);
    libdeflate_free_decompressor(decompressor);
    EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
    out.resize(size);
    return out;
}

// A directory as the format defines it, read independently of the writer.
std::vector<GPMTiles::GEntry> parseDirectory(const std::string& bytes) {
    std::size_t at = 0;
    // Reads seven bits per byte, lowest group first, until a byte has its top bit clear: 0xAC 0x02
    // gives 44 + (2 << 7) = 300. The bounds check ends the loop at the end of the data.
    auto varint = [&]() {
        std::uint64_t value = 0;
        for (int shift = 0; at < bytes.size(); shift += 7) {
            const unsigned char byte = static_cast<unsigned char>(bytes[at++]);
            value |= std::uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0) break;
        }
        return value;
    };
    // The entry count comes first, then one whole column per field, so these loops must run in
    // this order.
    std::vector<GPMTiles::GEntry> entries(varint());
    std::uint64_t id = 0;
    // Ids are stored as differences, so the running sum restores them: 5, 1, 4 become 5, 6, 10.
    for (auto& entry : entries) entry.tileId = id += varint();
    for (auto& entry : entries) entry.runLength = static_cast<std::uint32_t>(varint());
    for (auto& entry : entries) entry.length = static_cast<std::uint32_t>(varint());
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Zero means the entry starts where the previous one ends; other values are the offset
        // plus one. This needs the lengths read above: offsets 1, 0, 1 with a first length of 100
        // give 0, 100, 0.
        const std::uint64_t value = varint();
        entries[k].offset = value == 0 && k > 0 ? entries[k - 1].offset + entries[k - 1].length
                                                : value - 1;
    }
    // Catches bytes left over after the last column.
    EXPECT_EQ(at, bytes.size());
    return entries;
}

}  // namespace

TEST(PMTilesIds, FollowTheFormatsExamples) {
    struct Case {
        int z, x, y;
        std::uint64_t id;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4},
                 {2, 0, 0, 5}, {12, 3423, 1763, 19078479}};
    for (const Case& c : cases) {
        EXPECT_EQ(GPMTiles::tileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    }
}

TEST(PMTilesIds, NumberEachLevelsTilesOnceAfterTheLevelsBefore) {
    for (int z = 0; z <= 6; ++z) {
        // The number of tiles in all lower levels, 1 + 4 + 16 and so on: for z = 2 it is 15 / 3 =
        // 5, the id the test above expects for 2/0/0.
        const std::uint64_t first = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
        std::set<std::uint64_t> ids;
        for (std::uint32_t x = 0; x < (1u << z); ++x) {
            for (std::uint32_t y = 0; y < (1u << z); ++y) ids.insert(GPMTiles::tileId(z, x, y));
        }
        // A repeated id would shrink the set. With 4^z distinct ids, the right smallest and
        // largest leave no room for a gap.
        ASSERT_EQ(ids.size(), std::size_t{1} << (2 * z));
        EXPECT_EQ(*ids.begin(), first);
        EXPECT_EQ(*ids.rbegin(), first + ids.size() - 1);
    }
}

TEST(PMTilesDirectories, WriteDeltasRunsLengthsAndContiguousOffsetsAsZero) {
    std::vector<GPMTiles::GEntry> entries(3);
    entries[0] = {5, 0, 100, 1};
    entries[1] = {6, 100, 50, 2};  // follows the first: offset written as 0
    entries[2] = {10, 0, 100, 1};  // the first's content again: offset + 1
    const std::string bytes = GPMTiles::directoryBytes(entries);
    // By column: count 3; id differences 5, 1, 4; run lengths 1, 2, 1; lengths 100, 50, 100;
    // offsets 1, 0, 1. Each value is below 128 and so takes one byte.
    const std::string expected = {3, 5, 1, 4, 1, 2, 1, 100, 50, 100, 1, 0, 1};
    EXPECT_EQ(bytes, expected);
}

TEST(PMTilesDirectories, SplitIntoLeavesWhenTheRootDoesNotFit) {
    std::vector<GPMTiles::GEntry> entries;
    std::uint64_t offset = 0, id = 0, state = 12345;
    for (int k = 0; k < 50000; ++k) {
        // Irregular gaps and lengths, as a real tile set has, so that compression cannot
        // make the directory small.
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The top four bits of the state make gaps of 1 to 16, so ids strictly increase. The fixed
        // seed gives the same entries on each run.
        id += 1 + (state >> 60);
        const std::uint32_t length = 200 + static_cast<std::uint32_t>((state >> 20) % 6000);
        entries.push_back({id, offset, length, 1});
        offset += length;
    }
    const GPMTiles::GDirectories small = GPMTiles::buildDirectories(
        std::vector<GPMTiles::GEntry>(entries.begin(), entries.begin() + 100),
        GPMTiles::RootLimit);
    EXPECT_EQ(small.leafCount, 0u);
    EXPECT_TRUE(small.leaves.empty());

    const GPMTiles::GDirectories large = GPMTiles::buildDirectories(entries, GPMTiles::RootLimit);
    ASSERT_GT(large.leafCount, 0u);
    EXPECT_LE(large.root.size(), GPMTiles::RootLimit);
    // The root's entries point at the leaves, which hold every entry once, in order.
    const std::vector<GPMTiles::GEntry> root = parseDirectory(gunzip(large.root));
    ASSERT_EQ(root.size(), large.leafCount);
    std::vector<GPMTiles::GEntry> all;
    for (const GPMTiles::GEntry& pointer : root) {
        // A run length of zero marks a pointer to a leaf rather than a tile.
        EXPECT_EQ(pointer.runLength, 0u);
        // Pointer offsets count from the start of the leaves, and each leaf is compressed on its
        // own, so it can be inflated alone.
        const std::vector<GPMTiles::GEntry> leaf =
            parseDirectory(gunzip(large.leaves.substr(pointer.offset, pointer.length)));
        ASSERT_FALSE(leaf.empty());
        EXPECT_EQ(leaf.front().tileId, pointer.tileId);
        all.insert(all.end(), leaf.begin(), leaf.end());
    }
    // Must stop the test on a mismatch, since the loop indexes both vectors by one size.
    ASSERT_EQ(all.size(), entries.size());
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].tileId, entries[k].tileId);
        EXPECT_EQ(all[k].offset, entries[k].offset);
        EXPECT_EQ(all[k].length, entries[k].length);
        EXPECT_EQ(all[k].runLength, entries[k].runLength);
    }
}

TEST(MBTilesWriter, RefusesAPathItCannotCreate) {
    try {
        GMBTilesWriter writer("/nonexistent-directory/jams.mbtiles");
        FAIL() << "created";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "MBTiles - Failed to create /nonexistent-directory/jams.mbtiles");
    }
}

// The .pmtiles ending is replaced, not doubled; a path without it just gets the new ending.
TEST(ArchivePaths, RecordsSitBesideTheImages) {
    EXPECT_EQ(recordsArchivePath("/srv/city.pmtiles"), "/srv/city.json.pmtiles");
    EXPECT_EQ(recordsArchivePath("city"), "city.json.pmtiles");
}
