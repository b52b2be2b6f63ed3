// Photo thumbnails and renderings as the library serves them, on 12-megapixel photos:
//   - get_thumbnail without a stored thumbnail (rendered from the file) against the decoded-photos
//     thumbnail path on the same file (reduced-scale decode, scale into 200 x 200, JPEG at quality 85);
//   - get_thumbnail with a stored thumbnail against reading the same blob through the SQLite C API;
//   - processImage at "MaxWidth" 1024, uncached (the cache file removed before each call) and cached,
//     against vipsthumbnail -s 1024 (one invocation over all files, VIPS_CONCURRENCY=1).
// Every case reports its time per photo. The background jobs of get_thumbnail are queued on an event
// pool without threads, so no write runs during the measurement.
//
// Run on a core of its own, in a Release build: taskset -c 1 build/.../picture_services_bench

#include "Data/LibSchema.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/RuntimeSettings.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/transaction.hpp"
#include "run_program.hpp"

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"

#include <opencv2/core/core_c.h>
#include <opencv2/core/utility.hpp>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int photo_count = 8;

using bench_process::run;

struct bench_library_tag {};

// A library of photo_count copies of one 12-megapixel photo, each with a few bytes of its own after the
// end of the picture so that the files differ in content.
struct library {
    fs::path dir = fs::path(VL_BINARY_DIR) / "bench_picture_services";
    fs::path data = dir / "Vellumo Data";
    fs::path cache = dir / "thumbs";
    std::vector<fs::path> photos;
    dba::db_sqlite db;

    library() {
        cv::redirectError(cvExceptionHandler);
        fs::remove_all(dir);
        fs::create_directories(data);
        fs::create_directories(cache);
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, cache);
        fs::path const source = dir / "source.jpg";
        if (!run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/image_fixtures.py", "photo",
                  source.string()}))
            throw std::runtime_error("tools/image_fixtures.py photo failed");
        CvSize const size = Image::SizeJPEG(boost::filesystem::path(source.string()));
        db = dba::db_sqlite(boost::filesystem::path((data / "library.db").string()), false,
                            typeid(dba::db_sqlite::transaction_mutex<bench_library_tag>));
        Data::Lib::attach_side_databases(db, data);
        Data::Lib::register_tables(db, false);
        Data::Lib::create_schema(db);
        dba::unique_transaction t(db);
        for (int i = 0; i < photo_count; ++i) {
            fs::path const p = dir / ("photo_" + std::to_string(i) + ".jpg");
            fs::copy_file(source, p, fs::copy_options::overwrite_existing);
            std::ofstream(p, std::ios::app | std::ios::binary) << "photo " << i;
            photos.push_back(p);
            std::string const hash = Data::Lib::file_hash(boost::filesystem::path(p.string()));
            // The file's row keeps its modification time, as the library worker writes it: the cheap
            // check finds the file without hashing it.
            std::string const date = boost::posix_time::to_iso_string(boost::posix_time::from_time_t(
                boost::filesystem::last_write_time(boost::filesystem::path(p.string()))));
            t.read_handle().exec(
                "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                "image_date, add_date, serial_number) VALUES (" +
                std::to_string(i + 1) + ", " + std::to_string(fs::file_size(p)) + ", '" + hash + "', " +
                std::to_string(size.width) + ", " + std::to_string(size.height) +
                ", '20200101T000000', '20200101T000000', 1);"
                "INSERT INTO image_files(file_path, file_date, imageid) VALUES ('" +
                p.string() + "', '" + date + "', " + std::to_string(i + 1) + ");");
        }
        t.commit();
    }
    void clear_thumbnails() {
        dba::unique_transaction t(db);
        t.read_handle().exec("DELETE FROM image_thumbnails;");
        t.commit();
    }
    void store_thumbnails() {
        dba::unique_transaction t(db);
        Data::Lib::ImagesThumbnails thumbnails(db);
        for (int i = 1; i <= photo_count; ++i)
            thumbnails.rerender_thumbnail(Data::Lib::ImageId(i));
        t.commit();
    }
};

library& the_library() {
    static library l;
    return l;
}

