// Images per second of the face search (Detector::search_image) on 640 x 480 and 1280 x 960 grey versions
// of three natural images (python3-skimage's camera, astronaut and coffee), at search pruning levels 0 and
// 2, on 1, 2 and 4 threads; beside it OpenCV's CascadeClassifier with its Haar and improved LBP frontal
// face cascades (opencv-data) at scale factor 1.19 (2^(1/4)) and minimum size 24 x 32 on one thread, on the
// same images, model loading excluded. The stage benchmarks split one search: the image pyramid, the
// pyramid with the wavelet transforms, and the search without pose arbitration.
//
// The batch benchmarks queue 48 640 x 480 frames (the three images 16 times, each frame an image of its
// own) per round, so that a round is mostly steady work and little of it the end, where fewer frames than
// threads remain: the batch detector (Offline_Face_Detector) on 1, 2 and 4 detection threads, the serial
// detector (Online_Face_Detector) on one thread, and OpenCV's Haar cascade run by the same number of
// threads, one classifier per thread, each thread taking every n-th frame; and the two side by side, a round
// of each back to back per iteration, with the median ratio of their times.
//
// Models: the generator's 15 face models of the bench preset (five stages each; later stages of 40 to 80
// one-cell features of mixed kinds), with stage 1 given random tables and a threshold that passes 1.5 % of
// the positions of the first image's level 0, and each later stage a threshold that passes a quarter of
// the candidates reaching it there; the stage-1 pass rates seen over every level are printed at start.
// The model folder and the images are generated once into the build tree with Debian's Python.

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "core/detection/detector.hpp"
#include "core/detection/model_views.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/stage_evaluation.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/detection/threaded/online_face_detector.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"
#include "face_detection_bench_setup.hpp"
#include "run_program.hpp"

namespace {

std::string label(benchmark::State const& state) {
    return std::string(image_names[state.range(0)]) + " " + std::to_string(sizes[state.range(1)][0]) + "x" +
           std::to_string(sizes[state.range(1)][1]);
}

// Args: image, size, pruning level, threads.
void BM_search_image(benchmark::State& state) {
    Detector detector(models().set);
    grey_image const& g = bench_image(int(state.range(0)), int(state.range(1)));
    detection_parameters_t const p = parameters_for(int(state.range(2)), int(state.range(3)));
    std::size_t faces = 0;
    for (auto _ : state)
        faces = std::size_t(detector.search_image(g.image, p).count());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label(state) + " pruning " + std::to_string(state.range(2)) + ", " +
                   std::to_string(state.range(3)) + " thread(s), " + std::to_string(faces) + " faces");
}

