// The upload service client's set upload, in process, against a recording double of the service:
//   - TallowickUploader::upload of 50 photos of 12 megapixels, each with two faces (one of a named
//     person) and two albums, with the rendered-image cache cold (emptied before each iteration) and warm;
//   - the reference, in the same run: processImage at 640 x 480 plus get_thumbnail of the same photos
//     alone, with the cache cold and warm.
// The client's own part is what the upload adds to the reference: reading the rendition into the packet,
// the faces and albums, the packets and the reply checks. Each uploaded set is rolled back outside the
// timing, so that the next iteration uploads the photos again. The "renders" counter is the number of
// files the rendered-image cache gains or rewrites per iteration (0 with a warm cache: nothing is rendered
// again).
//
// Run in a Release build: bench/run.sh --build-dir build/bench upload_client_bench

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "Data/LibDB.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "Data/RuntimeSettings.hpp"
#include "Data/UserDB.hpp"
#include "Logic/TallowickUploader.hpp"
#include "db_bench_support.hpp"
#include "dba/transaction.hpp"
#include "run_program.hpp"
#include "cvext/Image.hpp"

#include <opencv2/core/core_c.h>

#include <boost/filesystem/path.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using Data::Lib::ImageId;

// 50 photos; VL_UPLOAD_BENCH_PHOTOS sets another count (a quick run).
int const photo_count = [] {
    char const* text = std::getenv("VL_UPLOAD_BENCH_PHOTOS");
    int const n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 50;
}();

// Answers as the service does: a new set hash for each set, the set's hash for each photo.
struct recording_service {
    std::atomic<long long> calls{0};
    std::atomic<long long> bytes{0};
    int sets = 0;
    std::string current;
    json::value answer(std::string const& method, json::object const& args) {
        ++calls;
        json::object reply;
        reply[json::string("success")] = json::value(true);
        if (method == "startSetUpload") {
            current = "set" + std::to_string(++sets);
            reply[json::string("hash")] = json::value(current);
        } else if (method == "uploadPhoto") {
            auto const content = args.find(json::string("content"));
            if (content != args.end()) bytes += static_cast<long long>(content->second.to_binary().size());
            reply[json::string("hash")] = json::value(current);
        }
        return json::value(std::move(reply));
    }
};

struct library {
    db_bench::bench_dir dir;
    fs::path cache = dir.path / "thumbs";
    boost::shared_ptr<Data::LibDB> lib;
    std::set<ImageId> ids;
    recording_service service;

    library() {
        Data::RuntimeSettings::set(Data::RuntimeSettings::user_directory, dir.path / "user");
        Data::RuntimeSettings::set(Data::RuntimeSettings::thumbnail_directory, cache);
        fs::create_directories(cache);
        Data::UserDB::create();
        fs::create_directories(dir.path / "lib");
        lib = Data::LibDB::create(dir.path / "lib");
        fs::path const source = dir.path / "source.jpg";
        if (!bench_process::run({"/usr/bin/python3", std::string(VL_SOURCE_DIR) + "/tools/image_fixtures.py",
                                 "photo", source.string()}))
            throw std::runtime_error("tools/image_fixtures.py photo failed");
        CvSize const size = Image::SizeJPEG(boost::filesystem::path(source.string()));
        dba::db_sqlite const db = *lib;
        {
            dba::unique_transaction t(db);
            t.read_handle().exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                                 " (1, NULL, 'event', 'Trip'), (2, NULL, 'event', 'Lake');"
                                 "INSERT INTO persons(personid, first_name, thumb_auto) VALUES (1, 'Ann', 1);");
            for (int i = 1; i <= photo_count; ++i) {
                fs::path const p = dir.path / "lib" / ("photo_" + std::to_string(i) + ".jpg");
                fs::copy_file(source, p, fs::copy_options::overwrite_existing);
                std::ofstream(p, std::ios::app | std::ios::binary) << "photo " << i;
                std::string const n = std::to_string(i);
                t.read_handle().exec(
                    "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                    " add_date, serial_number, processed, present) VALUES (" +
                    n + ", " + std::to_string(fs::file_size(p)) + ", '" +
                    Data::Lib::file_hash(boost::filesystem::path(p.string())) + "', " +
                    std::to_string(size.width) + ", " + std::to_string(size.height) +
                    ", '20200101T000000', '20200101T000000', 1, 2, 1);"
                    "INSERT INTO image_files(file_path, imageid) VALUES ('" +
                    p.string() + "', " + n +
                    ");"
                    "INSERT INTO album_images(albumid, imageid, image_position) VALUES (1, " +
                    n + ", " + n + "), (2, " + n + ", " + n +
                    ");"
                    "INSERT INTO faces(imageid, personid, tag_x, tag_y, bbox_x, bbox_y, bbox_w, bbox_h,"
                    " dirty_sem) VALUES (" +
                    n + ", 1, 1200, 900, 1000, 700, 400, 400, 0), (" + n +
                    ", NULL, NULL, NULL, 2500, 1200, 300, 300, 0);");
                ids.insert(ImageId(i));
            }
            t.commit();
        }
        {
            dba::unique_transaction t(db);
            Data::Lib::ImagesThumbnails thumbnails(db);
            for (ImageId const id : ids)
                thumbnails.rerender_thumbnail(id);
            t.commit();
        }
        Logic::TallowickUploader::set_connection_source([this](std::string const&) {
            return Logic::TallowickUploader::service_call(
                [this](std::string const& method, json::object const& args) { return service.answer(method, args); });
        });
    }
    ~library() {
        Logic::TallowickUploader::set_connection_source({});
        lib.reset();
        Data::LibDB::close();
        Data::UserDB::close();
    }
    void clear_cache() {
        for (auto const& e : fs::directory_iterator(cache))
            fs::remove_all(e.path());
    }
    // The cache's files and their modification times.
    std::map<fs::path, fs::file_time_type> snapshot() const {
        std::map<fs::path, fs::file_time_type> out;
        for (auto const& e : fs::recursive_directory_iterator(cache))
            if (e.is_regular_file()) out.emplace(e.path(), e.last_write_time());
        return out;
    }
    // Files of the cache that are new or rewritten since `before`.
    long long written_since(std::map<fs::path, fs::file_time_type> const& before) const {
        long long n = 0;
        for (auto const& [path, time] : snapshot()) {
            auto const found = before.find(path);
            if (found == before.end() || found->second != time) ++n;
        }
        return n;
    }
    void upload_once() {
        auto const uploader = Logic::TallowickUploader::construct();
        json::value const reply = uploader->upload(ids, [](json::object const&) {});
        benchmark::DoNotOptimize(reply);
    }
    void forget_set() {
        Logic::TallowickUploader::construct()->rollback(service.current);
    }
    void reference_once() {
        dba::db_sqlite const db = *lib;
        json::object request;
        request[json::string("MaxWidth")] = json::value(640LL);
        request[json::string("MaxHeight")] = json::value(480LL);
        for (ImageId const id : ids) {
            Data::Lib::Images images(db);
            {
                dba::shared_transaction t(db);
                images.queryRow(id);
            }
            benchmark::DoNotOptimize(images.processImage(request));
            benchmark::DoNotOptimize(Data::Lib::ImagesThumbnails::get_thumbnail(db, id, json::object()));
        }
    }
};

