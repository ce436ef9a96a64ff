/*
 * Draws tiles in forked helper processes that share one anonymous mapping with the parent. For
 * each round the parent lays out strokes, job tables and pixels in that memory and posts every
 * helper's start semaphore; the helpers then claim jobs through an atomic counter until it runs
 * out. draw() is a round of bands in which the parent draws too and returns when all are done.
 * beginRound() opens a round of whole tiles, whose results are collected with takePixels() and
 * takeTile() while it runs, and endTiles() closes it. Once a helper is found to have ended, broken
 * is set and later rounds are refused, so the caller must draw for itself.
 */
#include "drawing/band_processes.h"

#include "drawing/helper_process.h"
#include "drawing/tile_strokes.h"

#include <linux/futex.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <new>


namespace {

// Caps the helpers forked and sizes the array of start semaphores. At 8 slots per helper, 63
// helpers need 504 slots, which stays within maximumSlots.
constexpr int maximumHelpers = 63;
// Address space only: pages are backed as rounds touch them, and kept for the next, in this
// process and mapped in every helper (given back after each round, every round faulted each
// of them in again in all of them: at zoom 17 of city.xml, 9-10 ms of the level before a
// helper could start). Every round writes from the start.
constexpr std::size_t reservedBytes = std::size_t(1) << 32;
// The start of the mapping, kept for Control; the data of each round begins right behind it.
constexpr std::size_t controlBytes = 16384;
constexpr std::size_t maximumSlots = 512;

enum RoundKind : std::uint32_t { RoundOfBands, RoundOfTiles };

// A tile's state in a round of tiles.
enum TileState : std::uint32_t { Waiting, Encoded, Blank, LeftToRenderer };

// One per tile of the round, in shared memory. The parent fills it before the helpers start;
// afterwards only the helper that claimed the tile writes to it, with state last, so whoever sees
// Encoded also sees the size and the PNG bytes.
struct TileJob {
    std::uint64_t tileData;  // offset of the serialized tile, 0 for the renderer's own
    std::uint64_t size;      // PNG bytes in the job's slot
    double lineWidth;
    std::uint64_t banded;  // a tile drawn in blocks: its place among those of the round
    std::atomic<std::uint32_t> state;
};

// A round of tiles takes its jobs in the order of its schedule: a tile's index, or a
// block's with this bit set.
constexpr std::uint64_t blockJob = std::uint64_t(1) << 63;

// One block of a tile to draw. tileIndex selects the pixel area: in a round of bands it counts the
// tiles given to draw(), in a round of tiles only those drawn in blocks, where it also selects the
// counter of blocks left.
struct Job {
    std::uint64_t tileData;  // offset of the serialized tile
    std::uint64_t tileIndex;
    GCairo::GPixelBlock block;
    double lineWidth;  // in a round of tiles
};

// The tile serialized at offset, decoded once for all the blocks drawn of it.
const GTile& decodedAt(std::map<std::uint64_t, GTile>& decoded, const unsigned char* memory,
                       std::uint64_t offset) {
    // References into a std::map stay valid while further tiles are added. The map must not
    // outlive its round, because the next one writes other strokes at the same offsets.
    auto found = decoded.find(offset);
    if (found == decoded.end()) {
        found =
            decoded.emplace(offset, readStrokes(reinterpret_cast<const double*>(memory + offset)))
                .first;
    }
    return found->second;
}

}  // namespace

// Lies at the very start of the mapping, and its offsets count from there. Helper k sleeps on
// start[k], and each helper posts done once per round. The plain fields are written by the parent
// before it posts the start semaphores and stay unchanged until the round is over.
struct GBandProcesses::Control {
    sem_t start[maximumHelpers];
    sem_t done;
    // Runs past jobCount, since each process that finds no job left has still added one; compare
    // with >=, never with ==.
    std::atomic<std::uint64_t> nextJob;
    std::uint64_t jobCount;
    std::uint64_t jobsOffset;
    std::uint64_t pixelsOffset;
    double lineWidth;
    int quit;
    RoundKind round;
    // A round of tiles: job k's PNG goes to slot k % slotCount, once slotNext of that slot
    // is k (the renderer has taken job k - slotCount).
    std::uint64_t slotsOffset;
    std::uint64_t blockJobsOffset;
    std::uint64_t scheduleOffset;
    std::uint64_t remainingOffset;  // per tile drawn in blocks: its blocks not yet drawn
    std::uint64_t slotBytes;
    std::uint64_t slotCount;
    std::atomic<std::uint32_t> stop;
    std::atomic<std::uint32_t> slotNext[maximumSlots];
};

