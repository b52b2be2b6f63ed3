// Flat data through the C interface against the core codec it wraps, and the clusterer against scipy's
// average linkage on the same matrices:
//   Face_*       one face with a template and a 3 KB thumbnail: vmk_flatten_face / vmk_unflatten_face
//                against Object::to_data_dictionary + write_dictionary and read_dictionary + Object
//   Gallery_*    a gallery of 2,000 such faces (one subject each): vmk_flatten_gallery /
//                vmk_unflatten_gallery against the gallery's own dictionary written and read
//   Clusterer_*  Clusterer::cluster (10 levels, min_cost 0.0) on dense matrices (n = 1000, 2000; every
//                pair scores above min_cost) and a sparse one (n = 4000; about 20 neighbours per item
//                above min_cost, -1.0 elsewhere)
//   Scipy_*      scipy.cluster.hierarchy.linkage(method="average") on the same matrices as distances
//                (1 - score), timed inside /usr/bin/python3 and reported as manual time
// Model and matrix files go to a private folder under $TMPDIR (or /tmp).

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/clustering/clusterer.hpp"
#include "core/detection/object.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/gallery.hpp"
#include "core/types/sparse_matrix.hpp"
#include "vmk_sdk.h"

namespace {

namespace fs = std::filesystem;

// Created on first use and named after the process id, so runs at the same time do not share
// files. The model description, the score matrices, the scipy script and its answer all go here.
fs::path const& scratch() {
    static fs::path const path = [] {
        char const* tmp = std::getenv("TMPDIR");
        fs::path p = fs::path(tmp ? tmp : "/tmp") / ("vmk_flat_bench_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return path;
}

// A comparing context over one generated frontal model (the planted-people model of the tests).
vmk_context_struct* context() {
    // The steps depend on each other: the description is written, the script turns it into model
    // files, the SDK is initialized from that folder, and only then can a context be made. A
    // failure aborts the process, because the interface benchmarks cannot run without a context.
    static vmk_context_struct* const made = [] {
        fs::path const description = scratch() / "model.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before Python opens it.
        std::ofstream(description)
            << R"({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern", "stage_code": 50}]})";
        // VL_SOURCE_DIR is joined to the literals beside it by the compiler, so it must be defined
        // as a quoted string.
        std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR
                                    "/tools/facegen/recognition.py describe " +
                                    description.string() + " " + scratch().string() + " > /dev/null";
        // The || runs left to right, so the SDK is initialized only after the generator has
        // succeeded.
        if (std::system(command.c_str()) != 0 || vmk_initialize_sdk(scratch().c_str()) != 0) std::abort();
        vmk_settings_type settings = vmk_get_default_settings();
        settings.comparison_enabled = 1;
        settings.recognizer = 0;
        vmk_context_struct* c = nullptr;
        if (vmk_initialize_context(settings, &c) != 0) std::abort();
        return c;
    }();
    return made;
}

// Everything in the face follows from k, so the interface and core benchmarks that pass 1 work on
// equal faces. The model name must match the one in context()'s description.
Object face_with_thumbnail(int k) {
    Recognition_Template t;
    t.model = "face.face.y0-y0-22-b-N";
    t.argument = ARG_EITHER;
    t.precodes = Array<Integer_Tree_6::precode_t>(3);
    for (int s = 0; s < 3; ++s) {
        t.precodes[s].ordering = Array<unsigned char>(s == 0 ? 6 : 4);
        // The fill value runs from 1 to 6: k = 5 gives 6 and k = 6 gives 1 again. Faces six apart
        // thus have the same template and differ in thumbnail and string.
        t.precodes[s].ordering.fill(static_cast<unsigned char>(1 + k % 6));
        t.precodes[s].magnitude = Array<unsigned char>(s == 0 ? 3 : 2);
        t.precodes[s].magnitude.fill(0);
    }
    Object o;
    o.templates.append(t);
    o.template_type = TEMPLATE_TYPE_FRONTAL_22_B;
    std::vector<unsigned char> jpeg(3000);
    // Seeding with k makes the 3,000 bytes repeatable, as the standard fixes mt19937's output.
    // They are noise, not an encoded image.
    std::mt19937 rng{unsigned(k)};
    for (auto& b : jpeg)
        b = static_cast<unsigned char>(rng());
    o.thumbnail.set_data(jpeg.data(), int(jpeg.size()));
    o.string = "face " + std::to_string(k);
    return o;
}

