#pragma once
// What the recognition benchmarks share: the generator's full-size synthetic frontal model (the equality
// "lookup" family), written once per run into a folder of its own under $TMPDIR (or /tmp) and removed at
// exit, and the read bandwidth of every core, which bounds how fast templates can be compared.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/recognition/models/recognition_model.hpp"

namespace recognition_bench {

inline constexpr char model_name[] = "face.face.y0-y0-22-b-N";

inline std::string const& output_folder() {
    static std::string const out = [] {
        char const* tmp = std::getenv("TMPDIR");
        return std::string(tmp ? tmp : "/tmp") + "/vmk_recognition_bench." + std::to_string(::getpid());
    }();
    return out;
}

inline Recognition_Model const& model() {
    static Recognition_Model const* const m = [] {
        std::string const& out = output_folder();
        std::string const write =
            "mkdir -p " + out + " && echo '{\"models\": [{\"name\": \"" + model_name +
            "\", \"family\": \"lookup\", \"size\": \"full-size\", \"equality\": true}]}' > " + out + ".json";
        std::string const run = "/usr/bin/python3 " VL_SOURCE_DIR "/tools/facegen/recognition.py describe " +
                                out + ".json " + out;
        if (std::system(write.c_str()) != 0 || std::system(run.c_str()) != 0) std::abort();
        std::atexit([] {
            std::string const clean = "rm -rf " + output_folder() + " " + output_folder() + ".json";
            if (std::system(clean.c_str()) != 0) return;
        });
        return new Recognition_Model(*Recognition_Model_Meta_Data::from_name(model_name), out, "recognition");
    }();
    return *m;
}

// Bytes of one template's precodes (the side read for every pair).
inline int precode_bytes() {
    int bytes = 0;
    for (Recognition_Stage const& stage : model().features)
        for (Recognition_Feature const& f : stage)
            bytes += f.sides[0].num_ordering_codes + f.sides[0].num_magnitude_codes;
    return bytes;
}

inline int all_cores() {
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

// Bytes per second that every core together reads from memory: 64 MiB per thread summed four times per
// iteration of the benchmark's loop.
inline double read_bandwidth(benchmark::State& state) {
    int const threads = all_cores();
    std::size_t const per_thread = std::size_t(64) << 20;
    std::vector<std::vector<std::uint64_t>> buffers(std::size_t(threads),
                                                    std::vector<std::uint64_t>(per_thread / 8, 1));
    double bytes = 0, seconds = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        std::vector<std::uint64_t> sums(static_cast<std::size_t>(threads), 0);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                std::uint64_t s = 0;
                for (int pass = 0; pass < 4; ++pass)
                    for (std::uint64_t v : buffers[std::size_t(t)])
                        s += v;
                sums[std::size_t(t)] = s;
            });
        for (std::thread& w : workers)
            w.join();
        benchmark::DoNotOptimize(sums.data());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += 4.0 * double(per_thread) * threads;
    }
    return bytes / seconds;
}

} // namespace recognition_bench