// An atomic that fell back on a lock would use one private to each process and protect nothing
// across them.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex word");

// Maps the memory, fills in the object and the semaphores, and forks last, because the helpers see
// the object's fields as they are at the fork. Returns null when no helper is asked for, the
// mapping fails or no helper could be forked. The encoding is kept by pointer and has to outlive
// the object.
std::unique_ptr<GBandProcesses> GBandProcesses::start(int helpers, const GTileEncoding& encoding,
                                                      int side, double arrowLineWidth,
                                                      const GCairo::GOutline& outline) {
    static_assert(sizeof(Control) <= controlBytes, "control block");
    if (helpers < 1) return nullptr;
    // MAP_SHARED lets parent and helpers see each other's writes. MAP_NORESERVE keeps the 4 GiB of
    // address space from being charged against swap up front.
    void* address = ::mmap(nullptr, reservedBytes, PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) return nullptr;
    std::unique_ptr<GBandProcesses> processes(new GBandProcesses());
    processes->memory = static_cast<unsigned char*>(address);
    processes->memorySize = reservedBytes;
    processes->side = side;
    processes->arrowLineWidth = arrowLineWidth;
    processes->encoding = &encoding;
    processes->outline = outline;
    Control* control = new (address) Control();
    processes->control = control;
    // The second argument shares the semaphore between processes; the count of 0 makes a helper
    // sleep until its first round.
    for (sem_t& start : control->start) sem_init(&start, 1, 0);
    sem_init(&control->done, 1, 0);
    processes->helpers = forkHelpers(std::min(helpers, maximumHelpers),
                                     [&processes](int k) { processes->helperLoop(k); });
    if (processes->helpers.empty()) return nullptr;
    return processes;
}

// quit is set before the posts, so a helper woken by its post finds it and exits. The mapping goes
// last, since the control block lies inside it.
GBandProcesses::~GBandProcesses() {
    if (control != nullptr) {
        // A round left open (a run that failed between its levels) ends first: its helpers
        // may be waiting for a slot.
        control->stop.store(1);
        for (std::size_t k = 0; k < maximumSlots; ++k) futexWake(control->slotNext[k]);
        control->quit = 1;
        for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->start[k]);
    }
    reapHelpers(helpers, broken);
    if (memory != nullptr) ::munmap(memory, memorySize);
}

// The whole life of a helper process: it prepares a surface of its own, then serves one round per
// post of its start semaphore until quit is set. It leaves only through _exit, so it never returns
// into the parent's code or runs destructors of objects copied by the fork.
void GBandProcesses::helperLoop(int helper) {
    try {
        GCairo::GDraw surface(side);
        surface.setArrowLineWidth(arrowLineWidth);
        surface.setOutline(outline);
        {
            // Warmed up while the parent reads the snapshot: cairo's first strokes set up
            // its caches, and the surface's pages are touched.
            GTile tile(0, 0);
            tile.pieces.resize(1);
            tile.pieces[0].pixelPoints = {{10, 10}, {200, 100}, {30, 220}};
            surface.setLineWidth(4);
            for (int k = 0; k < 50; ++k) surface.drawPieces(tile);
            surface.clear();
        }
        for (;;) {
            // A signal can interrupt the wait; going on then would start a round nobody has set
            // up.
            while (sem_wait(&control->start[helper]) != 0 && errno == EINTR) {
            }
            if (control->quit) ::_exit(0);
            surface.setLineWidth(control->lineWidth);
            if (control->round == RoundOfTiles) {
                drawTileJobs(surface);
            } else {
                drawBandJobs(surface);
            }
            // Posted once per round even by a helper that found no job, because waitForHelpers
            // counts one post from each.
            sem_post(&control->done);
        }
    } catch (...) {
        ::_exit(1);  // the parent sees a helper gone and draws the round itself
    }
}

// Claims bands side by side with the same loop in draw(). Several processes may draw blocks of one
// tile, each writing its block into the tile's shared pixels.
void GBandProcesses::drawBandJobs(GCairo::GDraw& surface) {
    const Job* jobs = reinterpret_cast<const Job*>(memory + control->jobsOffset);
    std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(memory + control->pixelsOffset);
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    std::map<std::uint64_t, GTile> decoded;
    for (;;) {
        // The atomic increment hands each index to exactly one process.
        const std::uint64_t index = control->nextJob.fetch_add(1);
        if (index >= control->jobCount) break;
        const Job& job = jobs[index];
        surface.drawBlockInto(decodedAt(decoded, memory, job.tileData), job.block,
                              pixels + job.tileIndex * tilePixels);
    }
}