// Copies the encoding out before the writer and its buffer go away, so the readers can use it for
// all their passes.
std::vector<unsigned char> core_bytes(Data_Dictionary const& d) {
    Memory_Writer writer(true);
    write_dictionary(d, writer);
    return std::vector<unsigned char>(writer.buffer(), writer.buffer() + writer.size());
}

void Face_FlattenInterface(benchmark::State& state) {
    Object face = face_with_thumbnail(1);
    for (auto _ : state) {
        vmk_flat_data_type flat;
        // The address of a local Object serves as the interface's face handle. The Object stays
        // owned by this function and must not go to vmk_free_face.
        if (vmk_flatten_face(context(), reinterpret_cast<vmk_face_struct*>(&face), &flat) != 0) std::abort();
        benchmark::DoNotOptimize(flat.data);
        // Each flatten call returns a new buffer, so it is released in the same pass and the
        // release is timed; otherwise 10,000 passes would pile up.
        vmk_free_flat_data(flat);
    }
}
BENCHMARK(Face_FlattenInterface)->Iterations(10000);

void Face_WriteCore(benchmark::State& state) {
    Object face = face_with_thumbnail(1);
    for (auto _ : state) {
        Memory_Writer writer(true);
        // The conversion to a dictionary stays inside the loop, because vmk_flatten_face also
        // starts from an Object and not from a ready dictionary.
        write_dictionary(face.to_data_dictionary(), writer);
        benchmark::DoNotOptimize(writer.buffer());
    }
}
BENCHMARK(Face_WriteCore)->Iterations(10000);

void Face_UnflattenInterface(benchmark::State& state) {
    Object face = face_with_thumbnail(1);
    vmk_flat_data_type flat;
    // Flattened once before the loop; every pass reads the same buffer, so it is freed only after
    // the last one. The face made in each pass is freed in that pass.
    if (vmk_flatten_face(context(), reinterpret_cast<vmk_face_struct*>(&face), &flat) != 0) std::abort();
    for (auto _ : state) {
        vmk_face_struct* back = nullptr;
        if (vmk_unflatten_face(context(), flat, &back) != 0) std::abort();
        vmk_free_face(back);
    }
    vmk_free_flat_data(flat);
}
BENCHMARK(Face_UnflattenInterface)->Iterations(10000);

void Face_ReadCore(benchmark::State& state) {
    std::vector<unsigned char> const bytes = core_bytes(face_with_thumbnail(1).to_data_dictionary());
    for (auto _ : state) {
        Memory_Reader reader(bytes.data(), int(bytes.size()));
        Data_Dictionary d;
        read_dictionary(d, reader);
        // Building the Object is part of the work compared, since vmk_unflatten_face returns a
        // whole face and not just a dictionary.
        Object back(d);
        benchmark::DoNotOptimize(back.template_type);
    }
}
BENCHMARK(Face_ReadCore)->Iterations(10000);

vmk_gallery_struct* big_gallery() {
    static vmk_gallery_struct* const made = [] {
        vmk_gallery_struct* g = nullptr;
        if (vmk_create_gallery(context(), &g) != 0) std::abort();
        for (int k = 0; k < 2000; ++k) {
            // The seed changes with k, so the 2,000 thumbnails come from different random streams.
            // Passing k for both of the last arguments gives each face a subject of its own.
            Object face = face_with_thumbnail(k);
            if (vmk_add_face(context(), &g, reinterpret_cast<vmk_face_struct*>(&face), k, k) != 0)
                std::abort();
        }
        return g;
    }();
    return made;
}

void Gallery_FlattenInterface(benchmark::State& state) {
    for (auto _ : state) {
        vmk_flat_data_type flat;
        if (vmk_flatten_gallery(context(), big_gallery(), &flat) != 0) std::abort();
        vmk_free_flat_data(flat);
    }
}
BENCHMARK(Gallery_FlattenInterface)->Unit(benchmark::kMillisecond);

