#include "drawing/drawing_processes.h"

#include <linux/futex.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>

#include "drawing/helper_process.h"
#include "drawing/tile_strokes.h"

namespace {

constexpr std::size_t maximumSlots = 512;
constexpr std::size_t ringSize = 1024;  // more than slots: a queued tile never waits for a cell
constexpr std::size_t page = 4096;
constexpr std::size_t controlBytes = 3 * page;
// A tile of more strokes than these bytes hold is drawn by its caller (the server draws
// its few largest tiles in blocks by every thread anyway).
constexpr std::size_t strokeBytes = std::size_t(2) << 20;

// How much lower a helper runs than its parent (nice steps).
constexpr int helperNiceSteps = 10;

// A ring cell whose helper waits for its caller to fill it.
constexpr std::uint32_t helperWaits = UINT32_MAX;

enum SlotState : std::uint32_t { Idle, Queued, Encoded, Blank, LeftToCaller };

std::size_t aligned(std::size_t bytes) { return (bytes + page - 1) / page * page; }

}  // namespace

struct GDrawingProcesses::Control {
    sem_t queued;                     // one post a queued tile, and one a helper to end
    std::atomic<std::uint64_t> head;  // the next ring cell a helper takes
    std::atomic<std::uint64_t> tail;  // the next ring cell a caller fills
    std::atomic<std::uint32_t> quit;
    std::uint64_t slotBytes;
    std::uint64_t pngCapacity;
    std::atomic<std::uint32_t> ring[ringSize];  // slot index + 1 of each queued tile, 0: empty
};

// A slot's header; its strokes follow at page, its PNG after them.
struct GDrawingProcesses::Slot {
    std::atomic<std::uint32_t> state;
    std::uint32_t kind;
    double lineWidth;
    std::uint64_t pngBytes;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "a futex word");

GDrawingProcesses::Slot& GDrawingProcesses::slotAt(std::size_t k) const {
    return *reinterpret_cast<Slot*>(memory + controlBytes + k * control->slotBytes);
}

std::unique_ptr<GDrawingProcesses> GDrawingProcesses::start(int helpers, std::size_t slots,
                                                            const std::vector<Kind>& kinds) {
    static_assert(sizeof(Control) <= controlBytes, "control block");
    if (helpers < 1 || kinds.empty()) return nullptr;
    slots = std::min(std::max<std::size_t>(slots, 1), maximumSlots);
    std::size_t pngCapacity = 0;
    for (const Kind& kind : kinds) {
        const std::size_t raw =
            static_cast<std::size_t>(kind.side) * (static_cast<std::size_t>(kind.side) * 4 + 1);
        pngCapacity = std::max(pngCapacity, raw + raw / 4 + 65536);
    }
    const std::size_t slotBytes = page + strokeBytes + aligned(pngCapacity);
    const std::size_t bytes = controlBytes + slots * slotBytes;
    // Address space only: pages are backed as tiles touch them.
    void* address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) return nullptr;
    std::unique_ptr<GDrawingProcesses> processes(new GDrawingProcesses());
    processes->memory = static_cast<unsigned char*>(address);
    processes->memorySize = bytes;
    processes->slotCount = slots;
    processes->kinds = kinds;
    Control* control = new (address) Control();
    processes->control = control;
    sem_init(&control->queued, 1, 0);
    control->head.store(0);
    control->tail.store(0);
    control->quit.store(0);
    control->slotBytes = slotBytes;
    control->pngCapacity = pngCapacity;
    for (auto& cell : control->ring) cell.store(0);
    for (std::size_t k = 0; k < slots; ++k) {
        new (&processes->slotAt(k)) Slot();
        processes->slotAt(k).state.store(Idle);
        processes->freeSlots.push_back(slots - 1 - k);
    }
    processes->helpers = forkHelpers(std::min(helpers, static_cast<int>(maximumSlots)),
                                     [&processes](int) { processes->helperLoop(); });
    if (processes->helpers.empty()) return nullptr;
    return processes;
}

GDrawingProcesses::~GDrawingProcesses() {
    if (control != nullptr) {
        control->quit.store(1);
        for (std::size_t k = 0; k < helpers.size(); ++k) sem_post(&control->queued);
    }
    reapHelpers(helpers, broken);
    if (memory != nullptr) ::munmap(memory, memorySize);
}

