// Photos per second of the face detection service (Logic::FaceDetection) with 1 and 2 workers, on 200
// JPEG photos of 3000 x 2000 (6 megapixels, four drawings of the face generator hard-linked 50 times
// each), beside the same work done by a plain loop on as many threads:
//   Service/models:M/workers:N   the service started on a new library of the 200 photos (processed 0),
//                                every photo queued, the time until the queue is empty (polled every
//                                2 ms), the service stopped; each worker makes its detection context at
//                                its first photo as it does in the engine
//   Direct/models:M/threads:N    N threads at the workers' lowered priority, each with a context of the
//                                workers' settings (made inside the timing too), taking the photos in turn:
//                                the engine's loader (Image::Load), the shrink to about 2^21 pixels with
//                                INTER_AREA, and the face library's C calls: vmk_create_image,
//                                vmk_detect_faces, per face vmk_face_has_template, vmk_flatten_face,
//                                vmk_get_face_attributes, vmk_get_face_landmarks, and the crop of its
//                                picture from the full-size photo; its counters split the time of one
//                                photo into decode_ms, detect_ms (shrink, detection, attributes,
//                                landmarks, templates) and crop_ms
//   Stages/models:M              the service's steps for each photo on one thread, each timed apart
//                                (decode, database thumbnail, detection, storage with its face pictures)
// What the service does beyond the loop (the database thumbnail, the face pictures' JPEG, reconciliation
// and storage, the queue) is the difference of the two; Stages shows where it goes.
// Models M: 0 the generator's engine preset; 1 the face detection models of the bench preset (as
// face_detection_bench writes them, without the calibration that benchmark applies in memory) with the
// engine preset's recognition folder. The photos and models are generated once into the build tree with
// Debian's Python; VL_DETECTION_BENCH_PHOTOS sets the photo count (200).

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/shared_ptr.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include "Data/Ids.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesThumbnails.hpp"
#include "FaceDetectionDetail.hpp"
#include "Logic/FaceDetection.hpp"
#include "acquisition/platform.hpp"
#include "bench_rows.hpp"
#include "cvext/Image.hpp"
#include "cvext/image_transformation.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "library_bench_support.hpp"
#include "run_program.hpp"
#include "vmk/context.hpp"
#include "vmk/image_views.hpp"