void Gallery_WriteCore(benchmark::State& state) {
    // The handle is cast back to the core Gallery, so this benchmark and Gallery_FlattenInterface
    // encode the very same object.
    Gallery const& g = *reinterpret_cast<Gallery*>(big_gallery());
    for (auto _ : state) {
        Memory_Writer writer(true);
        write_dictionary(g.to_data_dictionary(), writer);
        benchmark::DoNotOptimize(writer.buffer());
    }
}
BENCHMARK(Gallery_WriteCore)->Unit(benchmark::kMillisecond);

void Gallery_UnflattenInterface(benchmark::State& state) {
    vmk_flat_data_type flat;
    if (vmk_flatten_gallery(context(), big_gallery(), &flat) != 0) std::abort();
    for (auto _ : state) {
        vmk_gallery_struct* back = nullptr;
        if (vmk_unflatten_gallery(context(), flat, &back) != 0) std::abort();
        vmk_free_gallery(back);
    }
    vmk_free_flat_data(flat);
}
BENCHMARK(Gallery_UnflattenInterface)->Unit(benchmark::kMillisecond);

void Gallery_ReadCore(benchmark::State& state) {
    Gallery const& g = *reinterpret_cast<Gallery*>(big_gallery());
    std::vector<unsigned char> const bytes = core_bytes(g.to_data_dictionary());
    // The Gallery constructor takes the recognizer apart from the dictionary. It is borrowed from
    // the gallery in big_gallery(), which is never freed here, so the pointer outlasts the loop.
    Recognizer const* recognizer = g.self_similarity_matrix().recognizer();
    for (auto _ : state) {
        Memory_Reader reader(bytes.data(), int(bytes.size()));
        Data_Dictionary d;
        read_dictionary(d, reader);
        Gallery back(d, recognizer);
        benchmark::DoNotOptimize(back.object_count());
    }
}
BENCHMARK(Gallery_ReadCore)->Unit(benchmark::kMillisecond);

// Scores of n items: dense ones all in (0.05, 1.0); sparse ones with about 20 neighbours in (0.05, 1.0)
// and -1.0 elsewhere. Written once to a file for scipy.
struct score_case_t {
    // The matrix feeds the clusterer and the file feeds scipy; both hold the same scores for pairs
    // of different items.
    Sparse_Matrix matrix;
    fs::path file;
};

score_case_t const& scores(int n, bool sparse) {
    // Cases are cached by file name, so Clusterer_Run and Scipy_Run get the same data for the same
    // n and kind. Holding them through unique_ptr keeps returned references valid when the vector
    // grows.
    static std::vector<std::unique_ptr<score_case_t>> made;
    std::string const name = (sparse ? "sparse_" : "dense_") + std::to_string(n);
    for (auto const& c : made)
        if (c->file.filename() == name + ".bin") return *c;
    auto c = std::make_unique<score_case_t>(
        score_case_t{Sparse_Matrix({0, n - 1}, {0, n - 1}, true, -3.4028235e38f, -1.0f, -1.0f),
                     scratch() / (name + ".bin")});
    std::mt19937 rng{unsigned(n)};
    std::uniform_real_distribution<float> close(0.05f, 1.0f);
    std::vector<float> dense(std::size_t(n) * std::size_t(n), -1.0f);
    for (int i = 0; i < n; ++i) {
        // The diagonal goes only into the file, and the scipy script replaces it with 1.0 before
        // use.
        dense[std::size_t(i) * std::size_t(n) + std::size_t(i)] = 30.0f;
        for (int j = i + 1; j < n; ++j) {
            // With n = 4000 a pair is near once in 200 draws, and 3,999 possible partners give
            // about 20 neighbours. A sparse case needs n of at least 20, or the divisor would be
            // zero; dense cases never evaluate it.
            bool const near = !sparse || (rng() % (n / 20)) == 0;
            float const v = near ? close(rng) : -1.0f;
            // Far pairs are not set in the sparse matrix, while the file spells out -1.0 for them.
            // Only pairs with i < j are set here; the file gets both halves.
            if (v != -1.0f) c->matrix.set_value(i, j, v);
            dense[std::size_t(i) * std::size_t(n) + std::size_t(j)] = v;
            dense[std::size_t(j) * std::size_t(n) + std::size_t(i)] = v;
        }
    }
    // The stream closes when the function returns, so the file is complete before scipy reads it.
    // For n = 4000 it holds 16,000,000 floats, or 64,000,000 bytes.
    std::ofstream out(c->file, std::ios::binary);
    out.write(reinterpret_cast<char const*>(dense.data()), std::streamsize(dense.size() * sizeof(float)));
    made.push_back(std::move(c));
    // The pointer c is empty after the move, so the result has to come from the vector.
    return *made.back();
}