void GDrawingProcesses::helperLoop() {
    // Below the request threads: a request's path is a chain of short steps on the
    // parent's threads (polling, cutting, handing over, resuming the answer), each woken in
    // turn; behind a helper's drawing each would wait for a core, and the helpers would
    // then wait for tiles.
    lowerPriority(helperNiceSteps);
    try {
        std::vector<std::unique_ptr<GCairo::GDraw>> surfaces;
        for (const Kind& kind : kinds) {
            surfaces.push_back(std::make_unique<GCairo::GDraw>(kind.side));
            surfaces.back()->setArrowLineWidth(kind.arrowLineWidth);
            surfaces.back()->setOutline(kind.outline);
            // Warmed up while the parent reads the snapshot: cairo's first strokes set up
            // its caches, and the surface's pages are touched.
            GTile tile(0, 0);
            tile.pieces.resize(1);
            tile.pieces[0].pixelPoints = {{10, 10}, {200, 100}, {30, 220}};
            surfaces.back()->setLineWidth(4);
            for (int k = 0; k < 50; ++k) surfaces.back()->drawPieces(tile);
            surfaces.back()->clear();
        }
        std::string png;
        for (;;) {
            while (sem_wait(&control->queued) != 0 && errno == EINTR) {
            }
            if (control->quit.load() != 0) ::_exit(0);
            std::atomic<std::uint32_t>& cell = control->ring[control->head.fetch_add(1) % ringSize];
            // Its caller has taken the cell and posted; the cell may not hold it yet. The
            // helper then marks the cell, so that only a caller that finds the mark wakes it.
            std::uint32_t entry = cell.load();
            while (entry == 0 || entry == helperWaits) {
                if (entry == 0 && !cell.compare_exchange_strong(entry, helperWaits)) continue;
                futexWait(cell, helperWaits);
                entry = cell.load();
            }
            cell.store(0);
            Slot& slot = slotAt(entry - 1);
            SlotState state = LeftToCaller;
            if (slot.kind < surfaces.size()) {
                GCairo::GDraw& surface = *surfaces[slot.kind];
                if (surface.lineWidth != slot.lineWidth) surface.setLineWidth(slot.lineWidth);
                surface.drawPieces(readStrokes(reinterpret_cast<const double*>(
                    reinterpret_cast<unsigned char*>(&slot) + page)));
                const GTileEncoding::Result result =
                    kinds[slot.kind].encoding->encodePixels(surface.pixels(), png);
                surface.clear();
                if (result == GTileEncoding::Result::nothing) {
                    state = Blank;
                } else if (result == GTileEncoding::Result::image &&
                           png.size() <= control->pngCapacity) {
                    std::memcpy(reinterpret_cast<unsigned char*>(&slot) + page + strokeBytes,
                                png.data(), png.size());
                    slot.pngBytes = png.size();
                    state = Encoded;
                }
            }
            slot.state.store(state);
            futexWake(slot.state);
        }
    } catch (...) {
        ::_exit(1);  // its callers see a helper gone and draw their tiles themselves
    }
}

bool GDrawingProcesses::helperEnded() {
    for (pid_t helper : helpers) {
        if (::waitpid(helper, nullptr, WNOHANG) != 0) return true;
    }
    return false;
}

GDrawingProcesses::Drawn GDrawingProcesses::draw(std::size_t kind, const GTile& tile,
                                                 double lineWidth, std::string& png) {
    if (broken.load() || kind >= kinds.size() || strokeWords(tile) * 8 > strokeBytes) {
        return Drawn::drawHere;
    }
    std::size_t k;
    {
        std::unique_lock<std::mutex> guard(lock);
        freed.wait(guard, [&] { return !freeSlots.empty(); });
        k = freeSlots.back();
        freeSlots.pop_back();
    }
    struct Release {
        GDrawingProcesses* processes;
        std::size_t k;
        ~Release() {
            {
                std::lock_guard<std::mutex> guard(processes->lock);
                processes->freeSlots.push_back(k);
            }
            processes->freed.notify_one();
        }
    } release{this, k};
    Slot& slot = slotAt(k);
    writeStrokes(tile, reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(&slot) + page));
    slot.kind = static_cast<std::uint32_t>(kind);
    slot.lineWidth = lineWidth;
    slot.pngBytes = 0;
    slot.state.store(Queued);
    // At most slotCount tiles are queued, fewer than the ring's cells: the cell is free
    // unless the helper that took the one a ring before has not yet emptied it.
    std::atomic<std::uint32_t>& cell = control->ring[control->tail.fetch_add(1) % ringSize];
    const std::uint32_t entry = static_cast<std::uint32_t>(k + 1);
    for (std::uint32_t expected = 0; !cell.compare_exchange_strong(expected, entry); expected = 0) {
        if (expected == helperWaits && cell.compare_exchange_strong(expected, entry)) {
            futexWake(cell);
            break;
        }
        sched_yield();
    }
    sem_post(&control->queued);
    std::uint32_t state = slot.state.load();
    while (state == Queued && !broken.load()) {
        futexWait(slot.state, Queued);
        state = slot.state.load();
        if (state == Queued) {
            // A helper that ended cannot finish the tile it took: every tile is drawn here
            // from now on (the slot is never reused: a helper may still write it).
            std::lock_guard<std::mutex> guard(lock);
            if (helperEnded()) broken = true;
        }
    }
    if (state == Encoded) {
        png.assign(reinterpret_cast<const char*>(&slot) + page + strokeBytes, slot.pngBytes);
        return Drawn::png;
    }
    if (state == Blank) return Drawn::blank;
    return Drawn::drawHere;
}
