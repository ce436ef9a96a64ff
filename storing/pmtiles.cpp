/*
 * Builds a PMTiles archive in two phases: tiles arrive in any order, from several threads if need
 * be, and the layout is worked out once all are in. add() stores a content it has not met before
 * in an unnamed scratch file and records an entry with the tile's id and scratch offset. finish()
 * sorts the entries by id, merges them into runs, has buildDirectories() pack those and streams
 * the result to a temporary file. publish() renames that into place, so the order is all add()
 * calls, then finish(), then publish().
 */
#include "storing/pmtiles.h"

#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "encoding/tile_stamp.h"

namespace GPMTiles {

// Numbers the tiles of a zoom along a Hilbert curve, so that consecutive ids are adjacent tiles. x
// and y must be below 2^z, and z at most 31 for the shifts to fit 64 bits. Zoom 0 skips the loop
// and gets id 0.
std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y) {
    // The tiles of zooms 0..z-1 come first: (4^z - 1) / 3 of them.
    std::uint64_t id = ((std::uint64_t{1} << (2 * z)) - 1) / 3;
    std::int64_t tx = x, ty = y;
    for (std::int64_t s = z > 0 ? std::int64_t{1} << (z - 1) : 0; s > 0; s >>= 1) {
        const std::int64_t rx = (tx & s) != 0 ? 1 : 0;
        const std::int64_t ry = (ty & s) != 0 ? 1 : 0;
        // The quadrants (rx, ry) count 0 for (0,0), 1 for (0,1), 2 for (1,1) and 3 for (1,0), each
        // holding s * s tiles. Tile 1/1/0 gets 1 + 1 * 3 = 4.
        id += static_cast<std::uint64_t>(s) * static_cast<std::uint64_t>(s) *
              static_cast<std::uint64_t>((3 * rx) ^ ry);
        // The quadrant's rotation, within the square of side s.
        if (ry == 0) {
            if (rx == 1) {
                // This can go negative, hence the signed type. Later rounds test only bits below
                // s, and those come out inverted as needed: with s = 2, tx = 3 becomes -2, whose
                // lowest bit is 0.
                tx = s - 1 - tx;
                ty = s - 1 - ty;
            }
            std::swap(tx, ty);
        }
    }
    return id;
}

namespace {

// Seven bits per byte, lowest first, the high bit set while more follow: 300 becomes 0xac 0x02.
// Zero still takes one byte.
void appendVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Shifting rather than copying memory puts the lowest byte first on any host.
void appendUint64(std::string& out, std::uint64_t value) {
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xff));
}

void appendInt32(std::string& out, std::int32_t value) {
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xff));
}

// Longitude 180 gives 1,800,000,000, which still fits 32 signed bits.
std::int32_t e7(double degrees) { return static_cast<std::int32_t>(std::lround(degrees * 1e7)); }

struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const {
        libdeflate_free_compressor(compressor);
    }
};

}  // namespace

// Writes the entries column by column: ids, run lengths, lengths, offsets. They must be in
// ascending id order, since ids are stored as unsigned differences and a step back would wrap to a
// huge number.
std::string directoryBytes(const std::vector<GEntry>& entries) {
    std::string out;
    appendVarint(out, entries.size());
    std::uint64_t last = 0;
    for (const GEntry& entry : entries) {
        appendVarint(out, entry.tileId - last);
        last = entry.tileId;
    }
    for (const GEntry& entry : entries) appendVarint(out, entry.runLength);
    for (const GEntry& entry : entries) appendVarint(out, entry.length);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        // Zero means "right behind the previous entry's data", so real offsets are stored plus
        // one. Offsets 0, 100 and 0 with lengths of 100 become 1, 0 and 1.
        const bool follows =
            k > 0 && entries[k].offset == entries[k - 1].offset + entries[k - 1].length;
        appendVarint(out, follows ? 0 : entries[k].offset + 1);
    }
    return out;
}

std::string gzip(const std::string& data) {
    // One compressor per thread: making one costs more than compressing a tile's records.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(6));
    if (!compressor) throw std::bad_alloc();
    std::string out(libdeflate_gzip_compress_bound(compressor.get(), data.size()), '\0');
    const std::size_t size =
        libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), &out[0], out.size());
    out.resize(size);
    return out;
}

