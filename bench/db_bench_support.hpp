#pragma once

// What the database benchmarks share: a temporary folder for the run's files, the optional INFO file sink
// of argument 1, and the six-column table the write and query benchmarks fill.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "dba/column.hpp"

namespace db_bench {

// A folder for the run's database and log files, removed with everything in it.
struct bench_dir {
    std::filesystem::path path;
    bench_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vl_db_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~bench_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The INFO file sink of argument 1, registered for the benchmark's lifetime.
struct optional_sink {
    std::shared_ptr<applog::file_sink> sink;
    optional_sink(benchmark::State const& state, std::filesystem::path const& dir) {
        if (state.range(0) == 1) sink = applog::make_file_sink(dir, "vle", 10, applog::log_level::info);
    }
    ~optional_sink() {
        if (sink) applog::remove_sink(sink);
    }
};

struct items : dba::table {
    explicit items(dba::db_sqlite const& db) : dba::table("main.items", db) {}
    dba::column<long long, dba::not_null> id{this, "id"};
    dba::column<int> n{this, "n"};
    dba::column<float> f{this, "f"};
    dba::column<std::string> s{this, "s"};
    dba::column<boost::posix_time::ptime> t{this, "t"};
    dba::column<stdx::binary> b{this, "b"};
    std::vector<column_base*> primaryKey() override { return {&id}; }
};

} // namespace db_bench
