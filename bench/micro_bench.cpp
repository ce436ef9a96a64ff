// Micro-benchmarks of the hot spots: PNG encoding of a sparse and a dense tile, drawing a
// tile, and the neighbour search of the arrow pass.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>

#include "jamgeometry/arrows.h"
#include "render/output_file.h"
#include "render/png_encoder.h"
#include "render/surface.h"
#include "zoom/arrow_zoom.h"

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

template <int WithArrows>
struct Detached : GArrowZoom::GArrowZoomT<WithArrows> {
    Detached(GJamMap jams, int zoom)
        : GArrowZoom::GArrowZoomT<WithArrows>(std::move(jams), zoom,
                                              typename GArrowZoom::GZoom::Detached{}) {}
};

void BM_ArrowPass(benchmark::State& state) {
    const GJamMap jams = chainedRegion(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Detached<1> zoom(jams, 15);
        zoom.transformJams();
        benchmark::DoNotOptimize(zoom.jams.begin()->second.arrow.empty);
    }
    state.SetComplexityN(state.range(0));
}

// Writing a 3 KB tile file: under a temporary name and renamed over the tile (what the
// renderer does), against truncating and rewriting the tile in place.
std::string benchDirectory() {
    static std::string directory = [] {
        char name[] = "/tmp/jamtiles-bench-XXXXXX";
        return std::string(mkdtemp(name));
    }();
    return directory;
}

void BM_WriteAtomic(benchmark::State& state) {
    const std::string data(3000, 'x');
    int i = 0;
    for (auto _ : state) {
        GOutputFile file(benchDirectory() + "/" + std::to_string(i++ % 512) + "_1.png");
        file.append(data);
        benchmark::DoNotOptimize(file.commit());
    }
}

void BM_WriteInPlace(benchmark::State& state) {
    const std::string data(3000, 'x');
    int i = 0;
    for (auto _ : state) {
        const std::string path = benchDirectory() + "/" + std::to_string(i++ % 512) + "_2.png";
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        benchmark::DoNotOptimize(write(descriptor, data.data(), data.size()));
        close(descriptor);
    }
}

}  // namespace

BENCHMARK(BM_WriteAtomic)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteInPlace)->Unit(benchmark::kMicrosecond);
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