void thumbnail_first_call(benchmark::State& state) {
    library& l = the_library();
    for (auto _ : state) {
        state.PauseTiming();
        l.clear_thumbnails();
        state.ResumeTiming();
        for (int i = 1; i <= photo_count; ++i)
            benchmark::DoNotOptimize(
                Data::Lib::ImagesThumbnails(l.db).get_thumbnail(Data::Lib::ImageId(i), {}));
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}

// The decoded-photos thumbnail path on the same files: reduced-scale decode, fit, encode.
void thumbnail_decoded_photos_path(benchmark::State& state) {
    library& l = the_library();
    json::object fit;
    fit[json::string("MaxWidth")] = 200;
    fit[json::string("MaxHeight")] = 200;
    for (auto _ : state)
        for (auto const& p : l.photos) {
            loaded_image loaded = Image::Load(boost::filesystem::path(p.string()), image_size{200, 200});
            scale_image(loaded.image, fit);
            benchmark::DoNotOptimize(loaded.image.SaveJPEGData(85));
        }
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void thumbnail_stored(benchmark::State& state) {
    library& l = the_library();
    l.store_thumbnails();
    for (auto _ : state)
        for (int i = 1; i <= photo_count; ++i)
            benchmark::DoNotOptimize(
                Data::Lib::ImagesThumbnails(l.db).get_thumbnail(Data::Lib::ImageId(i), {}));
    state.SetItemsProcessed(state.iterations() * photo_count);
}

// The same blobs through the SQLite C API, from a database file of their own (the library keeps its files
// in exclusive locking mode): the thumbnails the library serves, written into a table of the same shape.
void thumbnail_sqlite_c_api(benchmark::State& state) {
    library& l = the_library();
    l.store_thumbnails();
    fs::path const copy = l.dir / "thumbnails_copy.db";
    fs::remove(copy);
    sqlite3* handle = nullptr;
    if (sqlite3_open(copy.c_str(), &handle) != SQLITE_OK) {
        state.SkipWithError("cannot open the copy");
        sqlite3_close(handle);
        return;
    }
    sqlite3_exec(handle,
                 "CREATE TABLE image_thumbnails(imageid INTEGER PRIMARY KEY, image_thumbnail BLOB NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, "INSERT INTO image_thumbnails VALUES (?, ?)", -1, &insert, nullptr);
    for (int i = 1; i <= photo_count; ++i) {
        stdx::binary const blob = Data::Lib::ImagesThumbnails(l.db).get_thumbnail(Data::Lib::ImageId(i), {});
        sqlite3_reset(insert);
        sqlite3_bind_int64(insert, 1, i);
        sqlite3_bind_blob(insert, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT image_thumbnail FROM image_thumbnails WHERE imageid = ?", -1, &stmt,
                       nullptr);
    for (auto _ : state)
        for (int i = 1; i <= photo_count; ++i) {
            sqlite3_reset(stmt);
            sqlite3_bind_int64(stmt, 1, i);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                std::string blob(static_cast<char const*>(sqlite3_column_blob(stmt, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
                benchmark::DoNotOptimize(blob);
            }
        }
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    state.SetItemsProcessed(state.iterations() * photo_count);
}

json::object render_request() {
    json::object r;
    r[json::string("MaxWidth")] = 1024;
    return r;
}

fs::path render(library& l, int id) {
    Data::Lib::Images images(l.db);
    {
        dba::shared_transaction t(l.db);
        images.queryRow(Data::Lib::ImageId(id));
    }
    return fs::path(images.processImage(render_request()).string());
}

void render_uncached(benchmark::State& state) {
    library& l = the_library();
    for (auto _ : state) {
        state.PauseTiming();
        for (auto const& e : fs::directory_iterator(l.cache))
            fs::remove(e.path());
        state.ResumeTiming();
        for (int i = 1; i <= photo_count; ++i)
            benchmark::DoNotOptimize(render(l, i));
    }
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void render_cached(benchmark::State& state) {
    library& l = the_library();
    for (int i = 1; i <= photo_count; ++i)
        render(l, i);
    for (auto _ : state)
        for (int i = 1; i <= photo_count; ++i)
            benchmark::DoNotOptimize(render(l, i));
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void render_vipsthumbnail(benchmark::State& state) {
    library& l = the_library();
    fs::path const out = l.dir / "vips";
    fs::create_directories(out);
    std::vector<std::string> argv = {"vipsthumbnail", "-s", "1024", "-o", (out / "%s.jpg[Q=95]").string()};
    for (auto const& p : l.photos)
        argv.push_back(p.string());
    for (auto _ : state)
        if (!run(argv, {"VIPS_CONCURRENCY=1"})) state.SkipWithError("vipsthumbnail failed");
    state.SetItemsProcessed(state.iterations() * photo_count);
}

} // namespace

BENCHMARK(thumbnail_first_call)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumbnail_decoded_photos_path)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_uncached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_cached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(render_vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(thumbnail_stored)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(thumbnail_sqlite_c_api)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The rows of bench/run.sh's table.
VL_BENCH_PINNED();
VL_BENCH_ROW("first thumbnail", "thumbnail_first_call", "thumbnail_decoded_photos_path", "time", "within 1.2");
VL_BENCH_ROW("stored thumbnail", "thumbnail_stored", "thumbnail_sqlite_c_api", "time", "within 2");
VL_BENCH_ROW("rendering 1024, uncached", "render_uncached", "render_vipsthumbnail", "time", "at least 0.8");
VL_BENCH_ROW("rendering 1024, cached", "render_cached", "render_vipsthumbnail", "time", "");

BENCHMARK_MAIN();
