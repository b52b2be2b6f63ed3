// Live queries on a library of 100,000 photos, through a local interface session on a loopback port:
//   BM_QueryBegin     "queryBegin" of "photos" over an album of 50,000 photos and a date range (the range
//                     changes each iteration, so no result comes from the history), then "queryEnd";
//   BM_QueryRawSelect the same SELECT prepared once through the SQLite C API, every row read;
//   BM_OwnCommitUpdate the time from the reply of an own "addItemsToAlbum" or "removePhotosFromAlbum"
//                     (which commits a change to the album) to the "QueryUpdate" reaching the client, less
//                     the 50 ms refresh delay that the session waits on purpose;
//   BM_RawRerunDelta  its raw counterpart: the SELECT again plus json::array_delta of the two windows.
// The library runs in exclusive locking mode, so the session benchmarks open it and close it again before
// the raw statements read the file.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibDB.hpp"
#include "Logic/LocalUI.hpp"
#include "comm/event_pool.hpp"
#include "comm/id_string.hpp"
#include "comm/server.hpp"
#include "comm/service_pool.hpp"
#include "db_bench_support.hpp"
#include "json/array_delta.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"
#include "library_bench_support.hpp"
#include "line_client.hpp"

namespace {

constexpr int photos = 100000;
constexpr int window = 100;
// The refresh delay after a change made by the session's own call.
constexpr auto own_call_delay = std::chrono::milliseconds(50);
// Album 1 holds every other photo; queries name it {"a": 1}, and the local session's calls by the tagged
// integer 1 * 16 + 3.
constexpr int album_tag = 19;
constexpr int image_tag(int id) { return id * 16 + 5; }

using library_bench::exec;

struct library_file {
    db_bench::bench_dir dir;
    std::filesystem::path folder = dir.path / "Library";

    library_file() {
        comm::global_event_pool().pool().start_threads(1);
        std::filesystem::path const data = folder / "Vellumo Data";
        std::filesystem::create_directories(data);
        { library_bench::open_library(data); }
        sqlite3* h = nullptr;
        sqlite3_open((data / "library.db").string().c_str(), &h);
        exec(h, "BEGIN;");
        exec(h, "INSERT INTO albums(albumid, album_type, album_name) VALUES (1, 'fixed', 'half');");
        for (int i = 1; i <= photos; ++i) {
            std::string const id = std::to_string(i);
            char date[32];
            std::snprintf(date, sizeof date, "%04d%02d%02dT%06d", 1990 + i % 30, 1 + i % 12, 1 + i % 28,
                          i % 235959);
            exec(h, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                    "image_date_precision, add_date, present, hidden) VALUES (" +
                        id + ", 1, 'h" + id + "', 40, 30, '" + date + "', 6, '20200101T000000', 1, 0);");
            exec(h, "INSERT INTO image_files(file_path, imageid) VALUES ('p/" + id + ".jpg', " + id + ");");
            if (i % 2 == 0)
                exec(h, "INSERT INTO album_images VALUES (1, " + id + ", " + std::to_string(i * 256) + ");");
        }
        exec(h, "COMMIT;");
        exec(h, "PRAGMA user_version = " + std::to_string(Data::LibDB::version) + ";");
        sqlite3_close(h);
    }
};

library_file& file() {
    static library_file f;
    return f;
}

// The local interface port's client: calls with their replies and the query notifications.
class session_client : public bench_lines::line_client {
  public:
    // Nothing arriving for ten seconds ends the benchmark with an error.
    explicit session_client(unsigned short port) : bench_lines::line_client(port, 10000) {}

    // Sends a call and returns its reply; a failed call throws with the reply.
    std::string call(std::string const& method, std::string const& args) {
        int const id = ++next_id_;
        send(R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","args":)" + args + "}\n");
        std::string const prefix = R"({"type":2,"id":)" + std::to_string(id) + ",";
        for (;;) {
            std::string l = line();
            if (l.rfind(prefix, 0) != 0) continue; // a notification
            if (l.find(R"("code":0)") == std::string::npos) throw std::runtime_error(method + ": " + l);
            return l;
        }
    }
    // The next "QueryUpdate" notification.
    std::string query_update() {
        for (;;) {
            std::string l = line();
            if (l.find(R"("QueryUpdate")") != std::string::npos) return l;
        }
    }

  private:
    int next_id_ = 0;
};

std::string begin_of(std::int64_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "19900101T%02d%02d%02d", static_cast<int>(i / 3600 % 24),
                  static_cast<int>(i / 60 % 60), static_cast<int>(i % 60));
    return text;
}

std::string query_args(std::string const& begin) {
    return R"({"method":"photos","args":{"requestedDetails":0,"Query":[{"albumid":{"a":1}},{"date":{"begin":")" + begin +
           R"(","end":"21000101T000000"}}]},"start":0,"end":)" + std::to_string(window) + "}";
}

std::string const raw_sql =
    "SELECT i.imageid, i.present FROM images i JOIN album_images a ON a.imageid = i.imageid WHERE "
    "a.albumid = 1 AND i.present = 1 AND i.image_date >= ?1 AND i.image_date < '21000101T000000' ORDER BY "
    "i.image_date, i.image_date_precision, i.image_date_orig";

