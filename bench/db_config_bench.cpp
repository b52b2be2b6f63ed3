// 100,000 reads of one configuration key: through the user and the library configuration stores,
// answered from their per-connection caches after the first read, beside the same SELECT prepared once
// through the SQLite C API on a copy of the file and stepped for every read (the value decoded from its JSON
// text as the store's is). The argument 1 registers an INFO file sink for the run.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "Data/LibSchema.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserConfig.hpp"
#include "Data/UserDB.hpp"
#include "applog/file_sink.hpp"
#include "applog/sink.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "json/json_decoder.hpp"

namespace {

using db_bench::bench_dir;

constexpr int read_count = 100000;

struct user_database {
    bench_dir dir;
    boost::shared_ptr<Data::UserDB> db;
    user_database() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, dir.path / "thumbs");
        db = Data::UserDB::create();
        dba::unique_transaction t(*db);
        Data::User::Config(*db).setValue("sharing/enabled", json::value(true));
        t.commit();
    }
    ~user_database() { Data::UserDB::close(); }
};

void BM_ConfigCachedRead(benchmark::State& state) {
    user_database u;
    std::shared_ptr<applog::file_sink> sink;
    if (state.range(0) == 1) sink = applog::make_file_sink(u.dir.path, "vle", 10, applog::log_level::info);
    Data::User::Config c(*u.db);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i)
            benchmark::DoNotOptimize(c.getValue("sharing/enabled", json::value()));
    if (sink) applog::remove_sink(sink);
    state.SetItemsProcessed(state.iterations() * read_count);
}

// A new library in the bench folder, with its side databases and every table.
struct library_database {
    struct tag {};
    bench_dir dir;
    dba::db_sqlite db;
    library_database() {
        std::filesystem::path const data = dir.path / "Vellumo Data";
        std::filesystem::create_directories(data);
        db = dba::db_sqlite(boost::filesystem::path((data / "library.db").string()), false,
                            typeid(dba::db_sqlite::transaction_mutex<tag>));
        Data::Lib::attach_side_databases(db, data);
        Data::Lib::register_tables(db, false);
        Data::Lib::create_schema(db);
        dba::unique_transaction t(db);
        Data::Lib::Config(db).setValue("recognition/suspect_threshold", json::value(0.5));
        t.commit();
    }
};

void BM_LibConfigCachedRead(benchmark::State& state) {
    library_database l;
    Data::Lib::Config c(l.db);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i)
            benchmark::DoNotOptimize(c.getValue("recognition/suspect_threshold", json::value()));
    state.SetItemsProcessed(state.iterations() * read_count);
}

void BM_RawSelectRead(benchmark::State& state) {
    bench_dir dir;
    std::string const file = (dir.path / "raw.db").string();
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE config_vars(name TEXT PRIMARY KEY, val TEXT); INSERT INTO config_vars "
                 "VALUES ('sharing/enabled', 'true');",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT DISTINCT val FROM main.config_vars WHERE name = ?;", -1, &s, nullptr);
    for (auto _ : state)
        for (int i = 0; i < read_count; ++i) {
            sqlite3_reset(s);
            sqlite3_bind_text(s, 1, "sharing/enabled", -1, SQLITE_STATIC);
            if (sqlite3_step(s) != SQLITE_ROW) throw std::runtime_error("no row");
            std::string const text(reinterpret_cast<char const*>(sqlite3_column_text(s, 0)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
            benchmark::DoNotOptimize(json::decode_json(text.data(), text.size()));
        }
    sqlite3_finalize(s);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * read_count);
}

BENCHMARK(BM_ConfigCachedRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibConfigCachedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSelectRead)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
