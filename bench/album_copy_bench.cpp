// "copy" of one album tree of 500 albums (each below an earlier one) and 20,000 photos inside one library:
// every photo has a file row, a database thumbnail of 2 KiB and one face of one of 200 persons with a face
// picture of 1 KiB. The copy goes into a new album "Copy" and is split into its phases:
// - read: `read_albums` of the tree inside the write transaction (the set-based reads of photo, face and
//   person data and the three queries per album with sub-albums);
// - write: `write_albums` of the read tree (resolution by file hash, the creator's plan, album creation and
//   filling), rolled back outside the timed part;
// - commit: the commit of that write (the albums' dates and thumbnails are refreshed before it), undone
//   outside the timed part;
// - whole: the "copy" handler from arguments to reply, undone outside the timed part.
// Items are photos copied.

#include <benchmark/benchmark.h>

#include "Data/LibDB.hpp"
#include "Logic/AlbumRecord.hpp"
#include "Logic/LocalUI.hpp"
#include "bench_rows.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "sqlite/db.hpp"
#include "json/encode.hpp"
#include "json/json_decoder.hpp"

#include <boost/pointer_cast.hpp>

#include <memory>
#include <random>
#include <string>

namespace {

constexpr int albums = 500;
constexpr int photos = 20000;
constexpr int persons = 200;

struct copy_library {
    db_bench::bench_dir dir;
    boost::shared_ptr<Data::LibDB> lib;
    dba::db_sqlite db;
    boost::shared_ptr<Logic::LocalUI> session;
    json::object source;
    json::object destination;

    copy_library() {
        lib = library_bench::make_library(dir.path);
        db = dba::db_sqlite(*lib);
        std::mt19937 rng(36);
        auto const pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::string sql = "INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES ";
        for (int a = 1; a <= albums; ++a)
            sql += (a > 1 ? ",(" : "(") + std::to_string(a) + "," +
                   (a > 1 ? std::to_string(pick(std::max(1, a - 20), a - 1)) : "NULL") + ",'fixed','album " +
                   std::to_string(a) + "')";
        sql += ";INSERT INTO persons(personid, first_name, last_name) VALUES ";
        for (int p = 1; p <= persons; ++p)
            sql += (p > 1 ? ",(" : "(") + std::to_string(p) + ",'first " + std::to_string(p) + "','last')";
        sql += ";INSERT INTO external_persons(externalid, personid, local_flag) VALUES ";
        for (int p = 1; p <= persons; ++p)
            sql += (p > 1 ? ",('vl:" : "('vl:") + std::to_string(p) + "'," + std::to_string(p) + ",1)";
        sql += ";";
        std::string images = "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height,"
                             " image_date, add_date, present) VALUES ";
        std::string files = "INSERT INTO image_files(file_path, imageid) VALUES ";
        std::string members = "INSERT INTO album_images(albumid, imageid) VALUES ";
        std::string faces = "INSERT INTO faces(faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h,"
                            " bbox_rotate, left_eye_x, left_eye_y, right_eye_x, right_eye_y) VALUES ";
        for (int i = 1; i <= photos; ++i) {
            std::string const n = std::to_string(i);
            char const* sep = i > 1 ? ",(" : "(";
            images += sep + n + ",1000,'hash" + n + "',640,480,'20200101T000000','20200101T000000',1)";
            files += sep + std::string("'p/") + n + ".jpg'," + n + ")";
            members += sep + std::to_string(1 + i % albums) + "," + n + ")";
            faces +=
                sep + n + "," + n + "," + std::to_string(1 + i % persons) + ",50,60,20,20,1.5,40,50,60,50)";
        }
        sql += images + ";" + files + ";" + members + ";" + faces + ";";
        sql += "INSERT INTO images.image_thumbnails(imageid, serial_number, image_thumbnail)"
               " SELECT imageid, 0, randomblob(2048) FROM images;"
               "INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face)"
               " SELECT faceid, 0, randomblob(1024) FROM faces;";
        dba::unique_transaction t(db);
        t.read_handle().exec(sql);
        t.commit();
        session = boost::static_pointer_cast<Logic::LocalUI>(Logic::LocalUI::create({}, {}));
        source[json::string("AlbumIds")] = json::value(json::array{json::value(1 * 16 + 3)});
        destination[json::string("Name")] = json::value("Copy");
        destination[json::string("Type")] = json::value("fixed");
    }

    json::value call(std::string const& method, json::value const& args) {
        return session->dispatch_call(json::string(method), args.get<json::object>(), {}).to_value();
    }
    void undo(json::value const& record) {
        json::object o;
        o[json::string("handle")] = record;
        call("undo", json::value(o));
    }
};

// Made at first use and closed before the program's statics go: the session's undo state purges the rows
// its records hold when it ends, which needs the database layer still alive.
std::unique_ptr<copy_library> the_library;

copy_library& lib() {
    if (!the_library) the_library = std::make_unique<copy_library>();
    return *the_library;
}

void BM_copy_read(benchmark::State& state) {
    copy_library& l = lib();
    for (auto _ : state) {
        dba::unique_transaction t(l.db);
        Data::undo_state::record r(l.session->undo_store());
        auto const tree = l.session->read_albums(r, l.source);
        benchmark::DoNotOptimize(tree.get());
        state.PauseTiming();
        t.rollback();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_copy_read)->Unit(benchmark::kMillisecond);

void BM_copy_write(benchmark::State& state) {
    copy_library& l = lib();
    for (auto _ : state) {
        state.PauseTiming();
        {
            dba::unique_transaction t(l.db);
            Data::undo_state::record source_record(l.session->undo_store());
            auto const tree = l.session->read_albums(source_record, l.source);
            Data::undo_state::record r(l.session->undo_store());
            state.ResumeTiming();
            benchmark::DoNotOptimize(l.session->write_albums(r, t, l.destination, tree, 0));
            state.PauseTiming();
            t.rollback();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_copy_write)->Unit(benchmark::kMillisecond);

void BM_copy_commit(benchmark::State& state) {
    copy_library& l = lib();
    for (auto _ : state) {
        state.PauseTiming();
        json::value record;
        {
            dba::unique_transaction t(l.db);
            Data::undo_state::record source_record(l.session->undo_store());
            auto const tree = l.session->read_albums(source_record, l.source);
            Data::undo_state::record r(l.session->undo_store());
            l.session->write_albums(r, t, l.destination, tree, 0);
            state.ResumeTiming();
            t.commit();
            state.PauseTiming();
            record = r.to_json();
        }
        l.undo(record);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_copy_commit)->Unit(benchmark::kMillisecond);

void BM_copy_whole(benchmark::State& state) {
    copy_library& l = lib();
    json::object args;
    args[json::string("Source")] = json::value(l.source);
    args[json::string("Destination")] = json::value(l.destination);
    json::value const arguments(args);
    for (auto _ : state) {
        json::value const reply = l.call("copy", arguments);
        state.PauseTiming();
        l.undo(reply.get<json::object>()[json::string("undo")]);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<long>(state.iterations()) * photos);
}
BENCHMARK(BM_copy_whole)->Unit(benchmark::kMillisecond);

} // namespace

// The rows of bench/run.sh's table.
// No reference: "copy" should finish in seconds, not minutes.
VL_BENCH_ROW("copy read", "BM_copy_read", "", "time", "");
VL_BENCH_ROW("copy write", "BM_copy_write", "", "time", "");
VL_BENCH_ROW("copy commit", "BM_copy_commit", "", "time", "");
VL_BENCH_ROW("copy whole", "BM_copy_whole", "", "time", "");

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    the_library.reset();
    return 0;
}
