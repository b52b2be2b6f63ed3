// Recognition building blocks:
//   ClusterCore/<n>        the clustering core (threshold 3, 20 faces per cluster) on a numpy table of
//                          normal scores; counter scipy_ms is scipy's minimum_spanning_tree on the negated
//                          scores of the same table, timed through /usr/bin/python3 in the same run, and
//                          peak_rss_mb the process's peak resident size after the runs
//   ParallelJobRoundTrip   an empty job through a runner of one worker, caller to caller

#include <benchmark/benchmark.h>

#include "ParallelJob.hpp"
#include "clustering_core.hpp"

#include <boost/make_shared.hpp>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs the scipy helper; returns its printed seconds.
double make_table(unsigned n, std::string const& file) {
    std::string const out = file + ".time";
    std::vector<std::string> args{"/usr/bin/python3", VL_SOURCE_DIR "/bench/recognition_blocks_scipy.py",
                                  std::to_string(n), "7", file};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the scipy helper failed\n");
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    double seconds = 0;
    std::ifstream(out) >> seconds;
    return seconds;
}

void BM_ClusterCore(benchmark::State& state) {
    unsigned const n = static_cast<unsigned>(state.range(0));
    std::string const file =
        std::string(VL_BINARY_DIR) + "/bench/recognition_blocks_" + std::to_string(n) + ".f32";
    double const scipy_seconds = make_table(n, file);
    std::vector<float> upper(static_cast<std::size_t>(n) * (n - 1) / 2);
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(upper.data()),
              static_cast<std::streamsize>(upper.size() * sizeof(float)));
    std::vector<std::size_t> row_start(n);
    for (std::size_t i = 0, at = 0; i < n; ++i) {
        row_start[i] = at - (i + 1); // index of (i, j) is row_start[i] + j
        at += n - 1 - i;
    }
    std::vector<int32_t> ids(n);
    for (unsigned i = 0; i < n; ++i)
        ids[i] = static_cast<int32_t>(i);
    vmk::detail::pair_score_source source;
    source.face_ids = [&] {
        auto list = boost::make_shared<vmk_id_list_type>();
        list->length = static_cast<int32_t>(n);
        list->ids = ids.data();
        return boost::shared_ptr<vmk_id_list_type>(list);
    };
    source.open_scores = [&]() -> vmk::detail::pair_score_fn {
        return [&](std::uint32_t i, std::uint32_t j, float& score) -> vmk_error_type {
            score = upper[row_start[i] + j];
            return 0;
        };
    };
    for (auto _ : state) {
        auto list = vmk::detail::cluster_and_trim(source, 3.0f, 20);
        benchmark::DoNotOptimize(list->num_clusters);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["scipy_ms"] = scipy_seconds * 1000.0;
    state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::remove(file.c_str());
    std::remove((file + ".time").c_str());
}
BENCHMARK(BM_ClusterCore)->Arg(1000)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

struct empty_work {
    void operator()(unsigned) {}
};

void BM_ParallelJobRoundTrip(benchmark::State& state) {
    Logic::parallel_job job(1, "FACEREC");
    auto const work = boost::make_shared<empty_work>();
    for (auto _ : state)
        job.run_ptr(work);
}
BENCHMARK(BM_ParallelJobRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
