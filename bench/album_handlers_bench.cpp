// The album handlers of the interface on a library of 5,000 albums (a quarter of each type, most of them
// children of earlier albums of their type) and 100,000 photos, each in one or two albums:
// - "albums" with every flag and "Order" ["hierarchy", "name"] on a local session, against its main SELECT
//   and its aggregate SELECT prepared on the same connection and stepped through every row;
// - addItemsToAlbum of 10,000 photos into one event album (the photos leave every other event album),
//   against the equivalent DELETE and INSERT statements in one write transaction.
// Items are albums listed or photos placed. The writes are undone (rolled back for the raw form) outside the
// timed part, so every iteration starts from the same library.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Logic/LocalUI.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "session_call.hpp"
#include "sqlite/db.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <random>
#include <stdexcept>
#include <string>

namespace {

constexpr int albums = 5000;
constexpr int photos = 100000;
constexpr int placed = 10000;
constexpr int event_album = 1; // the first album is a top-level event album

char const* const types[] = {"event", "place", "keyword", "fixed"};

struct library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    boost::shared_ptr<Logic::LocalUI> session;
    std::string placed_list; // "i1,i2,..." as tagged integers
    std::string placed_sql;  // "1,2,..." as row ids

    library() {
        lib = library_bench::make_library(dir.path);
        std::mt19937 rng(35);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::string sql =
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
            " add_date, present, hidden) VALUES ";
        for (int i = 1; i <= photos; ++i)
            sql += (i > 1 ? ",(" : "(") + std::to_string(i) + ",1,'h" + std::to_string(i) +
                   "',1,1,'20200101T000000','20200101T000000'," + (i % 10 ? "1," : "0,") +
                   (i % 5 ? "0)" : "1)");
        sql += ";INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES ";
        for (int a = 1; a <= albums; ++a) {
            int const type = (a - 1) % 4;
            // Below an earlier album of the same type three times in four (keyword albums stay top level).
            int const parent =
                a > 4 && type != 2 && pick(0, 3) ? a - 4 * pick(1, std::min(50, (a - 1) / 4)) : 0;
            sql += (a > 1 ? ",(" : "(") + std::to_string(a) + "," +
                   (parent ? std::to_string(parent) : "NULL") + ",'" + types[type] + "','album " +
                   std::to_string(pick(0, 1000000)) + "')";
        }
        sql += ";INSERT OR IGNORE INTO album_images(albumid, imageid) VALUES ";
        for (int i = 1; i <= photos; ++i) {
            sql += (i > 1 ? ",(" : "(") + std::to_string(pick(2, albums)) + "," + std::to_string(i) + ")";
            if (i % 2) sql += ",(" + std::to_string(pick(2, albums)) + "," + std::to_string(i) + ")";
        }
        dba::unique_transaction t(*lib);
        t.read_handle().exec(sql + ";");
        t.commit();
        for (int i = 1; i <= placed; ++i) {
            int const photo = i * (photos / placed);
            placed_list += (i > 1 ? "," : "") + std::to_string(photo * 16 + 5);
            placed_sql += (i > 1 ? "," : "") + std::to_string(photo);
        }
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
    }

    json::value call(std::string const& method, std::string const& args) {
        return bench_session::call(*session, method, args);
    }
};

library& lib() {
    static library l;
    return l;
}

void BM_albums_handler(benchmark::State& state) {
    std::string const args =
        R"({"ImageCounts":true,"AlbumCounts":true,"SharingFlag":true,"Order":["hierarchy","name"]})";
    // The library is made before the timed loop, as for the raw statements.
    library& l = lib();
    std::size_t n = 0;
    for (auto _ : state) {
        json::value const reply = l.call("albums", args);
        n = reply.get<json::array>().size();
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * static_cast<long>(n));
}
BENCHMARK(BM_albums_handler)->Unit(benchmark::kMillisecond);

void BM_albums_raw_selects(benchmark::State& state) {
    dba::db_sqlite const db(*lib().lib);
    long rows = 0;
    for (auto _ : state) {
        dba::shared_transaction t(db);
        sqlite::stmt main = t.read_handle().prepare(
            "SELECT albumid, album_parentid, album_type, album_name, thumbid, thumb_auto, serial_number"
            " FROM albums WHERE _df IS NULL ORDER BY album_parentid, album_name COLLATE NOCASE");
        rows = 0;
        while (sqlite::step(main)) {
            benchmark::DoNotOptimize(sqlite::column_int64(main, 0));
            std::string name;
            sqlite::column_text(name, main, 3);
            benchmark::DoNotOptimize(name);
            ++rows;
        }
        sqlite::stmt counts = t.read_handle().prepare(
            "SELECT ai.albumid, i.present, COUNT(i.imageid), SUM(i.hidden) FROM images i JOIN album_images ai"
            " ON ai.imageid = i.imageid WHERE i.present = 1 AND ai.albumid IN (SELECT albumid FROM albums"
            " WHERE _df IS NULL) GROUP BY ai.albumid, i.present");
        while (sqlite::step(counts))
            benchmark::DoNotOptimize(sqlite::column_int64(counts, 2));
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * rows);
}
BENCHMARK(BM_albums_raw_selects)->Unit(benchmark::kMillisecond);

void BM_add_photos_handler(benchmark::State& state) {
    std::string const args = R"({"ParentId":)" + std::to_string(event_album * 16 + 3) + R"(,"ImageIds":[)" +
                             lib().placed_list + "]}";
    for (auto _ : state) {
        json::value const record = lib().call("addItemsToAlbum", args);
        state.PauseTiming();
        json::object undo;
        undo[json::string("handle")] = record;
        lib().call("undo", json::encode_json(json::value(undo)).str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * placed);
}
BENCHMARK(BM_add_photos_handler)->Unit(benchmark::kMillisecond);

void BM_add_photos_raw_statements(benchmark::State& state) {
    dba::db_sqlite const db(*lib().lib);
    std::string const e = std::to_string(event_album);
    std::string const sql = "DELETE FROM album_images WHERE imageid IN (" + lib().placed_sql +
                            ") AND albumid <> " + e +
                            " AND albumid IN (SELECT albumid FROM albums WHERE album_type = 'event');"
                            "INSERT OR IGNORE INTO album_images(albumid, imageid) SELECT " +
                            e + ", imageid FROM images WHERE imageid IN (" + lib().placed_sql + ");";
    for (auto _ : state) {
        dba::unique_transaction t(db);
        t.read_handle().exec(sql);
        state.PauseTiming();
        t.rollback();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * placed);
}
BENCHMARK(BM_add_photos_raw_statements)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
VL_BENCH_ROW("albums", "BM_albums_handler", "BM_albums_raw_selects", "time", "within 2");
VL_BENCH_ROW("addItemsToAlbum 10,000", "BM_add_photos_handler", "BM_add_photos_raw_statements", "time", "within 2");

BENCHMARK_MAIN();