// Works through the schedule until it is used up or stop is set. A block is drawn into the shared
// pixels and counted off; a whole tile is drawn on the helper's own surface, encoded, and its PNG
// left in a slot for takeTile().
void GBandProcesses::drawTileJobs(GCairo::GDraw& surface) {
    TileJob* jobs = reinterpret_cast<TileJob*>(memory + control->jobsOffset);
    const Job* blockJobs = reinterpret_cast<const Job*>(memory + control->blockJobsOffset);
    const std::uint64_t* schedule =
        reinterpret_cast<const std::uint64_t*>(memory + control->scheduleOffset);
    auto* remaining =
        reinterpret_cast<std::atomic<std::uint32_t>*>(memory + control->remainingOffset);
    std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(memory + control->pixelsOffset);
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    unsigned char* slots = memory + control->slotsOffset;
    std::map<std::uint64_t, GTile> decoded;  // the tiles drawn in blocks
    std::string png;
    while (control->stop.load() == 0) {
        const std::uint64_t next = control->nextJob.fetch_add(1);
        if (next >= control->jobCount) break;
        const std::uint64_t entry = schedule[next];
        // An entry with the top bit set and 5 below it means blockJobs[5]; a plain 5 means tile 5.
        if ((entry & blockJob) != 0) {
            const Job& job = blockJobs[entry & ~blockJob];
            if (surface.lineWidth != job.lineWidth) surface.setLineWidth(job.lineWidth);
            surface.drawBlockInto(decodedAt(decoded, memory, job.tileData), job.block,
                                  pixels + job.tileIndex * tilePixels);
            // fetch_sub returns the old count, so 1 marks the last block. With three blocks the
            // helpers see 3, 2 and 1, and only the last of them wakes takePixels().
            if (remaining[job.tileIndex].fetch_sub(1) == 1) futexWake(remaining[job.tileIndex]);
            continue;
        }
        const std::uint64_t index = entry;
        TileJob& job = jobs[index];
        // The renderer's own tiles pass through their slot too, so that slots are given
        // back in order.
        const std::size_t slot = index % control->slotCount;
        std::atomic<std::uint32_t>& free = control->slotNext[slot];
        // With 16 slots, tile 20 belongs to slot 4 and waits here until takeTile(4) has stored 4 +
        // 16 = 20. Without the wait it would overwrite a PNG that has not been collected. The
        // value is read again after each wait, and stop ends the waiting when the round is closed
        // early.
        for (std::uint32_t waited = free.load(); waited != static_cast<std::uint32_t>(index);
             waited = free.load()) {
            if (control->stop.load() != 0) return;
            futexWait(free, waited);
        }
        // Stays so when the encoding yields neither an image nor a blank tile, or when the PNG is
        // larger than a slot; takeTile() then answers drawHere.
        TileState state = LeftToRenderer;
        // Zero marks both the renderer's own tiles and those drawn in blocks: no helper draws them
        // whole, but their state must still change or takeTile() would go on waiting.
        if (job.tileData == 0) {
            job.state.store(state);
            futexWake(job.state);
            continue;
        }
        if (surface.lineWidth != job.lineWidth) surface.setLineWidth(job.lineWidth);
        surface.drawPieces(readStrokes(reinterpret_cast<const double*>(memory + job.tileData)));
        const GTileEncoding::Result result = encoding->encodePixels(surface.pixels(), png);
        if (result == GTileEncoding::Result::nothing) {
            state = Blank;
        } else if (result == GTileEncoding::Result::image && png.size() <= control->slotBytes) {
            std::memcpy(slots + slot * control->slotBytes, png.data(), png.size());
            job.size = png.size();
            state = Encoded;
        }
        // The surface serves the next tile as well, which must start clear.
        surface.clear();
        job.state.store(state);
        futexWake(job.state);
    }
}

// With WNOHANG, waitpid gives 0 for a helper that still runs. Its pid means it has just ended and
// is now reaped, and -1 that it is no longer a child to wait for, so both count as ended. The lock
// keeps the checks of several calling threads apart.
bool GBandProcesses::helperEnded() {
    std::lock_guard<std::mutex> guard(reaping);
    for (pid_t helper : helpers) {
        if (::waitpid(helper, nullptr, WNOHANG) != 0) return true;
    }
    return false;
}