void search_args(benchmark::internal::Benchmark* b) {
    for (int image = 0; image < 3; ++image)
        for (int size = 0; size < 2; ++size)
            for (int pruning : {0, 2})
                b->Args({image, size, pruning, 1});
    for (int threads : {2, 4})
        for (int pruning : {0, 2})
            b->Args({0, 0, pruning, threads});
}
BENCHMARK(BM_search_image)->Apply(search_args)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: image, size, cascade (0: the Haar frontal face cascade, 1: the improved LBP one).
void BM_opencv_cascade(benchmark::State& state) {
    static char const* const files[] = {"/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml",
                                        "/usr/share/opencv4/lbpcascades/lbpcascade_frontalface_improved.xml"};
    static cv::CascadeClassifier cascades[] = {cv::CascadeClassifier(files[0]),
                                               cv::CascadeClassifier(files[1])};
    int const which = int(state.range(2));
    cv::CascadeClassifier& cascade = cascades[which];
    if (cascade.empty()) {
        state.SkipWithError((std::string("no ") + files[which] + " (opencv-data)").c_str());
        return;
    }
    cv::setNumThreads(1);
    grey_image const& g = bench_image(int(state.range(0)), int(state.range(1)));
    cv::Mat const image(g.height, g.width, CV_8UC1, const_cast<unsigned char*>(g.bytes.data()));
    std::vector<cv::Rect> faces;
    for (auto _ : state)
        cascade.detectMultiScale(image, faces, 1.19, 3, 0, cv::Size(24, 32));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label(state) + (which ? ", lbp, " : ", haar, ") + std::to_string(faces.size()) + " faces");
}
BENCHMARK(BM_opencv_cascade)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where one search's time goes, on one thread, first image, args: size. The image pyramid alone; the
// pyramid with every level's wavelet transforms; the search without per-model and pose arbitration.
void BM_stage_pyramid(benchmark::State& state) {
    omp_set_num_threads(1);
    Detection_Model_Set set = models().set;
    Image_Pyramid pyramid(&set);
    grey_image const& g = bench_image(0, int(state.range(1)));
    detection_parameters_t p;
    auto const [w, h] = set.get_min_window();
    p.search_region.restrict(g.image->get_rect(), w, h, 0.0f, 1.0f);
    for (auto _ : state) {
        pyramid.prepare(g.image, p);
        pyramid.compute_all_levels();
    }
    state.SetLabel(label(state));
}
BENCHMARK(BM_stage_pyramid)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_stage_transforms(benchmark::State& state) {
    omp_set_num_threads(1);
    Detection_Model_Set set = models().set;
    Wavelet_Pyramid pyramid(&set);
    grey_image const& g = bench_image(0, int(state.range(1)));
    for (auto _ : state) {
        Pyramid_Search_Region region(0, 4);
        pyramid.build(g.image, region);
        pyramid.compute_all_transforms();
    }
    state.SetLabel(label(state));
}
BENCHMARK(BM_stage_transforms)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_stage_search_raw(benchmark::State& state) {
    omp_set_num_threads(1);
    Detector detector(models().set);
    grey_image const& g = bench_image(0, int(state.range(1)));
    detection_parameters_t p;
    p.use_arbitation = false;
    auto const [w, h] = detector.model_set.get_min_window();
    p.search_region.restrict(g.image->get_rect(), w, h, 0.0f, 1.0f);
    long raw = 0;
    for (auto _ : state) {
        detector.wavelet_pyramid.build(g.image, p.search_region);
        raw = 0;
        for (Array_List<Detected_Object> const& list : detector.searcher.search(detector.wavelet_pyramid, p))
            raw += list.count();
    }
    state.SetLabel(label(state) + ", " + std::to_string(raw) + " raw detections");
}
BENCHMARK(BM_stage_search_raw)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU time of every thread of the process, in seconds.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// One round of the batch detector: every frame queued, then all collected; returns the faces found.
long batch_round(Offline_Face_Detector& detector) {
    for (int i = 0; i < frames_per_round; ++i)
        detector.add_image_to_queue(fresh_frame(i));
    long faces = 0;
    for (Array<Object> const& slot : detector.get_all_frame_objects())
        faces += slot.size();
    return faces;
}

// One Haar cascade per thread, OpenCV itself on one thread; empty when the cascade file is missing.
std::vector<cv::CascadeClassifier> haar_cascades(int threads) {
    std::vector<cv::CascadeClassifier> cascades(static_cast<std::size_t>(threads));
    for (cv::CascadeClassifier& c : cascades)
        if (!c.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")) return {};
    cv::setNumThreads(1);
    return cascades;
}

// One round of the cascades on as many threads, each thread taking every n-th frame.
void cascade_round(std::vector<cv::CascadeClassifier>& cascades) {
    int const threads = int(cascades.size());
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<cv::Rect> faces;
            for (int i = t; i < frames_per_round; i += threads) {
                grey_image const& g = bench_image(i % 3, 0);
                cv::Mat const image(g.height, g.width, CV_8UC1, const_cast<unsigned char*>(g.bytes.data()));
                cascades[std::size_t(t)].detectMultiScale(image, faces, 1.19, 3, 0, cv::Size(24, 32));
            }
        });
    for (std::thread& w : workers)
        w.join();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Args: detection threads. "cpu_ms_per_frame" is the CPU time of all threads per frame: when it grows with
