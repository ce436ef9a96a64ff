/*
 * Draws bands of tile rows in several processes at once, over one shared mapping made before the
 * helpers are forked. For each round the parent lays out pixels, a job table and the tiles'
 * strokes behind the control block, then posts one start semaphore per helper. Parent and helpers
 * take job numbers from a shared counter until it runs out, so faster processes draw more bands.
 * Each helper then posts done, and the parent collects one post per helper before it returns the
 * pixels. Losing a helper sets broken, after which draw refuses further rounds.
 */
#include "render/band_processes.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>

namespace {

constexpr int maximumHelpers = 63;
// Address space only: pages are backed as a round touches them and given back after it.
constexpr std::size_t reservedBytes = std::size_t(1) << 32;
// The round's data starts at this offset. It is a multiple of the 4096-byte page, as madvise needs
// a page-aligned start when draw gives the pages back.
constexpr std::size_t controlBytes = 16384;

// A helper cannot reach a tile the parent built after the fork, so a job names the tile's strokes
// by their offset in the mapping instead of by a GTile pointer.
struct Job {
    std::uint64_t tileData;  // offset of the serialized tile
    std::uint64_t tileIndex;
    std::int64_t first, last;
};

// A tile's strokes as drawing needs them, in 8-byte words: piece count, then per piece
// red, green, blue, arrowhead flag, tip x y, left wing x y, right wing x y, point count,
// points x y.
std::size_t serializedWords(const GTile& tile) {
    // Sets the room draw keeps for the tile, so it must not fall below what serialize writes. A
    // tile with one piece of 3 points gets 1 + 12 + 2 * 3 = 19 words, or 152 bytes.
    std::size_t words = 1;
    for (const GTilePiece& piece : tile.pieces) words += 12 + 2 * piece.pixelPoints.size();
    return words;
}

void serialize(const GTile& tile, double* out) {
    std::uint64_t count = tile.pieces.size();
    std::memcpy(out++, &count, 8);
    for (const GTilePiece& piece : tile.pieces) {
        const GColor& color = piece.jam->color;
        *out++ = color.red;
        *out++ = color.green;
        *out++ = color.blue;
        *out++ = piece.pixelArrow.empty ? 0.0 : 1.0;
        *out++ = piece.pixelArrow.tip.x;
        *out++ = piece.pixelArrow.tip.y;
        *out++ = piece.pixelArrow.leftWing.x;
        *out++ = piece.pixelArrow.leftWing.y;
        *out++ = piece.pixelArrow.rightWing.x;
        *out++ = piece.pixelArrow.rightWing.y;
        const std::uint64_t points = piece.pixelPoints.size();
        std::memcpy(out++, &points, 8);
        for (const auto& point : piece.pixelPoints) {
            *out++ = point.x;
            *out++ = point.y;
        }
    }
}

// Reads in the exact order serialize writes, so a field added to one must be added to the other at
// the same place. The tile's own coordinates are not carried over, and each piece gets a jam of
// its own with only the colour filled in.
GTile deserialize(const double* in) {
    GTile tile(0, 0);
    std::uint64_t count;
    std::memcpy(&count, in++, 8);
    tile.pieces.resize(count);
    for (GTilePiece& piece : tile.pieces) {
        auto jam = std::make_shared<GJam>();
        jam->color.red = *in++;
        jam->color.green = *in++;
        jam->color.blue = *in++;
        piece.jam = std::move(jam);
        piece.pixelArrow.empty = *in++ == 0.0;
        piece.pixelArrow.tip.x = *in++;
        piece.pixelArrow.tip.y = *in++;
        piece.pixelArrow.leftWing.x = *in++;
        piece.pixelArrow.leftWing.y = *in++;
        piece.pixelArrow.rightWing.x = *in++;
        piece.pixelArrow.rightWing.y = *in++;
        std::uint64_t points;
        std::memcpy(&points, in++, 8);
        piece.pixelPoints.resize(points);
        for (auto& point : piece.pixelPoints) {
            point.x = *in++;
            point.y = *in++;
        }
    }
    return tile;
}

}  // namespace

