#pragma once

// What the codec benchmarks share: warm rows that cannot report a figure of one iteration, and cold
// rows whose every sample runs in a fresh process.
//
// Warm rows decode or encode once before timing (so that no row pays for memory that an earlier row
// did not leave behind) and run for at least a second, which at these sizes is many iterations; a row
// that still ran fewer than min_iterations says so in its label. (The estimating runs of one
// iteration that Google Benchmark makes first are not reported.)
//
// A cold sample starts this executable again with "--cold-sample <name> <document>". The child prepares
// its input, gives every free page of its heap back to the system (so that the decode meets fresh
// memory, as the first decode of a new process or thread does), then times one decode and reports the
// time and the peak resident memory that the decode added (the kernel's high-water mark, reset just
// before). The parent reports the child's time as the iteration's time and the mean peak as a counter.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace codec_bench {

inline constexpr benchmark::IterationCount min_iterations = 5;

// The label of a row, marked when it ran too few iterations for its figure to mean much.
inline void set_label(benchmark::State& st, std::string label) {
    if (st.iterations() < min_iterations)
        label += " [only " + std::to_string(st.iterations()) + " iterations: not a figure]";
    st.SetLabel(label);
}

// A cold sample: prepare builds the input and returns the decode to time; the decode returns what it
// made, which lives until the peak has been read.
using timed_fn = std::function<std::shared_ptr<void>()>;
using cold_sample_fn = std::function<timed_fn(int document)>;

inline std::map<std::string, cold_sample_fn>& cold_samples() {
    static std::map<std::string, cold_sample_fn> m;
    return m;
}

inline long status_kib(char const* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    std::size_t const n = std::strlen(field);
    while (std::getline(f, line))
        if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
    return -1;
}

// In the child: runs the named sample and prints "<nanoseconds> <peak bytes>". Returns the exit status.
inline int run_cold_sample(std::string const& name, int document) {
    auto it = cold_samples().find(name);
    if (it == cold_samples().end()) return 2;
    timed_fn decode = it->second(document);
    malloc_trim(0);
    long const base = status_kib("VmRSS:");
    {
        // Writing 5 resets the high-water mark of the resident set to the current size.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    auto const t0 = std::chrono::steady_clock::now();
    std::shared_ptr<void> made = decode();
    auto const t1 = std::chrono::steady_clock::now();
    long const peak = status_kib("VmHWM:");
    std::printf("%lld %ld\n", static_cast<long long>(std::chrono::nanoseconds(t1 - t0).count()),
                (peak - base) * 1024);
    std::fflush(stdout);
    return 0;
}

// In the parent: one iteration per fresh process.
inline void cold_rows(benchmark::State& st, std::string const& name) {
    int const document = static_cast<int>(st.range(0));
    double peak_sum = 0;
    for (auto _ : st) {
        int fds[2];
        if (pipe(fds) != 0) {
            st.SkipWithError("pipe failed");
            return;
        }
        pid_t const pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::string const doc = std::to_string(document);
            execl("/proc/self/exe", "codec_bench", "--cold-sample", name.c_str(), doc.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        long long ns = 0;
        long peak = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(out.c_str(), "%lld %ld", &ns, &peak) != 2) {
            st.SkipWithError("cold sample failed");
            return;
        }
        st.SetIterationTime(static_cast<double>(ns) * 1e-9);
        peak_sum += static_cast<double>(peak);
    }
    st.counters["peak_MiB"] = peak_sum / static_cast<double>(st.iterations()) / (1024.0 * 1024.0);
}

// The main of a codec benchmark: a cold sample when asked for one, otherwise the benchmarks.
inline int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--cold-sample") == 0)
        return run_cold_sample(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace codec_bench