// the thread count, the threads slow each other down (shared caches, memory, the machine's other load);
// when it stays and the rate does not follow, threads wait.
void BM_batch_detector(benchmark::State& state) {
    Offline_Face_Detector detector(detector_settings(int(state.range(0))));
    use_bench_models(detector);
    long faces = 0;
    double cpu = 0.0;
    for (auto _ : state) {
        double const cpu_start = process_cpu_seconds();
        faces = batch_round(detector);
        cpu += process_cpu_seconds() - cpu_start;
    }
    state.counters["cpu_ms_per_frame"] = 1e3 * cpu / double(state.iterations() * frames_per_round);
    state.SetItemsProcessed(state.iterations() * frames_per_round);
    state.SetLabel(std::to_string(state.range(0)) + " detection thread(s), " + std::to_string(faces) +
                   " faces per round");
}
BENCHMARK(BM_batch_detector)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_serial_detector(benchmark::State& state) {
    Online_Face_Detector detector(detector_settings(1));
    use_bench_models(detector);
    long faces = 0;
    for (auto _ : state) {
        faces = 0;
        for (int i = 0; i < frames_per_round; ++i)
            faces += detector.detect_faces(fresh_frame(i)).size();
    }
    state.SetItemsProcessed(state.iterations() * frames_per_round);
    state.SetLabel("one thread, " + std::to_string(faces) + " faces per round");
}
BENCHMARK(BM_serial_detector)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: threads, each with a Haar cascade of its own.
void BM_opencv_cascade_threads(benchmark::State& state) {
    std::vector<cv::CascadeClassifier> cascades = haar_cascades(int(state.range(0)));
    if (cascades.empty()) {
        state.SkipWithError("no Haar frontal face cascade (opencv-data)");
        return;
    }
    for (auto _ : state)
        cascade_round(cascades);
    state.SetItemsProcessed(state.iterations() * frames_per_round);
    state.SetLabel(std::to_string(state.range(0)) + " thread(s), haar");
}
BENCHMARK(BM_opencv_cascade_threads)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Args: threads. Each iteration runs a round of the batch detector and a round of the cascades on the same
// threads back to back, in alternating order, so that both meet the same state of a shared machine (whose
// speed drifts over seconds); "ours_per_opencv" is the median over iterations of the two rounds' time
// ratio, "ours_ms" and "opencv_ms" the medians of their times, "cpu_ms_per_frame" the batch detector's as
// in BM_batch_detector.
void BM_batch_against_opencv(benchmark::State& state) {
    int const threads = int(state.range(0));
    std::vector<cv::CascadeClassifier> cascades = haar_cascades(threads);
    if (cascades.empty()) {
        state.SkipWithError("no Haar frontal face cascade (opencv-data)");
        return;
    }
    Offline_Face_Detector detector(detector_settings(threads));
    use_bench_models(detector);
    // The first round also builds the detectors' buffers and model records.
    batch_round(detector);
    cascade_round(cascades);
    std::vector<double> ours, theirs, ratios;
    double cpu = 0.0;
    for (auto _ : state) {
        double ours_s = 0.0, theirs_s = 0.0;
        for (int k = 0; k < 2; ++k) {
            auto const start = std::chrono::steady_clock::now();
            if ((k + int(ratios.size())) % 2 == 0) {
                double const cpu_start = process_cpu_seconds();
                batch_round(detector);
                ours_s = seconds_since(start);
                cpu += process_cpu_seconds() - cpu_start;
            } else {
                cascade_round(cascades);
                theirs_s = seconds_since(start);
            }
        }
        ours.push_back(ours_s);
        theirs.push_back(theirs_s);
        ratios.push_back(ours_s / theirs_s);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::size_t const n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    };
    state.counters["ours_per_opencv"] = median(ratios);
    state.counters["ours_ms"] = 1e3 * median(ours);
    state.counters["opencv_ms"] = 1e3 * median(theirs);
    state.counters["cpu_ms_per_frame"] = 1e3 * cpu / double(state.iterations() * frames_per_round);
    state.SetLabel(std::to_string(threads) + " thread(s), " + std::to_string(frames_per_round) +
                   " frames per round");
}
BENCHMARK(BM_batch_against_opencv)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
// Search arguments: image, size (0: 640 x 480, 1: 1280 x 960), pruning, threads; the cascade's: image, size,
// cascade (0: Haar).
VL_BENCH_ROW("search vs Haar, pruning 0, image/size", "BM_search_image/*/0/1", "BM_opencv_cascade/*/0", "time", "within 2");
VL_BENCH_ROW("search vs Haar, pruning 2, image/size", "BM_search_image/*/2/1", "BM_opencv_cascade/*/0", "time", "");
VL_BENCH_ROW("batch detector vs Haar, threads", "BM_batch_detector/*", "BM_opencv_cascade_threads/*", "items_per_second", "within 2");
VL_BENCH_ROW("batch detector, 2 threads vs 1", "BM_batch_detector/2", "BM_batch_detector/1", "items_per_second", "at least 1.6");
VL_BENCH_ROW("serial detector vs batch on 1 thread", "BM_serial_detector", "BM_batch_detector/1", "items_per_second", "");

BENCHMARK_MAIN();