// Sits at the start of the mapping. The parent writes the round's fields while the helpers wait on
// their start semaphores; during the round only nextJob and the semaphores change.
struct GBandProcesses::Control {
    sem_t start[maximumHelpers];
    sem_t done;
    std::atomic<std::uint64_t> nextJob;
    std::uint64_t jobCount;
    std::uint64_t jobsOffset;
    std::uint64_t pixelsOffset;
    double lineWidth;
    int quit;
};

// An atomic built on a lock may keep that lock outside the object, where each process would have
// its own copy and two could take the same job.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");

std::unique_ptr<GBandProcesses> GBandProcesses::start(int helpers, int side, double arrowLineWidth) {
    static_assert(sizeof(Control) <= controlBytes, "control block");
    if (helpers < 1) return nullptr;
    void* address = ::mmap(nullptr, reservedBytes, PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) return nullptr;
    std::unique_ptr<GBandProcesses> processes(new GBandProcesses());
    processes->memory = static_cast<unsigned char*>(address);
    processes->memorySize = reservedBytes;
    processes->side = side;
    processes->arrowLineWidth = arrowLineWidth;
    Control* control = new (address) Control();
    processes->control = control;
    // The second argument, 1, makes a semaphore work across processes. All are set up before the
    // first fork, since the helpers go on to wait on them.
    for (sem_t& start : control->start) sem_init(&start, 1, 0);
    sem_init(&control->done, 1, 0);
    const pid_t parent = ::getpid();
    for (int k = 0; k < std::min(helpers, maximumHelpers); ++k) {
        const pid_t child = ::fork();
        if (child < 0) break;  // no process to spare: fewer helpers
        if (child == 0) {
            // A helper writes no file: it ends at once with its parent, and a signal sent
            // to it alone ends it without the parent's clean-up, which is not its own.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent ended before prctl took effect, no signal would come; the changed
            // parent id reveals that case.
            if (::getppid() != parent) ::_exit(0);
            for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(signal, SIG_DFL);
            processes->helperLoop(k);
            ::_exit(0);
        }
        processes->helpers.push_back(child);
    }
    if (processes->helpers.empty()) return nullptr;
    return processes;
}

GBandProcesses::~GBandProcesses() {
    if (control != nullptr) {
        // Set before the posts, so that a helper woken by one sees it and leaves instead of
        // looking for jobs.
        control->quit = 1;
        for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->start[k]);
    }
    for (pid_t helper : helpers) {
        if (broken) ::kill(helper, SIGKILL);
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (memory != nullptr) ::munmap(memory, memorySize);
}

void GBandProcesses::helperLoop(int helper) {
    try {
        GCairo::GDraw surface(side);
        surface.setArrowLineWidth(arrowLineWidth);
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
            while (sem_wait(&control->start[helper]) != 0 && errno == EINTR) {
            }
            if (control->quit) ::_exit(0);
            surface.setLineWidth(control->lineWidth);
            const Job* jobs = reinterpret_cast<const Job*>(memory + control->jobsOffset);
            std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(memory + control->pixelsOffset);
            const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
            // Bands of one tile share one decoding, keyed by the offset of its strokes. The map
            // must not outlive the round, because the next one puts other strokes at the same
            // offsets.
            std::map<std::uint64_t, GTile> decoded;
            for (;;) {
                // Hands each index to exactly one process. Each process runs past the end once:
                // with 10 jobs and 3 helpers the counter stops at 14.
                const std::uint64_t index = control->nextJob.fetch_add(1);
                if (index >= control->jobCount) break;
                const Job& job = jobs[index];
                auto found = decoded.find(job.tileData);
                if (found == decoded.end()) {
                    found = decoded.emplace(job.tileData,
                                            deserialize(reinterpret_cast<const double*>(
                                                memory + job.tileData)))
                                .first;
                }
                surface.drawRowsInto(found->second, static_cast<int>(job.first),
                                     static_cast<int>(job.last),
                                     pixels + job.tileIndex * tilePixels);
            }
            sem_post(&control->done);
        }
    } catch (...) {
        ::_exit(1);  // the parent sees a helper gone and draws the round itself
    }
}

