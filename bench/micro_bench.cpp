// Micro-benchmarks of the hot spots: PNG encoding of a sparse and a dense tile, drawing a
// tile, and the neighbour search of the arrow pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "jamgeometry/arrows.h"
#include "storing/output_file.h"
#include "encoding/png_encoder.h"
#include "drawing/surface.h"
#include "zoom/mercator.h"

namespace {

// A tile crossed by a few jam lines (sparse) or covered by many (dense).
GTile sampleTile(int lines) {
    GTile tile(1, 1);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-20, 276);
    for (int i = 0; i < lines; ++i) {
        GJam jam(i);
        jam.color = GColor{i % 2 ? 1.0 : 0.0, i % 3 ? 1.0 : 0.5, 0};
        GTilePiece& piece = tile.addPiece(jam);
        double x = position(random), y = position(random);
        for (int k = 0; k < 6; ++k) {
            piece.pixelPoints.push_back({x, y});
            x += position(random) / 8 - 16;
            y += position(random) / 8 - 16;
        }
    }
    return tile;
}

void drawnSurface(GCairo::GDraw& draw, int lines) {
    draw.setLineWidth(5);
    draw.drawPieces(sampleTile(lines));
}

// Encoding a sparse (3 lines) or dense (60 lines) tile with cairo's writer or ours.
void BM_Encode(benchmark::State& state, bool (*encode)(cairo_surface_t*, std::string&)) {
    GCairo::GDraw draw;
    drawnSurface(draw, static_cast<int>(state.range(0)));
    std::string png;
    for (auto _ : state) {
        encode(draw.imageSurface, png);
        benchmark::DoNotOptimize(png.data());
    }
    state.counters["bytes"] = static_cast<double>(png.size());
}

void BM_DrawTile(benchmark::State& state) {
    GCairo::GDraw draw;
    draw.setLineWidth(5);
    const GTile tile = sampleTile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        draw.drawPieces(tile);
        draw.clear();
    }
}

// One region of chained jams along a long street, as the arrow pass sees it.
GJamMap chainedRegion(int count) {
    GJamMap jams;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> step(10, 200);
    double x = 0, y = 0;
    for (int i = 0; i < count; ++i) {
        GJam jam(i);
        jam.region1251 = "r";
        for (int k = 0; k < 4; ++k) {
            jam.polyline.emplace_back(x, y);
            x += step(random);
            y += step(random) / 4;
        }
        x -= step(random) * 0.1;
        if (i % 50 == 49) y += 5000;
        jams.emplace(jam.region1251, jam);
    }
    return jams;
}

void BM_ArrowPass(benchmark::State& state) {
    const GJamMap jams = chainedRegion(static_cast<int>(state.range(0)));
    const auto scales = JamGeometry::GZoomScales::of<GMercator::GMCalculus>(15);
    for (auto _ : state) {
        GJamMap level = jams;
        JamGeometry::GArrowPass arrows(level, scales);
        for (auto& entry : level) arrows.transformJam(entry.second);
        benchmark::DoNotOptimize(level.begin()->second.arrow.empty);
    }
    state.SetComplexityN(state.range(0));
}

// Writing a 3 KB tile file as the renderer does, for a new tile (a fresh name every time)
// and for a tile that exists (one of 512 names, over and over), against the plain
// alternatives: a temporary name renamed over the tile, and truncating in place.
std::string benchDirectory(const char* purpose) {
    char name[] = "/tmp/jamtiles-bench-XXXXXX";
    return std::string(mkdtemp(name)) + "/" + purpose;
}

void removeTree(const std::string& directory) {
    std::string command = "rm -rf -- '" + directory.substr(0, directory.rfind('/')) + "'";
    if (std::system(command.c_str()) != 0) std::abort();
}

bool writeRenamed(const std::string& path, const std::string& data) {
    const std::string temporary = path + ".tmp";
    const int descriptor =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0) return false;
    const bool written =
        write(descriptor, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(descriptor) == 0 && written && rename(temporary.c_str(), path.c_str()) == 0;
}

bool writeOutputFile(const std::string& path, const std::string& data) {
    GOutputFile file(path);
    file.append(data);
    return file.commit();
}

bool writeInPlace(const std::string& path, const std::string& data) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const bool written =
        write(descriptor, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(descriptor) == 0 && written;
}

// range(0): 1 for a new file every time, 0 for replacing existing ones.
void BM_Write(benchmark::State& state, bool (*writeFile)(const std::string&, const std::string&)) {
    const std::string data(3000, 'x');
    const std::string directory = benchDirectory("17");
    mkdir(directory.c_str(), 0755);
    const bool fresh = state.range(0) == 1;
    long i = 0;
    for (auto _ : state) {
        const long name = fresh ? i : i % 512;
        ++i;
        benchmark::DoNotOptimize(
            writeFile(directory + "/" + std::to_string(name) + "_1.png", data));
    }
    removeTree(directory);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Write, OutputFile, writeOutputFile)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write, RenamedTemporary, writeRenamed)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Write, InPlace, writeInPlace)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(20000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, Cairo, encodePngWithCairo)
    ->Arg(3)
    ->Arg(60)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, Fast, encodePng)->Arg(3)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawTile)->Arg(3)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrowPass)
    ->Arg(500)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
BENCHMARK_MAIN();