// Small archives get a single root directory and no leaves. Otherwise the root only points to
// leaves: 10000 entries at 4096 per leaf make three, the last with 1808.
GDirectories buildDirectories(const std::vector<GEntry>& entries, std::size_t rootLimit) {
    GDirectories result;
    result.root = gzip(directoryBytes(entries));
    if (result.root.size() <= rootLimit) return result;
    // Leaves of a fixed number of entries, more per leaf until the root fits.
    for (std::size_t perLeaf = 4096;; perLeaf += perLeaf / 2) {
        std::vector<GEntry> root;
        // Each round starts over, because the pointers' offsets count from the start of this
        // string.
        result.leaves.clear();
        for (std::size_t first = 0; first < entries.size(); first += perLeaf) {
            const std::size_t end = std::min(entries.size(), first + perLeaf);
            const std::vector<GEntry> leaf(entries.begin() + first, entries.begin() + end);
            const std::string bytes = gzip(directoryBytes(leaf));
            GEntry pointer;
            pointer.tileId = leaf.front().tileId;
            pointer.offset = result.leaves.size();
            pointer.length = static_cast<std::uint32_t>(bytes.size());
            // A run length of 0 marks a pointer to a leaf rather than a tile.
            pointer.runLength = 0;
            root.push_back(pointer);
            result.leaves += bytes;
        }
        result.root = gzip(directoryBytes(root));
        result.leafCount = root.size();
        if (result.root.size() <= rootLimit) return result;
    }
}

GWriter::GWriter(const std::string& path_, std::uint8_t tileType_, std::uint8_t tileCompression_)
    : path(path_), tileType(tileType_), tileCompression(tileCompression_) {
    scratch = openScratchFile(directoryOf(path));
    if (scratch < 0) throw std::runtime_error("PMTiles - Failed to create " + path);
}

GWriter::~GWriter() {
    if (scratch >= 0) ::close(scratch);
}

void GWriter::fail() const { throw std::runtime_error("PMTiles - Failed to write " + path); }

void GWriter::add(int z, int x, int y, const std::string& bytes) {
    // Hashed before taking the lock, so that threads wait for each other only over the shared
    // tables and the scratch file.
    const GDigest digest = sha256(bytes.data(), bytes.size());
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    GEntry entry;
    entry.tileId = tileId(z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    entry.length = static_cast<std::uint32_t>(bytes.size());
    std::lock_guard<std::mutex> guard(lock);
    const auto found = contentAt.find(key);
    if (found != contentAt.end()) {
        entry.offset = found->second;
    } else {
        entry.offset = scratchEnd;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = ::pwrite(scratch, bytes.data() + done, bytes.size() - done,
                                             static_cast<off_t>(scratchEnd + done));
            if (written <= 0) fail();
            done += static_cast<std::size_t>(written);
        }
        // Moved on only after a complete write: when fail() throws, no entry refers to the partial
        // bytes and the next content overwrites them.
        scratchEnd += bytes.size();
        contentAt.emplace(std::move(key), entry.offset);
    }
    entries.push_back(entry);
}

