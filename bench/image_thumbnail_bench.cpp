// Thumbnails of 12-megapixel photos, as the engine makes them for the database (fit into 200 x 200,
// JPEG quality 85), and whole-picture JPEG decoding and encoding.
//
// The engine's paths against programs built on the same kind of codec, run on the same files:
//   - thumbnail: reduced-scale decode, scale_image, SaveJPEGData, against vipsthumbnail (one
//     invocation over all 50 files, so that its start-up is shared, VIPS_CONCURRENCY=1) and against
//     the engine's own full-scale decode;
//   - full decode against djpeg, full encode against cjpeg (one file per run; a program start is a
//     few milliseconds of the figure).
// Every case reports its time per photo. The photos are written once into the build folder by
// tools/image_fixtures.py (a photo-like picture of gradients, edges and noise at quality 90).
//
// Run on a core of its own: taskset -c 1 build/.../image_thumbnail_bench

#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "run_program.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <opencv2/core/core_c.h>
#include <opencv2/core/utility.hpp>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = boost::filesystem;

constexpr int photo_count = 50;
constexpr int thumbnail_quality = 85;

using bench_process::run;

struct photo_set {
    fs::path dir;
    std::vector<fs::path> photos;
    fs::path ppm; // the first photo decoded, as cjpeg's input

    photo_set() {
        cv::redirectError(cvExceptionHandler);
        dir = fs::path(VL_BINARY_DIR) / "bench_images";
        fs::create_directories(dir);
        fs::path const first = dir / "photo_00.jpg";
        if (!fs::exists(first) &&
            !run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/image_fixtures.py", "photo",
                  first.string()}))
            throw std::runtime_error("tools/image_fixtures.py photo failed");
        for (int i = 0; i < photo_count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "photo_%02d.jpg", i);
            fs::path const p = dir / name;
            if (!fs::exists(p)) fs::copy_file(first, p);
            photos.push_back(p);
        }
        ppm = dir / "photo.ppm";
        if (!fs::exists(ppm) && !run({"djpeg", "-outfile", ppm.string(), first.string()}))
            throw std::runtime_error("djpeg failed");
    }
};

photo_set const& photos() {
    static photo_set const set;
    return set;
}

json::object fit_request() {
    json::object fit;
    fit[json::string("MaxWidth")] = 200;
    fit[json::string("MaxHeight")] = 200;
    return fit;
}

// The size a photo of this size has once fitted into 200 x 200: what the reduced decode must cover.
image_size fitted(image_size full) {
    double const s = std::min(200.0 / full.width, 200.0 / full.height);
    return {static_cast<int>(std::ceil(full.width * s)), static_cast<int>(std::ceil(full.height * s))};
}

void thumbnail_engine_reduced(benchmark::State& state) {
    auto const& set = photos();
    json::object const fit = fit_request();
    CvSize const stored = Image::SizeJPEG(set.photos.front()); // the library knows every photo's size
    image_size const needed = fitted({stored.width, stored.height});
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (auto const& p : set.photos) {
            loaded_image loaded = Image::Load(p, needed);
            scale_image(loaded.image, fit);
            bytes += loaded.image.SaveJPEGData(thumbnail_quality).size();
        }
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
    state.counters["thumbnail_bytes"] = double(bytes) / double(state.iterations() * photo_count);
}

void thumbnail_engine_full(benchmark::State& state) {
    auto const& set = photos();
    json::object const fit = fit_request();
    for (auto _ : state) {
        for (auto const& p : set.photos) {
            Image image = Image::Load(p);
            scale_image(image, fit);
            benchmark::DoNotOptimize(image.SaveJPEGData(thumbnail_quality));
        }
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void thumbnail_vipsthumbnail(benchmark::State& state) {
    auto const& set = photos();
    fs::path const out = set.dir / "vips";
    fs::create_directories(out);
    std::vector<std::string> argv = {"vipsthumbnail", "--size", "200x200", "-o",
                                     (out / "%s.jpg[Q=85]").string()};
    for (auto const& p : set.photos)
        argv.push_back(p.string());
    for (auto _ : state)
        if (!run(argv, {"VIPS_CONCURRENCY=1"})) state.SkipWithError("vipsthumbnail failed");
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void decode_engine(benchmark::State& state) {
    auto const& set = photos();
    for (auto _ : state)
        benchmark::DoNotOptimize(Image::LoadJPEG(set.photos.front()));
    state.SetItemsProcessed(state.iterations());
}

void decode_djpeg(benchmark::State& state) {
    auto const& set = photos();
    for (auto _ : state)
        if (!run({"djpeg", "-outfile", "/dev/null", set.photos.front().string()}))
            state.SkipWithError("djpeg failed");
    state.SetItemsProcessed(state.iterations());
}

void encode_engine(benchmark::State& state) {
    auto const& set = photos();
    Image const image = Image::LoadJPEG(set.photos.front());
    for (auto _ : state)
        benchmark::DoNotOptimize(image.SaveJPEGData(thumbnail_quality));
    state.SetItemsProcessed(state.iterations());
}

void encode_cjpeg(benchmark::State& state) {
    auto const& set = photos();
    for (auto _ : state)
        if (!run({"cjpeg", "-quality", "85", "-outfile", "/dev/null", set.ppm.string()}))
            state.SkipWithError("cjpeg failed");
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(thumbnail_engine_reduced)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumbnail_vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumbnail_engine_full)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(decode_djpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encode_engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(encode_cjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("thumbnail 200 px", "thumbnail_engine_reduced", "thumbnail_vipsthumbnail", "time", "within 1");
VL_BENCH_ROW("thumbnail, reduced vs full-scale decode", "thumbnail_engine_reduced", "thumbnail_engine_full", "time", "");
VL_BENCH_ROW("full decode", "decode_engine", "decode_djpeg", "time", "within 1.2");
VL_BENCH_ROW("full encode", "encode_engine", "encode_cjpeg", "time", "within 1.2");

BENCHMARK_MAIN();
