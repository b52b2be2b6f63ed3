// Importing a folder of twelve-megapixel JPEGs (about 4 MB each, each with its own Exif date) into a new
// library, as the engine does it (INFO log to a file): the time from creating the library to the
// worker's first empty queue, against one thread running icache::hash_file over the same files and
// against `rhash --tiger` over them. Items are photos; the page cache is warm after the first pass.
//
// The photos are made once by tools/library_import.py into $VL_IMPORT_BENCH_PHOTOS (default
// /var/tmp/vl_import_bench_photos; $VL_IMPORT_BENCH_COUNT photos, default 1,000, about 4 GB) and left
// there for later runs: delete the folder after measuring. Each import hard-links them into a fresh
// library folder.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Data/UserDB.hpp"
#include "LibraryDetail.hpp"
#include "Logic/FaceDetection.hpp"
#include "Logic/Library.hpp"
#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "bench_rows.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "icache/hash_file.hpp"
#include "library_bench_support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string env_or(char const* name, std::string fallback) {
    char const* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Runs a program without a shell and waits for it; its standard output goes to /dev/null when asked.
int run(std::vector<std::string> const& argv, bool quiet) {
    std::vector<char*> args;
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int const rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The photo folder, made on first use, and its files in name order.
std::vector<fs::path> const& photos() {
    static std::vector<fs::path> const files = [] {
        fs::path const dir = env_or("VL_IMPORT_BENCH_PHOTOS", "/var/tmp/vl_import_bench_photos");
        std::string const count = env_or("VL_IMPORT_BENCH_COUNT", "1000");
        if (!fs::exists(dir) &&
            run({"/usr/bin/python3", VL_SOURCE_DIR "/tools/library_import.py", "large", dir.string(), count},
                false) != 0)
            throw std::runtime_error("library_import.py failed");
        std::vector<fs::path> out;
        for (auto const& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".jpg") out.push_back(e.path());
        std::sort(out.begin(), out.end());
        if (out.size() != std::stoul(count)) throw std::runtime_error("the photo folder holds another count");
        return out;
    }();
    return files;
}

std::uint64_t total_bytes() {
    std::uint64_t n = 0;
    for (auto const& p : photos())
        n += fs::file_size(p);
    return n;
}

struct temp_dir {
    fs::path path;
    temp_dir() {
        std::string pattern = "/var/tmp/vl_import_bench_XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_ImportNewLibrary(benchmark::State& state) {
    auto const& files = photos();
    temp_dir dir;
    static bool const started = (comm::global_event_pool().pool().start_threads(1), true);
    (void)started;
    library_bench::make_user_database(dir.path);
    auto const sink = applog::make_file_sink(dir.path, "vle", 10, applog::log_level::info);
    auto detection = Logic::FaceDetection::start(1);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path const library = dir.path / ("library" + std::to_string(n++));
        fs::create_directories(library);
        for (auto const& p : files)
            fs::create_hard_link(p, library / p.filename());
        state.ResumeTiming();

        Logic::Library::createLibrary(library, detection).reset();
        auto const worker = Logic::library_internal::current_worker();
        if (!worker || !worker->wait_idle_pass(0, std::chrono::hours(2))) {
            state.SkipWithError("the worker never ran out of changes");
            break;
        }

        state.PauseTiming();
        Logic::Library::closeLibrary();
        fs::remove_all(library);
        state.ResumeTiming();
    }
    detection.reset();
    applog::remove_sink(sink);
    Data::UserDB::close();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes()));
}

void BM_HashFileOneThread(benchmark::State& state) {
    auto const& files = photos();
    for (auto _ : state)
        for (auto const& p : files)
            benchmark::DoNotOptimize(icache::hash_file(boost::filesystem::path(p.string())));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes()));
}

void BM_RhashTiger(benchmark::State& state) {
    auto const& files = photos();
    std::vector<std::string> argv{"rhash", "--tiger"};
    for (auto const& p : files)
        argv.push_back(p.string());
    for (auto _ : state)
        if (run(argv, true) != 0) {
            state.SkipWithError("rhash failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total_bytes()));
}

} // namespace

// The hash loops first: they also warm the page cache for the import.
BENCHMARK(BM_RhashTiger)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_HashFileOneThread)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ImportNewLibrary)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The rows of bench/run.sh's table.
// A quick run makes and imports 40 photos of its own instead of the shared folder of 1,000.
VL_BENCH_QUICK_ENV("VL_IMPORT_BENCH_COUNT=40 VL_IMPORT_BENCH_PHOTOS={tmp}/photos");
VL_BENCH_ROW("import vs hash loop", "BM_ImportNewLibrary", "BM_HashFileOneThread", "items_per_second", "at least 0.7");
VL_BENCH_ROW("hash loop vs rhash --tiger", "BM_HashFileOneThread", "BM_RhashTiger", "items_per_second", "");

BENCHMARK_MAIN();
