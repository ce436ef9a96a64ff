/*
 * Reads the jams of a snapshot as the plan directs and fits the drawing of the zoom levels into
 * the tile and memory limits. The level settings start as a copy of the plan's; bounding the
 * memory then lowers the window and the tile maximum, and records whether memory became the
 * tighter limit, which later decides how a failure is worded. The level budget shares one tile
 * total among levels under a mutex: expect announces them, grant reserves tiles, settle replaces
 * the reservation by the real count.
 */
#include "plan/snapshot_layer.h"

#include <cmath>
#include <iterator>
#include <stdexcept>
#include <string>

#include "input/input_formats.h"

std::size_t jamMapBytes(const GJamMap& jams) {
    // Capacity is counted, not size, because spare room is allocated too. A string with a capacity
    // of 15 or less is taken to live inside its own object and adds nothing.
    auto heap = [](const std::string& text) { return text.capacity() > 15 ? text.capacity() : 0; };
    std::size_t bytes = 0;
    for (const auto& entry : jams) {
        const GJam& jam = entry.second;
        bytes += 64 + sizeof(GJam) + heap(entry.first) + heap(jam.from) + heap(jam.to) +
                 heap(jam.region) + heap(jam.from1251) + heap(jam.to1251) +
                 heap(jam.region1251) + jam.polyline.capacity() * sizeof(GJamPoint);
    }
    return bytes;
}

GBounds readSnapshotJams(const GPlan& plan, const GSnapshotInput& input, GJamMap& jams,
                         std::int64_t& speedSum, int& speedCount) {
    return inputFormatOf(plan.inputFormat, input.bytes)
        .reader()
        .read(input, plan.projection(), plan.readerSettings(), plan.limits.workers, jams, speedSum,
              speedCount);
}

void requireJams(const GPlan& plan, const GJamMap& jams) {
    if (plan.given && !plan.allowEmpty && jams.empty()) {
        throw std::invalid_argument("The snapshot holds no jam (give --allow-empty to accept it).");
    }
}

GLevels levelsOf(const GPlan& plan) {
    GLevels levels;
    levels.first = plan.first;
    levels.last = plan.last;
    if (plan.drawing.hasStyle) {
        levels.lineWidths.assign(std::begin(plan.drawing.style.lineWidths),
                                 std::end(plan.drawing.style.lineWidths));
    }
    levels.scale = plan.scale;
    levels.checkFirst = plan.checksLevelsFirst();
    levels.workers = plan.limits.workers;
    levels.maximumTiles = plan.limits.maximumTiles;
    levels.window = levels.workers > 1 ? 3 : 0;
    levels.memoryBound = plan.limits.memoryBound;
    return levels;
}

std::vector<int> deepestFirst(const GLevels& levels) {
    std::vector<int> zooms;
    for (int zoom = levels.last; zoom >= levels.first; --zoom) zooms.push_back(zoom);
    return zooms;
}

void boundMemory(GLevels& levels, std::size_t memoryMiB, const GJamMap& jams) {
    const std::size_t budget = memoryMiB << 20;
    // With a budget of 1000 and a copy of 120, a window of 3 needs 600, over half the budget, so
    // it drops to 2, which needs 480. That leaves 520 for the tiles of three levels.
    const std::size_t copy = jamMapBytes(jams);
    while (levels.window > 0 && (levels.window + 2) * copy > budget / 2) --levels.window;
    const std::size_t held = (levels.window + 2) * copy;
    // The check of the update modes drops each level's tiles at once: its threads need a
    // copy of the jams each.
    levels.checkThreads = static_cast<int>(
        std::max<std::size_t>(1, std::min<std::size_t>(9, budget / 2 / std::max<std::size_t>(copy, 1) - 1)));
    // A memoryMiB of 0 always ends here, so call this only when there is a bound. A copy larger
    // than half the budget ends here too, as held is at least two copies.
    if (held >= budget) {
        throw std::runtime_error("The snapshot needs more memory than " + levels.memoryBound +
                                 " allows (about " + std::to_string(held >> 20) +
                                 " MiB for its jams).");
    }
    const std::size_t tiles =
        (budget - held) / (static_cast<std::size_t>(levels.window + 1) * bytesPerTile);
    if (tiles < levels.maximumTiles) {
        levels.maximumTiles = tiles;
        levels.memoryBoundMiB = memoryMiB;
    }
}

void raiseLevelFailure(const std::exception_ptr& failure, const GLevels& levels) {
    // Set only when memory lowered the tile maximum; otherwise the original exception is passed on
    // unchanged. The new error leaves from inside a handler, so the catch-all beside it doesn't
    // swallow it.
    if (levels.memoryBoundMiB > 0) {
        try {
            std::rethrow_exception(failure);
        } catch (const GTooManyTiles& refused) {
            throw std::runtime_error("Zoom " + std::to_string(refused.zoom) +
                                     " needs more memory than " + levels.memoryBound +
                                     " allows (more than " + std::to_string(refused.maximum) +
                                     " tiles).");
        } catch (...) {
        }
    }
    std::rethrow_exception(failure);
}


namespace {

double levelWeight(int zoom) { return std::ldexp(1.0, zoom); }

}  // namespace

GLevelBudget::GLevelBudget(std::size_t total_, std::size_t maximumTiles_)
    : total(total_), maximumTiles(maximumTiles_) {}

void GLevelBudget::expect(const std::vector<int>& zooms) {
    std::lock_guard<std::mutex> guard(lock);
    // Must run before the grants: with nothing waiting, a level's share is 1 and it may take all
    // that is free.
    for (int zoom : zooms) waiting += levelWeight(zoom);
}

std::size_t GLevelBudget::grant(int zoom) {
    std::lock_guard<std::mutex> guard(lock);
    // The comparison comes first because the subtraction is unsigned and would wrap once kept and
    // held exceed the total.
    const std::size_t free = total > kept + held ? total - kept - held : 0;
    // With 7000 tiles in total and zooms 14, 13 and 12 expected, zoom 14 gets about 4/7, or 4000.
    // If it settles at 1000, 6000 are free and zoom 13 gets about 2/3 of them.
    const double share = waiting > 0 ? std::min(1.0, levelWeight(zoom) / waiting) : 1.0;
    waiting = std::max(0.0, waiting - levelWeight(zoom));
    const std::size_t granted =
        std::min(maximumTiles, static_cast<std::size_t>(static_cast<double>(free) * share));
    held += granted;
    return granted;
}

void GLevelBudget::settle(std::size_t granted, std::size_t tiles) {
    std::lock_guard<std::mutex> guard(lock);
    // Pass exactly what grant returned, once per grant, or held drifts and later shares are wrong.
    held -= granted;
    kept += tiles;
}
