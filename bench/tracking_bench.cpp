// Two parts, in one run.
//
// The batch detector (Offline_Face_Detector) with tracking on and with tracking off (the reference), on
// face_detection_bench's frames and models (its 48 640 x 480 frames per round, the three natural images
// in turn, and its 15 calibrated bench models, set up the same way here): frames per second of each at 1
// and 2 detection threads, and the per-frame overhead of tracking against the goal "tracking adds at most
// 10% per frame". Each iteration runs a round of each detector back to back, in alternating order, so that
// both meet the same state of a shared machine; the figures are medians over iterations. A tracked round
// ends with finalize_tracks and get_completed_tracks, an untracked one with get_all_frame_objects. The
// tracker runs with its default settings (shot detection on, no visual instances); the images change
// every frame, so most frames cut.
//
// The tracker alone on synthetic detections: microseconds per frame of Tracker::track_objects with 1, 10
// and 50 faces per frame moving 2 pixels a frame on a 640 x 480 grey frame, with 4 visual instances and
// with none; beside it the batch detector's detection time per frame on one thread (tracking off), and the
// share of the tracker's parts: the match lists with match_objects (costs and assignment) on the same
// faces, and the assignment alone on a matrix of those costs. Each frame's faces are fresh copies, as the
// detectors hand them over; shot detection is off there (it costs the same whatever the faces).

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_rows.hpp"
#include "core/detection/detector.hpp"
#include "core/detection/model_views.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/polygon.hpp"
#include "core/detection/stage_evaluation.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"
#include "core/tracking/full_matrix.hpp"
#include "core/tracking/lattice.hpp"
#include "core/tracking/object_matching.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/assignment_solver.hpp"
#include "core/types/image.hpp"
#include "face_detection_bench_setup.hpp"
#include "run_program.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bench detector settings with tracking on or off; the tracker keeps its default settings.
Combined_Face_Detector::settings_t batch_settings(int threads, bool tracking) {
    Combined_Face_Detector::settings_t s = detector_settings(threads);
    s.tracking_enabled = tracking;
    return s;
}

// One round without tracking: every frame queued, then all collected; returns the faces found.
long batch_round(Offline_Face_Detector& detector) {
    for (int i = 0; i < frames_per_round; ++i)
        detector.add_image_to_queue(fresh_frame(i));
    long faces = 0;
    for (Array<Object> const& slot : detector.get_all_frame_objects())
        faces += slot.size();
    return faces;
}

// One round with tracking: every frame queued, then every track closed and collected; returns the tracks.
long tracked_round(Offline_Face_Detector& detector) {
    for (int i = 0; i < frames_per_round; ++i)
        detector.add_image_to_queue(fresh_frame(i));
    detector.finalize_tracks();
    return long(detector.get_completed_tracks().size());
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t const n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// ---- The tracker alone ----

boost::shared_ptr<Image> grey_frame() {
    Byte_Matrix m(640, 480);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            m.row(y)[x] = static_cast<unsigned char>((x * 7 + y * 3) & 0xff);
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// Faces on a grid 60 pixels apart, moved 2 pixels right per frame and back after 40 frames.
Array<Object> faces_of_frame(int count, int frame) {
    Array<Object> faces(count);
    for (int i = 0; i < count; ++i) {
        Detected_Object& d = faces[i].detection;
        d.x = 40.0f + 60.0f * static_cast<float>(i % 10) + 2.0f * static_cast<float>(frame % 40);
        d.y = 40.0f + 80.0f * static_cast<float>(i / 10);
        d.scale_factor = 1.0f;
        d.confidence = 1.5f;
        d.width = Detected_Object::window_width;
        d.height = Detected_Object::window_height;
        d.model_category = 1;
        faces[i].tracked_object = Tracked_Object(d);
    }
    return faces;
}

Tracker::settings_t bench_settings(int instances) {
    Tracker::settings_t s;
    s.use_shot_boundary = false;
    // As the tracker keeps it; the lattice itself refuses the extended model.
    s.cutoff_params.use_extended_motion_model = false;
    s.instance_params.num_visual_instances = instances;
    s.discard_completed_tracks = instances == 0;
    return s;
}

void BM_TrackObjects(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    int const instances = static_cast<int>(state.range(1));
    boost::shared_ptr<Image> const image = grey_frame();
    Tracker tracker(bench_settings(instances));
    int frame = 0;
    for (auto _ : state) {
        Tracker::frame_input_t input;
        input.frame_number = frame;
        input.objects = faces_of_frame(count, frame);
        input.image = image;
        tracker.track_objects(input);
        ++frame;
        // A long video: completed tracks are collected now and then, as the detectors do.
        if (frame % 200 == 0) tracker.clear_completed_tracks();
    }
}
BENCHMARK(BM_TrackObjects)
    ->ArgsProduct({{1, 10, 50}, {0, 4}})
    ->ArgNames({"faces", "instances"})
    ->Unit(benchmark::kMicrosecond);

// Args: detection threads (1). The batch detector's detection time per frame with tracking off, in
// microseconds per frame ("us_per_frame"), to read beside BM_TrackObjects.
void BM_BatchDetectionPerFrame(benchmark::State& state) {
    Offline_Face_Detector detector(batch_settings(int(state.range(0)), false));
    use_bench_models(detector);
    batch_round(detector);
    double seconds = 0.0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        batch_round(detector);
        seconds += seconds_since(start);
    }
    state.counters["us_per_frame"] = 1e6 * seconds / double(state.iterations() * frames_per_round);
    state.SetItemsProcessed(state.iterations() * frames_per_round);
    state.SetLabel(std::to_string(state.range(0)) + " thread(s), tracking off");
}
BENCHMARK(BM_BatchDetectionPerFrame)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The matching of one frame: both match lists and match_objects, heads of live tracks against the next
// frame's faces.
void BM_Matching(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    Tracker::settings_t const s = bench_settings(0);
    Lattice lattice;
    lattice.add_frame(0);
    Array<Object> const first = faces_of_frame(count, 0);
    for (Object const& face : first)
        lattice.start_track(face, s);
    lattice.add_frame(1);
    Array<boost::shared_ptr<Lattice_Object>> const heads = lattice.get_track_heads(true).to_array();
    Array<Object> const next = faces_of_frame(count, 1);
    for (auto _ : state) {
        Array<Tracker::object_match_t> const tracks = make_track_match_list(s.cutoff_params, heads);
        Array<Tracker::object_match_t> const faces = make_detection_match_list(s.cutoff_params, next);
        Array<int> rows(tracks.size()), cols(faces.size());
        match_objects(tracks, faces, rows, cols, 0.3f, true, 4.0f, 60.0f);
        benchmark::DoNotOptimize(rows.begin());
    }
}
BENCHMARK(BM_Matching)->Arg(1)->Arg(10)->Arg(50)->ArgName("faces")->Unit(benchmark::kMicrosecond);

// The assignment alone on the costs of that matching.
void BM_Assignment(benchmark::State& state) {
    int const count = static_cast<int>(state.range(0));
    Tracker::settings_t const s = bench_settings(0);
    Lattice lattice;
    lattice.add_frame(0);
    for (Object const& face : faces_of_frame(count, 0))
        lattice.start_track(face, s);
    lattice.add_frame(1);
    Array<Tracker::object_match_t> const tracks =
        make_track_match_list(s.cutoff_params, lattice.get_track_heads(true).to_array());
    Array<Tracker::object_match_t> const faces =
        make_detection_match_list(s.cutoff_params, faces_of_frame(count, 1));
    for (Tracker::object_match_t& r : tracks)
        polygon::sort_by_angle(r.polygon);
    for (Tracker::object_match_t& r : faces)
        polygon::sort_by_angle(r.polygon);
    Full_Matrix costs(count, count);
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < count; ++j)
            costs.set_value(i, j, match_cost(tracks[i], faces[j], 0.3f, true, 4.0f, 60.0f));
    Array<int> rows(count), cols(count);
    for (auto _ : state) {
        Assignment_Solver::solve(costs, rows, cols, false);
        benchmark::DoNotOptimize(rows.begin());
    }
}
BENCHMARK(BM_Assignment)->Arg(1)->Arg(10)->Arg(50)->ArgName("faces")->Unit(benchmark::kMicrosecond);