namespace {

namespace fs = std::filesystem;
namespace fd = Logic::face_detection;

constexpr float detection_pixels = 2097152.0f;

int photo_count() {
    char const* n = std::getenv("VL_DETECTION_BENCH_PHOTOS");
    int const count = n ? std::atoi(n) : 200;
    return count > 0 ? count : 200;
}

// The drawings: faces "IDENTITY@X,Y,SCALE" on 3000 x 2000, at scales that the shrink by about 1.69 brings
// to the search's levels.
struct drawing {
    char const* name;
    std::vector<std::string> faces;
};
std::vector<drawing> const drawings = {
    {"a", {"0@1000,800,3.383", "1@2000,1200,3.383"}},
    {"b", {"2@1500,1000,3.383"}},
    {"c", {"3@900,1300,4.785"}},
    {"d", {"1@2100,700,3.383"}},
};

std::string const inputs = std::string(VL_BINARY_DIR) + "/bench/face_detection_service";

bool exists(std::string const& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string models_path(int which) {
    return inputs + (which == 0 ? "/engine" : "/bench");
}

// Photos and model folders, generated when missing.
void prepare_inputs() {
    static std::once_flag once;
    std::call_once(once, [] {
        fs::create_directories(inputs + "/photos");
        for (drawing const& d : drawings) {
            std::string const out = inputs + "/photos/" + d.name + ".jpg";
            if (exists(out)) continue;
            std::vector<std::string> args = {VL_SOURCE_DIR "/tools/facegen/facegen.py",
                                             "photo",
                                             "--out",
                                             out,
                                             "--size",
                                             "3000x2000",
                                             "--format",
                                             "jpeg",
                                             "--seed",
                                             "7"};
            for (std::string const& f : d.faces) {
                args.push_back("--face");
                args.push_back(f);
            }
            bench_process::run_python(args);
        }
        if (!exists(inputs + "/engine/recognition"))
            bench_process::run_python(
                {VL_SOURCE_DIR "/tools/facegen/facegen.py", "engine", "--out", inputs + "/engine"});
        if (!exists(inputs + "/bench_detection/detection"))
            bench_process::run_python({VL_SOURCE_DIR "/tools/facegen/facegen.py", "detection", "--default",
                                       "bench", "--layout", "full", "--out", inputs + "/bench_detection"});
        if (!exists(inputs + "/bench/detection")) {
            fs::create_directories(inputs + "/bench");
            fs::create_directory_symlink(inputs + "/bench_detection/detection", inputs + "/bench/detection");
            fs::create_directory_symlink(inputs + "/engine/recognition", inputs + "/bench/recognition");
        }
    });
}

// A library of the photos in a temporary folder: photo i is a hard link (or a copy) of drawing i mod 4.
struct library {
    fs::path dir;
    dba::db_sqlite db;
    std::vector<fs::path> files;

    library() {
        prepare_inputs();
        char const* tmp = std::getenv("TMPDIR");
        dir = fs::path(tmp ? tmp : "/tmp") / ("vl_detection_service_bench." + std::to_string(::getpid()));
        fs::create_directories(dir / "Vellumo Data");
        db = library_bench::open_library(dir / "Vellumo Data");
        int const n = photo_count();
        dba::unique_transaction t(db);
        for (int i = 1; i <= n; ++i) {
            std::size_t const k = static_cast<std::size_t>(i) % drawings.size();
            fs::path const source = inputs + "/photos/" + drawings[k].name + ".jpg";
            fs::path const file = dir / ("photo_" + std::to_string(i) + ".jpg");
            std::error_code e;
            fs::create_hard_link(source, file, e);
            if (e) fs::copy_file(source, file);
            files.push_back(file);
            t.read_handle().exec(
                "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                "add_date, serial_number, processed, present, manipulations) VALUES (" +
                std::to_string(i) + ", " + std::to_string(fs::file_size(file)) + ", 'bench-" +
                std::to_string(i) + "', 3000, 2000, '20200101T000000', '20200101T000000', 1, 0, 1, '[]')");
            // Hashes are unique in a library, and the links share one content: each row gets a name of its
            // own instead, and the file's time, with which the loader takes the file without hashing it.
            Data::Lib::ImagesFiles row(db);
            row.file_path.set(boost::filesystem::path(file.string()));
            row.imageid.set(Data::Lib::ImageId(i));
            row.file_date.set(
                boost::posix_time::from_time_t(boost::filesystem::last_write_time(file.string())));
            row.insert();
        }
        t.commit();
    }
    ~library() {
        db = dba::db_sqlite();
        std::error_code e;
        fs::remove_all(dir, e);
    }

    // Every photo unprocessed again, without faces or thumbnails.
    void reset() {
        dba::unique_transaction t(db);
        t.read_handle().exec("UPDATE images SET processed = 0; DELETE FROM main.faces; "
                             "DELETE FROM faces.face_extracted; DELETE FROM templates.face_templates; "
                             "DELETE FROM images.image_thumbnails;");
        t.commit();
    }
    long long count(std::string const& sql) {
        dba::shared_transaction t(db);
        sqlite::stmt s = t.read_handle().prepare(sql);
        return sqlite::step(s) ? sqlite::column_int64(s, 0) : -1;
    }
};

library& the_library() {
    static library* l = new library;
    return *l;
}

void BM_Service(benchmark::State& state) {
    library& lib = the_library();
    int const n = photo_count();
    Logic::FaceDetection::settings s;
    s.models_path = models_path(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        lib.reset();
        state.ResumeTiming();
        auto const detection = Logic::FaceDetection::start(static_cast<unsigned>(state.range(1)), s);
        for (int i = 1; i <= n; ++i)
            detection->queue_image(Data::Lib::ImageId(i), lib.db);
        while (detection->queue_status().first != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        detection->stop();
    }
    long long const processed = lib.count("SELECT count(*) FROM images WHERE processed = 2");
    if (processed != n) state.SkipWithError(("processed " + std::to_string(processed) + " photos").c_str());
    state.counters["faces"] = static_cast<double>(lib.count("SELECT count(*) FROM main.faces"));
    state.counters["photos_per_second"] = benchmark::Counter(
        static_cast<double>(n) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct split {
    double decode = 0, detect = 0, crop = 0;
    long long faces = 0;
};

double seconds_since(std::chrono::steady_clock::time_point& t) {
    auto const now = std::chrono::steady_clock::now();
    double const s = std::chrono::duration<double>(now - t).count();
    t = now;
    return s;
}

// One photo as the worker's steps see it, without the database.
void direct_photo(vmk::context_type const& context, fs::path const& file, split& out) {
    auto t = std::chrono::steady_clock::now();
    Image const image = Image::Load(boost::filesystem::path(file.string()));
    out.decode += seconds_since(t);
    boost::shared_ptr<IplImage const> const photo = image.pixels;
    float const area = static_cast<float>(static_cast<std::int64_t>(photo->width) * photo->height);
    float f = 1.0f;
    boost::shared_ptr<IplImage const> detection_image = photo;
    if (area > detection_pixels) {
        f = std::sqrt(area * (1.0f / detection_pixels));
        int const w = static_cast<int>(std::lround(static_cast<float>(photo->width) / f));
        int const h = static_cast<int>(std::lround(static_cast<float>(photo->height) / f));
        boost::shared_ptr<IplImage> scaled = cvCreateSharedImage(w, h, IPL_DEPTH_8U, photo->nChannels);
        cvResize(photo.get(), scaled.get(), CV_INTER_AREA);
        detection_image = scaled;
    }
    vmk::const_raw_image_ptr const view = vmk::raw_image_from_iplimage(detection_image);
    vmk_image_struct* vimage = nullptr;
    if (vmk_create_image(*view, &vimage) != 0) std::abort();
    vmk_face_list_type faces{};
    if (vmk_detect_faces(context.get(), vimage, &faces) != 0) std::abort();
    std::vector<vmk_face_attributes_type> attributes;
    for (int i = 0; i < faces.length; ++i) {
        int32_t has = 0;
        if (vmk_face_has_template(context.get(), faces.faces[i], &has) != 0) std::abort();
        if (has) {
            vmk_flat_data_type flat{0, nullptr};
            if (vmk_flatten_face(context.get(), faces.faces[i], &flat) != 0) std::abort();
            vmk_free_flat_data(flat);
        }
        vmk_face_attributes_type a{};
        if (vmk_get_face_attributes(faces.faces[i], &a) != 0) std::abort();
        vmk_landmark_list_type landmarks{};
        if (vmk_get_face_landmarks(faces.faces[i], &landmarks) != 0) std::abort();
        vmk_free_landmark_list(landmarks);
        attributes.push_back(a);
    }
    out.detect += seconds_since(t);
    vmk::const_raw_image_ptr const full = vmk::raw_image_from_iplimage(photo);
    for (vmk_face_attributes_type const& a : attributes) {
        vmk::raw_image_ptr const crop = vmk::crop_rotated_box(
            *full, {a.position.x * f, a.position.y * f}, {a.width * f * 1.3f, a.height * f * 1.3f}, a.roll);
        benchmark::DoNotOptimize(crop->data);
    }
    out.crop += seconds_since(t);
    out.faces += faces.length;
    vmk_free_face_list(faces);
    vmk_free_image(vimage);
}

void BM_Direct(benchmark::State& state) {
    library& lib = the_library();
    int const threads = static_cast<int>(state.range(1));
    vmk::set_models_path(models_path(static_cast<int>(state.range(0))).c_str());
    std::vector<split> splits(static_cast<std::size_t>(threads));
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int k = 0; k < threads; ++k)
            workers.emplace_back([&, k] {
                platform::set_lower_thread_priority();
                vmk::context_type const context = fd::make_detection_context();
                for (std::size_t i = next++; i < lib.files.size(); i = next++)
                    direct_photo(context, lib.files[i], splits[static_cast<std::size_t>(k)]);
            });
        for (std::thread& w : workers)
            w.join();
    }
    split total;
    for (split const& s : splits) {
        total.decode += s.decode;
        total.detect += s.detect;
        total.crop += s.crop;
        total.faces += s.faces;
    }
    double const photos = static_cast<double>(lib.files.size()) * static_cast<double>(state.iterations());
    state.counters["decode_ms"] = 1e3 * total.decode / photos;
    state.counters["detect_ms"] = 1e3 * total.detect / photos;
    state.counters["crop_ms"] = 1e3 * total.crop / photos;
    state.counters["faces"] = static_cast<double>(total.faces) / static_cast<double>(state.iterations());
    state.counters["photos_per_second"] = benchmark::Counter(photos, benchmark::Counter::kIsRate);
}

// The service's own steps one after the other on one thread, each timed: the loader with the file checks
// (decode_ms), the database thumbnail in its transaction (thumbnail_ms), detection up to the hook before
// storage (detect_ms: shrink, detection, templates) and the rest of the photo's work (store_ms:
// reconciliation, face pictures with their JPEG, the rows and the commit); the face pictures' crop and
// JPEG alone, cut again after the photo (picture_ms, a part of store_ms).
void BM_Stages(benchmark::State& state) {
    library& lib = the_library();
    vmk::set_models_path(models_path(static_cast<int>(state.range(0))).c_str());
    split total;
    double thumbnail = 0, store = 0, picture = 0;
    std::chrono::steady_clock::time_point detected;
    fd::set_detection_hook([&](Data::Lib::ImageId const&) { detected = std::chrono::steady_clock::now(); });
    for (auto _ : state) {
        state.PauseTiming();
        lib.reset();
        state.ResumeTiming();
        vmk::context_type const context = fd::make_detection_context();
        for (int i = 1; i <= photo_count(); ++i) {
            Data::Lib::ImageId const id(i);
            auto t = std::chrono::steady_clock::now();
            Data::Lib::Images row(lib.db);
            dba::query(dba::select(row.file_size, row.file_hash, row.serial_number), row.imageid == id);
            Image const image =
                Data::Lib::ImagesFiles(lib.db).load_image(id, row.file_size.get(), row.file_hash.get());
            total.decode += seconds_since(t);
            {
                dba::unique_transaction tr(lib.db);
                Data::Lib::ImagesThumbnails(lib.db).save_thumbnail(id, row.serial_number.get(), image);
                tr.commit();
            }
            thumbnail += seconds_since(t);
            fd::do_face_detection(id, image.pixels, cvSize(image.pixels->width, image.pixels->height),
                                  json::array(), lib.db.state, context);
            total.detect += std::chrono::duration<double>(detected - t).count();
            store += std::chrono::duration<double>(std::chrono::steady_clock::now() - detected).count();
            state.PauseTiming();
            // The face pictures again, as save_face makes them, without the rows.
            auto p = std::chrono::steady_clock::now();
            Data::Lib::Faces faces(lib.db);
            vmk::const_raw_image_ptr const full = vmk::raw_image_from_iplimage(image.pixels);
            for (dba::query(
                     dba::select(faces.bbox_x, faces.bbox_y, faces.bbox_w, faces.bbox_h, faces.bbox_rotate),
                     faces.imageid == id);
                 faces.current_row() < faces.rows(); ++faces) {
                vmk::raw_image_ptr const crop = vmk::crop_rotated_box(
                    *full, {static_cast<float>(faces.bbox_x.get()), static_cast<float>(faces.bbox_y.get())},
                    {static_cast<float>(faces.bbox_w.get()), static_cast<float>(faces.bbox_h.get())},
                    -static_cast<float>(faces.bbox_rotate.get()));
                Image scaled(vmk::iplimage_from_raw_image(crop));
                json::object limits;
                limits[json::string("MaxWidth")] = json::value(200);
                limits[json::string("MaxHeight")] = json::value(200);
                scale_image(scaled, limits);
                benchmark::DoNotOptimize(scaled.SaveJPEGData(85));
                ++total.faces;
            }
            picture += std::chrono::duration<double>(std::chrono::steady_clock::now() - p).count();
            state.ResumeTiming();
        }
    }
    fd::set_detection_hook({});
    double const photos = static_cast<double>(photo_count()) * static_cast<double>(state.iterations());
    state.counters["decode_ms"] = 1e3 * total.decode / photos;
    state.counters["thumbnail_ms"] = 1e3 * thumbnail / photos;
    state.counters["detect_ms"] = 1e3 * total.detect / photos;
    state.counters["store_ms"] = 1e3 * store / photos;
    state.counters["picture_ms"] = 1e3 * picture / photos;
    state.counters["faces"] = static_cast<double>(total.faces) / static_cast<double>(state.iterations());
}

// Each round takes seconds: one iteration per repetition.
BENCHMARK(BM_Service)
    ->ArgNames({"models", "workers"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Direct)
    ->ArgNames({"models", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Stages)
    ->ArgNames({"models"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

VL_BENCH_ROW("detection service, engine models, workers *", "BM_Service/models:0/workers:*",
             "BM_Direct/models:0/threads:*", "photos_per_second", "at least 0.75");
VL_BENCH_ROW("detection service, bench models, workers *", "BM_Service/models:1/workers:*",
             "BM_Direct/models:1/threads:*", "photos_per_second", "at least 0.75");
VL_BENCH_QUICK_ENV("VL_DETECTION_BENCH_PHOTOS=20");
BENCHMARK_MAIN();