// Lays out a round of tiles behind the control block (tile jobs, block jobs, schedule, block
// counters, pixels, PNG slots, strokes) and starts the helpers without waiting for them. Returns
// false when the helpers are broken, a round is still open, there are no tiles or the data does
// not fit; no round is then open, and the caller draws the tiles itself.
bool GBandProcesses::beginRound(const std::vector<RoundTile>& tiles) {
    // Past this check no helper still reads the previous round: draw() and endTiles() wait for
    // every helper's post and set broken when one is missing.
    if (broken || tileRound || tiles.empty()) return false;
    const std::size_t page = 4096;
    // Rounds up to a whole page: 5000 becomes 8192, and 8192 stays as it is.
    auto aligned = [&](std::size_t offset) { return (offset + page - 1) / page * page; };
    std::size_t banded = 0, blocks = 0;
    for (const RoundTile& tile : tiles) {
        if (tile.blocks.empty()) continue;
        ++banded;
        blocks += tile.blocks.size();
    }
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    const std::size_t base = controlBytes;
    // Four bytes per pixel and one more per row, then a quarter and 64 KiB on top as room for the
    // PNG. For a side of 256 that is 262400 + 65600 + 65536 = 393536 bytes, rounded up to 397312.
    // A larger PNG is not stored, and its tile goes back to the renderer.
    const std::size_t rawBytes = static_cast<std::size_t>(side) * (static_cast<std::size_t>(side) * 4 + 1);
    const std::size_t slotBytes = aligned(rawBytes + rawBytes / 4 + 65536);
    // Eight per helper let the helpers run ahead of the collecting: 4 helpers and 1000 tiles give
    // 32 slots, while 10 tiles give only 10.
    const std::size_t slotCount =
        std::min({maximumSlots, helpers.size() * 8, tiles.size()});
    const std::size_t jobsOffset = base;
    const std::size_t blockJobsOffset = jobsOffset + tiles.size() * sizeof(TileJob);
    const std::size_t scheduleOffset = blockJobsOffset + blocks * sizeof(Job);
    // The tables with 8-byte members come before the 4-byte counters, so each of them starts
    // aligned without padding.
    const std::size_t remainingOffset = scheduleOffset + (tiles.size() + blocks) * 8;
    const std::size_t pixelsOffset = aligned(remainingOffset + banded * 4);
    const std::size_t slotsOffset = aligned(pixelsOffset + banded * tilePixels * 4);
    std::size_t dataOffset = slotsOffset + slotCount * slotBytes;
    if (dataOffset > memorySize) return false;
    // Pixels no block covers are clear, as on a new surface.
    std::memset(memory + pixelsOffset, 0, banded * tilePixels * 4);
    TileJob* jobs = reinterpret_cast<TileJob*>(memory + jobsOffset);
    Job* blockJobs = reinterpret_cast<Job*>(memory + blockJobsOffset);
    auto* remaining = reinterpret_cast<std::atomic<std::uint32_t>*>(memory + remainingOffset);
    std::vector<std::uint64_t> schedule;
    schedule.reserve(tiles.size() + blocks);
    // Within a group all blocks are scheduled before the whole tiles. For one group of tiles 0, 1
    // and 2, with tile 1 split into two blocks, the order is block 0, block 1, tile 0, tile 1,
    // tile 2.
    std::size_t groupStart = 0;  // the first tile of the current group
    std::size_t bandedSoFar = 0, blocksSoFar = 0;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        const RoundTile& tile = tiles[k];
        std::uint64_t tileData = 0;
        // Strokes are needed only for tiles that helpers draw, whole or in blocks. An own tile
        // without blocks takes no room for them.
        if (!tile.own || !tile.blocks.empty()) {
            const std::size_t bytes = strokeWords(*tile.tile) * 8;
            if (dataOffset + bytes > memorySize) return false;
            tileData = dataOffset;
            writeStrokes(*tile.tile, reinterpret_cast<double*>(memory + dataOffset));
            dataOffset += bytes;
        }
        // A new group begins, so the whole tiles of the finished one are scheduled before any
        // block of this one. Tiles of one group must therefore stand next to each other in the
        // list.
        if (k > 0 && tile.group != tiles[k - 1].group) {
            for (std::size_t j = groupStart; j < k; ++j) schedule.push_back(j);
            groupStart = k;
        }
        TileJob* job = new (jobs + k) TileJob();
        // A tile with blocks gets 0 here although its strokes were written: its block jobs carry
        // their offset, and the finished tile is left to the caller through takePixels().
        job->tileData = tile.blocks.empty() && !tile.own ? tileData : 0;
        job->size = 0;
        job->lineWidth = tile.lineWidth;
        job->banded = tile.blocks.empty() ? 0 : bandedSoFar;
        job->state.store(Waiting);
        if (tile.blocks.empty()) continue;
        // Starts at the number of blocks, and takePixels() waits for it to reach zero.
        new (remaining + bandedSoFar)
            std::atomic<std::uint32_t>(static_cast<std::uint32_t>(tile.blocks.size()));
        for (const GCairo::GPixelBlock& block : tile.blocks) {
            blockJobs[blocksSoFar] = Job{tileData, bandedSoFar, block, tile.lineWidth};
            schedule.push_back(blocksSoFar | blockJob);
            ++blocksSoFar;
        }
        ++bandedSoFar;
    }
    for (std::size_t j = groupStart; j < tiles.size(); ++j) schedule.push_back(j);
    std::memcpy(memory + scheduleOffset, schedule.data(), schedule.size() * 8);
    control->round = RoundOfTiles;
    control->jobsOffset = jobsOffset;
    control->blockJobsOffset = blockJobsOffset;
    control->scheduleOffset = scheduleOffset;
    control->remainingOffset = remainingOffset;
    control->pixelsOffset = pixelsOffset;
    control->jobCount = schedule.size();
    control->lineWidth = tiles.front().lineWidth;
    control->slotsOffset = slotsOffset;
    control->slotBytes = slotBytes;
    control->slotCount = slotCount;
    control->stop.store(0);
    // Slot k is free for tile k at first; takeTile() later moves it on by slotCount at a time.
    for (std::size_t k = 0; k < slotCount; ++k) control->slotNext[k].store(static_cast<std::uint32_t>(k));
    control->nextJob = 0;
    // The semaphores order these writes before the helpers' reads.
    for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->start[k]);
    tileRound = true;
    return true;
}