void GWriter::finish(const std::string& metadata, const GExtent& extent) {
    std::lock_guard<std::mutex> guard(lock);
    std::sort(entries.begin(), entries.end(),
              [](const GEntry& a, const GEntry& b) { return a.tileId < b.tileId; });

    // The tile data in id order, each content once, where its first tile is; entries of
    // consecutive ids with the same content become one run.
    struct Copy {
        std::uint64_t from;
        std::uint64_t length;
    };
    std::vector<Copy> copies;
    std::unordered_map<std::uint64_t, std::uint64_t> placed;  // scratch offset -> data offset
    std::vector<GEntry> runs;
    std::uint64_t dataLength = 0;
    for (const GEntry& entry : entries) {
        auto at = placed.find(entry.offset);
        if (at == placed.end()) {
            at = placed.emplace(entry.offset, dataLength).first;
            // Contents that also lie next to each other in the scratch file are joined into one
            // copy, saving reads.
            if (!copies.empty() && copies.back().from + copies.back().length == entry.offset) {
                copies.back().length += entry.length;
            } else {
                copies.push_back(Copy{entry.offset, entry.length});
            }
            dataLength += entry.length;
        }
        // The join works only if a new entry counts as a run of 1. With content A at ids 10 to 12,
        // B at 13 and A at 14, the runs are A times 3, B, and A again at its first offset.
        if (!runs.empty() && runs.back().offset == at->second &&
            runs.back().tileId + runs.back().runLength == entry.tileId) {
            ++runs.back().runLength;
            continue;
        }
        GEntry run = entry;
        run.offset = at->second;
        runs.push_back(run);
    }

    const GDirectories directories = buildDirectories(runs, RootLimit);
    const std::string compressedMetadata = gzip(metadata);
    const std::uint64_t rootOffset = HeaderBytes;
    // The sections follow each other without gaps, so the writes below must keep this same order:
    // root, metadata, leaves, data.
    const std::uint64_t metadataOffset = rootOffset + directories.root.size();
    const std::uint64_t leafOffset = metadataOffset + compressedMetadata.size();
    const std::uint64_t dataOffset = leafOffset + directories.leaves.size();

    // The fields appended here add up to 127 bytes; HeaderBytes must equal that, or every offset
    // is wrong.
    std::string header = "PMTiles";
    header.push_back(3);
    appendUint64(header, rootOffset);
    appendUint64(header, directories.root.size());
    appendUint64(header, metadataOffset);
    appendUint64(header, compressedMetadata.size());
    appendUint64(header, leafOffset);
    appendUint64(header, directories.leaves.size());
    appendUint64(header, dataOffset);
    appendUint64(header, dataLength);
    // Tiles, runs and distinct contents: 5, 3 and 2 in the example of A and B above.
    appendUint64(header, entries.size());
    appendUint64(header, runs.size());
    appendUint64(header, contentAt.size());
    header.push_back(1);  // clustered
    header.push_back(static_cast<char>(gzipped));
    header.push_back(static_cast<char>(tileCompression));
    header.push_back(static_cast<char>(tileType));
    header.push_back(static_cast<char>(extent.minZoom));
    header.push_back(static_cast<char>(extent.maxZoom));
    appendInt32(header, e7(extent.west));
    appendInt32(header, e7(extent.south));
    appendInt32(header, e7(extent.east));
    appendInt32(header, e7(extent.north));
    header.push_back(static_cast<char>(extent.centerZoom));
    appendInt32(header, e7(extent.centerLon));
    appendInt32(header, e7(extent.centerLat));

    file = std::make_unique<GStreamedFile>(path);
    if (!file->isOpen()) fail();
    bool ok = file->write(header) && file->write(directories.root) &&
              file->write(compressedMetadata) && file->write(directories.leaves);
    // The data in id order, gathered from the scratch file into large writes: a system
    // call per tile to the archive costs more than the copying. (A mapping of the scratch
    // file would count its whole size as resident memory.)
    std::string chunk;
    chunk.reserve(2u << 20);
    for (const Copy& copy : copies) {
        if (!ok) break;
        const std::size_t at = chunk.size();
        chunk.resize(at + copy.length);
        std::size_t done = 0;
        while (ok && done < copy.length) {
            const ssize_t got = ::pread(scratch, &chunk[at + done], copy.length - done,
                                        static_cast<off_t>(copy.from + done));
            if (got < 0 && errno == EINTR) continue;
            // End of file here means the scratch file is shorter than recorded; it counts as a
            // failure, as retrying would never end.
            ok = got > 0;
            if (ok) done += static_cast<std::size_t>(got);
        }
        if (ok && chunk.size() >= (1u << 20)) {
            ok = file->write(chunk);
            chunk.clear();
        }
    }
    ok = ok && file->write(chunk);
    // On failure the temporary file stays with the member file, whose destructor removes it.
    if (!ok || !file->finish()) fail();
}

// Throws when finish() has not run or did not succeed, leaving whatever was at path untouched.
void GWriter::publish() {
    if (!file || !file->publish()) fail();
}

}  // namespace GPMTiles