// A session of the open library on a loopback server, with its client.
struct session_fixture {
    boost::shared_ptr<Data::LibDB> lib = Data::LibDB::open(file().folder, true);
    boost::shared_ptr<comm::tcp_server> server;
    std::unique_ptr<session_client> client;

    session_fixture() {
        comm::local_id_string = "VLEngine/bench";
        server = comm::tcp_server::create(2, boost::none, true);
        server->start(&Logic::LocalUI::create, 0);
        client = std::make_unique<session_client>(server->port());
        client->call("version", R"({"protocolVersion":1})");
    }
    ~session_fixture() {
        client.reset();
        server->stop(5);
        server.reset();
        lib.reset();
        Data::LibDB::close();
    }
};

json::object data_of(std::string const& reply) {
    json::object const o = json::decode_json(json::string(reply)).get<json::object>();
    return o.find(json::string("data"))->second.get<json::object>();
}

std::string handle_of(std::string const& reply) {
    std::string out;
    json::encode(out, data_of(reply).find(json::string("handle"))->second);
    return out;
}

// The result's length that a "queryBegin" reply gives.
double length_of(std::string const& reply) {
    return static_cast<double>(data_of(reply).find(json::string("length"))->second.get<long long>());
}

void BM_QueryBegin(benchmark::State& state) {
    session_fixture f;
    std::int64_t i = 0;
    double length = 0;
    for (auto _ : state) {
        std::string const reply = f.client->call("queryBegin", query_args(begin_of(i++)));
        length = length_of(reply);
        f.client->call("queryEnd", R"({"handle":)" + handle_of(reply) + "}");
    }
    state.counters["length"] = length;
}
BENCHMARK(BM_QueryBegin)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct raw_statement {
    sqlite3* h = nullptr;
    sqlite3_stmt* s = nullptr;
    raw_statement() {
        sqlite3_open_v2((file().folder / "Vellumo Data" / "library.db").string().c_str(), &h,
                        SQLITE_OPEN_READONLY, nullptr);
        if (sqlite3_prepare_v2(h, raw_sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(h));
    }
    ~raw_statement() {
        sqlite3_finalize(s);
        sqlite3_close(h);
    }
    // Every row's id as the session's tagged integer, in order.
    std::vector<json::value> run(std::string const& begin) {
        sqlite3_reset(s);
        sqlite3_bind_text(s, 1, begin.c_str(), -1, SQLITE_TRANSIENT);
        std::vector<json::value> ids;
        while (sqlite3_step(s) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_int64(s, 1));
            ids.emplace_back(static_cast<std::int64_t>(image_tag(sqlite3_column_int(s, 0))));
        }
        return ids;
    }
};

void BM_QueryRawSelect(benchmark::State& state) {
    file();
    raw_statement r;
    std::int64_t i = 0;
    double length = 0;
    for (auto _ : state)
        length = static_cast<double>(r.run(begin_of(i++)).size());
    state.counters["length"] = length;
}
BENCHMARK(BM_QueryRawSelect)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The photo that the own calls move in and out of the album: an odd id, so the album does not hold it,
// dated so that it lands inside the first window.
constexpr int moved_photo = 1;

void BM_OwnCommitUpdate(benchmark::State& state) {
    session_fixture f;
    f.client->call("queryBegin", query_args("19900101T000000"));
    std::string const photo = "[" + std::to_string(image_tag(moved_photo)) + "]";
    bool in_album = false;
    for (auto _ : state) {
        std::string const args = R"({"AlbumId":)" + std::to_string(album_tag) + R"(,"ImageIds":)" + photo;
        if (in_album)
            f.client->call("removePhotosFromAlbum", args + "}");
        else
            f.client->call("addItemsToAlbum", R"({"ParentId":)" + std::to_string(album_tag) +
                                                  R"(,"ImageIds":)" + photo + "}");
        auto const committed = std::chrono::steady_clock::now();
        f.client->query_update();
        auto const seen = std::chrono::steady_clock::now();
        in_album = !in_album;
        state.SetIterationTime(std::chrono::duration<double>(seen - committed - own_call_delay).count());
    }
}
BENCHMARK(BM_OwnCommitUpdate)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

void BM_RawRerunDelta(benchmark::State& state) {
    file();
    raw_statement r;
    std::vector<json::value> const before = r.run("19900101T000000");
    std::vector<json::value> after = before;
    after.insert(after.begin(), json::value(static_cast<std::int64_t>(image_tag(moved_photo))));
    for (auto _ : state) {
        std::vector<json::value> const now = r.run("19900101T000000");
        benchmark::DoNotOptimize(now);
        benchmark::DoNotOptimize(json::array_delta(before.data(), before.data() + window, after.data(),
                                                   after.data() + window));
    }
}
BENCHMARK(BM_RawRerunDelta)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("queryBegin of photos", "BM_QueryBegin", "BM_QueryRawSelect", "time", "within 2");
VL_BENCH_ROW("own commit to QueryUpdate", "BM_OwnCommitUpdate", "BM_RawRerunDelta", "time", "within 2");

BENCHMARK_MAIN();