// Waits until the blocks of tile k are all drawn and returns its pixels inside the shared memory,
// where the next round overwrites them. Returns null when a helper has ended before that, and the
// caller then has to draw the tile. Valid only for a tile that was given blocks, since banded is 0
// for the others too. takeTile(k) is still needed afterwards to hand on the slot.
const std::uint32_t* GBandProcesses::takePixels(std::size_t k) {
    const TileJob& job = reinterpret_cast<const TileJob*>(memory + control->jobsOffset)[k];
    auto& left = reinterpret_cast<std::atomic<std::uint32_t>*>(
        memory + control->remainingOffset)[job.banded];
    std::uint32_t value = left.load();
    // A wait may end before the count is zero, so the value is loaded again each time, and only an
    // unfinished tile leads to the check for ended helpers.
    while (value != 0 && !broken.load()) {
        futexWait(left, value);
        value = left.load();
        // A helper that ended cannot finish the block it took.
        if (value != 0 && helperEnded()) broken = true;
    }
    if (value != 0) return nullptr;
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    return reinterpret_cast<const std::uint32_t*>(memory + control->pixelsOffset) +
           job.banded * tilePixels;
}

// Waits for the outcome of tile k, copies its PNG if there is one, and hands the slot on. Every
// tile has to be taken, own and blank ones included, because tile k + slotCount cannot proceed
// before. drawHere covers a tile left to the renderer as well as one lost with a helper.
GBandProcesses::Drawn GBandProcesses::takeTile(std::size_t k, std::string& png) {
    TileJob& job = reinterpret_cast<TileJob*>(memory + control->jobsOffset)[k];
    Drawn drawn = Drawn::drawHere;
    std::uint32_t state = job.state.load();
    while (state == Waiting && !broken.load()) {
        futexWait(job.state, Waiting);
        state = job.state.load();
        // A helper that ended cannot finish the tile it took.
        if (state == Waiting && helperEnded()) broken = true;
    }
    if (state == Encoded) {
        const std::size_t slot = k % control->slotCount;
        // Copied before the slot is released below, since the next tile of that slot may overwrite
        // it at once.
        png.assign(reinterpret_cast<const char*>(memory + control->slotsOffset +
                                                 slot * control->slotBytes),
                   job.size);
        drawn = Drawn::png;
    } else if (state == Blank) {
        drawn = Drawn::blank;
    }
    std::atomic<std::uint32_t>& free = control->slotNext[k % control->slotCount];
    // With 32 slots, taking tile 5 stores 37, the next tile that may use slot 5.
    free.store(static_cast<std::uint32_t>(k + control->slotCount));
    futexWake(free);
    return drawn;
}

