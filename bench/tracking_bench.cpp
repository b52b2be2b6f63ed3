// The tracker alone on synthetic detections: microseconds per frame of Tracker::track_objects with 1, 10
// and 50 faces per frame moving 2 pixels a frame on a 640 x 480 grey frame, with 4 visual instances and
// with none; beside it the share of its parts: the match lists with match_objects (costs and assignment)
// on the same faces, and the assignment alone on a matrix of those costs. Each frame's faces are fresh
// copies, as the detectors hand them over; shot detection is off (it costs the same whatever the faces).

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/detection/polygon.hpp"
#include "core/tracking/full_matrix.hpp"
#include "core/tracking/lattice.hpp"
#include "core/tracking/object_matching.hpp"
#include "core/tracking/tracker.hpp"
#include "core/types/assignment_solver.hpp"
#include "core/types/image.hpp"

namespace {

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

} // namespace

BENCHMARK_MAIN();