// Args: detection threads. "fps_tracked" and "fps_untracked" are the frames per second of the two rounds
// (medians of their times), "overhead" the median over iterations of tracked time over untracked time
// minus 1: the share that tracking adds per frame, against the goal of at most 0.10; "ms_per_frame_*" the
// medians per frame.
void BM_BatchTrackingOverhead(benchmark::State& state) {
    int const threads = int(state.range(0));
    Offline_Face_Detector tracked(batch_settings(threads, true));
    Offline_Face_Detector untracked(batch_settings(threads, false));
    use_bench_models(tracked);
    use_bench_models(untracked);
    // The first rounds also build the detectors' buffers and model records.
    long tracks = tracked_round(tracked);
    long faces = batch_round(untracked);
    std::vector<double> on, off, ratios;
    for (auto _ : state) {
        double on_s = 0.0, off_s = 0.0;
        for (int k = 0; k < 2; ++k) {
            auto const start = std::chrono::steady_clock::now();
            if ((k + int(ratios.size())) % 2 == 0) {
                tracks = tracked_round(tracked);
                on_s = seconds_since(start);
            } else {
                faces = batch_round(untracked);
                off_s = seconds_since(start);
            }
        }
        on.push_back(on_s);
        off.push_back(off_s);
        ratios.push_back(on_s / off_s);
    }
    double const ratio = median(ratios);
    state.counters["overhead"] = ratio - 1.0;
    state.counters["fps_tracked"] = double(frames_per_round) / median(on);
    state.counters["fps_untracked"] = double(frames_per_round) / median(off);
    state.counters["ms_per_frame_tracked"] = 1e3 * median(on) / frames_per_round;
    state.counters["ms_per_frame_untracked"] = 1e3 * median(off) / frames_per_round;
    state.SetItemsProcessed(state.iterations() * frames_per_round * 2);
    char verdict[160];
    std::snprintf(verdict, sizeof verdict,
                  "%d thread(s), %ld faces and %ld tracks per round; tracking adds %.1f%% per frame, goal "
                  "at most 10%%: %s",
                  threads, faces, tracks, 100.0 * (ratio - 1.0), ratio <= 1.10 ? "met" : "missed");
    state.SetLabel(verdict);
}
BENCHMARK(BM_BatchTrackingOverhead)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// The rows of bench/run.sh's table.
// Tracking on against off in the same rounds: tracking adds at most 10 % per frame.
VL_BENCH_ROW("tracking overhead, threads", "BM_BatchTrackingOverhead/*", "BM_BatchTrackingOverhead/*", "fps_tracked:fps_untracked", "within 1.1");
VL_BENCH_ROW("tracker alone, faces/instances", "BM_TrackObjects/*", "", "time", "");
VL_BENCH_ROW("matching, faces", "BM_Matching/*", "", "time", "");
VL_BENCH_ROW("assignment, faces", "BM_Assignment/*", "", "time", "");

BENCHMARK_MAIN();