// Closes the round, also before all its tiles were taken: stop makes the helpers skip the rest of
// the schedule, and the wakes reach those waiting for a slot. It then waits for every helper, so
// that the memory can be laid out anew. Without an open round it does nothing.
void GBandProcesses::endTiles() {
    if (!tileRound) return;
    tileRound = false;
    control->stop.store(1);
    for (std::size_t k = 0; k < control->slotCount; ++k) futexWake(control->slotNext[k]);
    // When a helper is already known to be gone, its post would never come, so there is no waiting
    // for it.
    if (!broken && !waitForHelpers()) broken = true;
}

// Collects one post from each helper. It sleeps in slices of pollNanoseconds and looks for ended
// helpers between them, because a plain wait would never return if one had died. After false some
// posts are already used up, so both callers set broken and start no further round.
bool GBandProcesses::waitForHelpers() {
    for (std::size_t waited = 0; waited < helpers.size();) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // sem_timedwait takes an absolute realtime deadline whose nanoseconds must stay below one
        // second: 900000000 plus 200000000 would become the next second and 100000000.
        deadline.tv_nsec += pollNanoseconds;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        if (sem_timedwait(&control->done, &deadline) == 0) {
            ++waited;
            continue;
        }
        if (errno == EINTR) continue;
        // Slow, or gone: a helper that ended cannot finish its part.
        if (helperEnded()) return false;
    }
    return true;
}

// Draws the bands together with the helpers and returns the pixels of all tiles one after another,
// tile t starting at t * side * side. They lie in shared memory and last until the next round.
// Null means that nothing usable was drawn: the helpers are broken or busy with a round of tiles,
// there are no bands, the data does not fit, or a helper ended on the way.
const std::uint32_t* GBandProcesses::draw(const std::vector<const GTile*>& tiles,
                                          const std::vector<Band>& bands, double lineWidth,
                                          GCairo::GDraw& surface) {
    if (broken || tileRound || bands.empty()) return nullptr;
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    const std::size_t pixelsOffset = controlBytes;
    const std::size_t jobsOffset = pixelsOffset + tiles.size() * tilePixels * 4;
    std::size_t dataOffset = jobsOffset + bands.size() * sizeof(Job);
    std::vector<std::size_t> tileData;
    for (const GTile* tile : tiles) {
        tileData.push_back(dataOffset);
        dataOffset += strokeWords(*tile) * 8;
        // Checked before anything is written, so a refused round leaves the memory untouched.
        if (dataOffset > memorySize) return nullptr;
    }
    std::memset(memory + pixelsOffset, 0, tiles.size() * tilePixels * 4);
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        writeStrokes(*tiles[k], reinterpret_cast<double*>(memory + tileData[k]));
    }
    Job* jobs = reinterpret_cast<Job*>(memory + jobsOffset);
    for (std::size_t k = 0; k < bands.size(); ++k) {
        // Bands of the same tile share one copy of its strokes, which each helper decodes at most
        // once per round.
        jobs[k].tileData = tileData[bands[k].tileIndex];
        jobs[k].tileIndex = bands[k].tileIndex;
        jobs[k].block = bands[k].block;
        jobs[k].lineWidth = lineWidth;
    }
    control->round = RoundOfBands;
    control->jobsOffset = jobsOffset;
    control->pixelsOffset = pixelsOffset;
    control->jobCount = bands.size();
    control->lineWidth = lineWidth;
    control->nextJob = 0;
    // The semaphores order these writes before the helpers' reads, and theirs before ours.
    for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->start[k]);
    std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(memory + pixelsOffset);
    // The parent claims jobs from the same counter instead of idling, and draws from the original
    // tile, with no decoding.
    for (;;) {
        const std::uint64_t index = control->nextJob.fetch_add(1);
        if (index >= bands.size()) break;
        const Band& band = bands[index];
        surface.drawBlockInto(*band.tile, band.block, pixels + band.tileIndex * tilePixels);
    }
    // Finding no job left does not mean that the helpers have finished the bands they took; the
    // pixels are complete only after their posts.
    if (!waitForHelpers()) {
        broken = true;
        return nullptr;
    }
    return pixels;
}