library& the_library() {
    static library l;
    return l;
}

template <bool cold, bool client> void run_case(benchmark::State& state) {
    library& l = the_library();
    if (!cold) {
        l.clear_cache();
        l.reference_once();
    }
    long long renders = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) l.clear_cache();
        auto const before = l.snapshot();
        state.ResumeTiming();
        if (client) {
            l.upload_once();
            state.PauseTiming();
            l.forget_set();
            state.ResumeTiming();
        } else {
            l.reference_once();
        }
        state.PauseTiming();
        renders += l.written_since(before);
        state.ResumeTiming();
    }
    // Renditions written per iteration.
    state.counters["renders"] = static_cast<double>(renders) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * photo_count);
}

void upload_cold(benchmark::State& state) {
    run_case<true, true>(state);
}
void reference_cold(benchmark::State& state) {
    run_case<true, false>(state);
}
void upload_warm(benchmark::State& state) {
    run_case<false, true>(state);
}
void reference_warm(benchmark::State& state) {
    run_case<false, false>(state);
}

// Both cold passes in each iteration, one after the other, so that a load that changes during the run
// weighs on both alike: the iteration's time is the upload's; "reference_ms" is the reference pass of the
// same iteration and "client_share" what the upload adds to it (0.1: 10%).
void upload_cold_paired(benchmark::State& state) {
    library& l = the_library();
    double upload_seconds = 0;
    double reference_seconds = 0;
    for (auto _ : state) {
        l.clear_cache();
        auto const t0 = std::chrono::steady_clock::now();
        l.reference_once();
        auto const t1 = std::chrono::steady_clock::now();
        l.clear_cache();
        auto const t2 = std::chrono::steady_clock::now();
        l.upload_once();
        auto const t3 = std::chrono::steady_clock::now();
        l.forget_set();
        double const upload = std::chrono::duration<double>(t3 - t2).count();
        reference_seconds += std::chrono::duration<double>(t1 - t0).count();
        upload_seconds += upload;
        state.SetIterationTime(upload);
    }
    state.counters["reference_ms"] = 1000 * reference_seconds / static_cast<double>(state.iterations());
    state.counters["client_share"] = upload_seconds / reference_seconds - 1;
    state.SetItemsProcessed(state.iterations() * photo_count);
}

} // namespace

BENCHMARK(upload_cold_paired)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(upload_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(reference_cold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(upload_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(reference_warm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

VL_BENCH_ROW("upload of 50 photos, cold cache", "upload_cold", "reference_cold", "time", "within 1.1");
VL_BENCH_ROW("upload of 50 photos, warm cache", "upload_warm", "reference_warm", "time", "");
VL_BENCH_ROW("upload of 50 photos, cold, paired", "upload_cold_paired", "upload_cold_paired", "time:reference_ms",
             "within 1.1");
VL_BENCH_PINNED();
VL_BENCH_QUICK_ENV("VL_UPLOAD_BENCH_PHOTOS=5");

BENCHMARK_MAIN();