// A slow helper has no time limit: after 20 ms without a post the loop only checks whether a
// helper has ended, since that one would never post and a plain wait would hang.
bool GBandProcesses::waitForHelpers() {
    for (std::size_t waited = 0; waited < helpers.size();) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        // The deadline is absolute and its nanoseconds must stay below 1000000000: 990000000 +
        // 20000000 becomes one more second and 10000000.
        deadline.tv_nsec += 20000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_nsec -= 1000000000;
            ++deadline.tv_sec;
        }
        if (sem_timedwait(&control->done, &deadline) == 0) {
            ++waited;
            continue;
        }
        if (errno == EINTR) continue;
        // Slow, or gone: a helper that ended cannot finish its band.
        for (pid_t helper : helpers) {
            if (::waitpid(helper, nullptr, WNOHANG) != 0) return false;
        }
    }
    return true;
}

const std::uint32_t* GBandProcesses::draw(const std::vector<const GTile*>& tiles,
                                          const std::vector<Band>& bands, double lineWidth,
                                          GCairo::GDraw& surface) {
    if (broken || bands.empty()) return nullptr;
    if (used > 0) ::madvise(memory + controlBytes, used, MADV_REMOVE);  // the last round's
    used = 0;
    const std::size_t tilePixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
    // With side 256, 2 tiles and 4 bands, the pixels take 2 * 65536 * 4 = 524288 bytes, so the
    // jobs start at 540672 and, at 32 bytes each, the strokes at 540800.
    const std::size_t pixelsOffset = controlBytes;
    const std::size_t jobsOffset = pixelsOffset + tiles.size() * tilePixels * 4;
    std::size_t dataOffset = jobsOffset + bands.size() * sizeof(Job);
    std::vector<std::size_t> tileData;
    for (const GTile* tile : tiles) {
        tileData.push_back(dataOffset);
        dataOffset += serializedWords(*tile) * 8;
        // Sizes are settled before anything is written, so a round that does not fit leaves used
        // at 0 and a later, smaller one can still be drawn.
        if (dataOffset > memorySize) return nullptr;
    }
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        serialize(*tiles[k], reinterpret_cast<double*>(memory + tileData[k]));
    }
    Job* jobs = reinterpret_cast<Job*>(memory + jobsOffset);
    for (std::size_t k = 0; k < bands.size(); ++k) {
        jobs[k].tileData = tileData[bands[k].tileIndex];
        jobs[k].tileIndex = bands[k].tileIndex;
        jobs[k].first = bands[k].first;
        jobs[k].last = bands[k].last;
    }
    used = dataOffset - controlBytes;
    control->jobsOffset = jobsOffset;
    control->pixelsOffset = pixelsOffset;
    control->jobCount = bands.size();
    control->lineWidth = lineWidth;
    // Every helper has posted done for the round before, so none is still taking numbers when the
    // counter restarts.
    control->nextJob = 0;
    // The semaphores order these writes before the helpers' reads, and theirs before ours.
    for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->start[k]);
    std::uint32_t* pixels = reinterpret_cast<std::uint32_t*>(memory + pixelsOffset);
    for (;;) {
        const std::uint64_t index = control->nextJob.fetch_add(1);
        if (index >= bands.size()) break;
        // This process draws band.tile itself while helpers draw the copy of tiles[tileIndex], so
        // the two must be the same tile.
        const Band& band = bands[index];
        surface.drawRowsInto(*band.tile, band.first, band.last, pixels + band.tileIndex * tilePixels);
    }
    if (!waitForHelpers()) {
        // A helper still running may go on writing into the mapping, so no later round may reuse
        // it.
        broken = true;
        return nullptr;
    }
    return pixels;
}