void Clusterer_Run(benchmark::State& state, bool sparse) {
    score_case_t const& c = scores(int(state.range(0)), sparse);
    // The scores and the clusterer are set up before the loop, so only cluster() and the release
    // of its result are timed.
    Clusterer const clusterer(10, 0.0f);
    for (auto _ : state) {
        auto levels = clusterer.cluster(c.matrix);
        benchmark::DoNotOptimize(levels.data());
    }
}

void Scipy_Run(benchmark::State& state, bool sparse) {
    int const n = int(state.range(0));
    score_case_t const& c = scores(n, sparse);
    fs::path const answer = scratch() / "seconds.txt";
    // Scores become distances: 1.0 turns into 0, 0.05 into 0.95 and -1.0 into 2.0. squareform
    // packs the square into the n * (n - 1) / 2 pairs linkage expects, 499,500 for n = 1000, and
    // checks=False skips its symmetry test. The clock surrounds linkage alone, leaving out
    // Python's start, the imports and the file load.
    std::string const script =
        "import time, numpy, scipy.cluster.hierarchy as h, scipy.spatial.distance as d\n"
        "s = numpy.fromfile('" +
        c.file.string() + "', dtype=numpy.float32).reshape(" + std::to_string(n) + ", " + std::to_string(n) +
        ").astype(numpy.float64)\n"
        "numpy.fill_diagonal(s, 1.0)\n"
        "v = d.squareform(1.0 - s, checks=False)\n"
        "t = time.perf_counter(); h.linkage(v, method='average'); t = time.perf_counter() - t\n"
        "open('" +
        answer.string() + "', 'w').write(repr(t))\n";
    fs::path const script_file = scratch() / "linkage.py";
    std::ofstream(script_file) << script;
    for (auto _ : state) {
        if (std::system(("/usr/bin/python3 " + script_file.string()).c_str()) != 0) {
            // Any nonzero exit status ends up here, so a missing Python or scipy marks this
            // benchmark as skipped and the others still run.
            state.SkipWithError("scipy is not available");
            return;
        }
        double seconds = 0;
        std::ifstream(answer) >> seconds;
        // Replaces the wall time of the whole Python process with the seconds the script measured.
        // This takes effect only because the registrations below use UseManualTime.
        state.SetIterationTime(seconds);
    }
}

BENCHMARK_CAPTURE(Clusterer_Run, dense, false)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// Every iteration starts a new Python process, so the count is fixed at two; otherwise the library
// would choose it from the small manual times.
BENCHMARK_CAPTURE(Scipy_Run, dense, false)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Clusterer_Run, sparse, true)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Scipy_Run, sparse, true)
    ->Arg(4000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("flatten face vs core", "Face_FlattenInterface", "Face_WriteCore", "time", "within 1.2");
VL_BENCH_ROW("unflatten face vs core", "Face_UnflattenInterface", "Face_ReadCore", "time", "within 1.2");
VL_BENCH_ROW("flatten gallery vs core", "Gallery_FlattenInterface", "Gallery_WriteCore", "time", "within 1.2");
VL_BENCH_ROW("unflatten gallery vs core", "Gallery_UnflattenInterface", "Gallery_ReadCore", "time", "within 1.2");
// The captured name and the argument become part of the benchmark's name, as in
// Clusterer_Run/dense/1000, so the pattern covers each size. Both sides are registered with the
// same sizes and need to stay that way for the comparison to hold.
VL_BENCH_ROW("clusterer vs scipy linkage, dense", "Clusterer_Run/dense/*", "Scipy_Run/dense/*", "time", "within 10");
VL_BENCH_ROW("clusterer vs scipy linkage, sparse", "Clusterer_Run/sparse/*", "Scipy_Run/sparse/*", "time", "at least 1");

BENCHMARK_MAIN();
