/*
 * Inputs are built lazily and kept for the life of the process: the first call of bench_image() or
 * models() runs a Python generator if its marker file is missing, then loads the result into a
 * function-local static. models() also depends on bench_image(), because it derives its stage
 * thresholds by running the cascade by hand on the first photograph. The random tables and
 * thresholds exist only in memory, so a detector constructed from the model folder does not have
 * them until use_bench_models() swaps its detectors. Everything sits in an unnamed namespace, so
 * each including source gets its own copy.
 */
#pragma once

// The frames and detection models that the face benchmarks share: three photographs at two sizes,
// written by the detection reference's script, and the benchmark models with their stage thresholds.
// Included by one source of each benchmark program.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/detection/detector.hpp"
#include "core/detection/model_views.hpp"
#include "core/detection/models/detection_model_manager.hpp"
#include "core/detection/stage_evaluation.hpp"
#include "core/detection/threaded/offline_face_detector.hpp"
#include "run_program.hpp"

namespace {

// Holds for files and directories alike; any failure of stat, not just a missing path, counts as
// absent.
bool exists(std::string const& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

using bench_process::run_python;

std::string const models_folder = std::string(VL_BINARY_DIR) + "/bench/facegen_bench_models/full";
std::string const images_folder = std::string(VL_BINARY_DIR) + "/bench/face_detection_images";
char const* const image_names[] = {"camera", "astronaut", "coffee"};
// Width, then height. The row number is the size argument of bench_image().
int const sizes[2][2] = {{640, 480}, {1280, 960}};

// The pixels are held twice: as tightly packed rows in bytes, from which fresh_frame() builds new
// images, and as a ready image.
struct grey_image {
    std::vector<unsigned char> bytes;
    int width = 0;
    int height = 0;
    boost::shared_ptr<Image> image;
};

// index must be 0 to 2 and size 0 or 1; neither is checked. The returned reference stays valid
// until the program exits.
grey_image const& bench_image(int index, int size) {
    static std::vector<grey_image> const images = [] {
        // This one file stands for the whole set of six: if it is present, nothing is generated.
        if (!exists(images_folder + "/coffee_1280x960.pgm"))
            run_python({VL_SOURCE_DIR "/tools/detection_ref/bench_images.py", images_folder});
        std::vector<grey_image> out;
        for (char const* name : image_names)
            for (auto const& wh : sizes) {
                grey_image g;
                std::ifstream in(images_folder + "/" + name + "_" + std::to_string(wh[0]) + "x" +
                                     std::to_string(wh[1]) + ".pgm",
                                 std::ios::binary);
                std::string magic;
                int maximum = 0;
                in >> magic >> g.width >> g.height >> maximum;
                // Extraction stops right after the maximum value, so the single whitespace byte
                // that ends the PGM header is still unread. Without this call every pixel would
                // shift by one.
                in.get();
                g.bytes.resize(std::size_t(g.width) * g.height);
                in.read(reinterpret_cast<char*>(g.bytes.data()), std::streamsize(g.bytes.size()));
                Byte_Matrix m(g.width, g.height);
                for (int y = 0; y < g.height; ++y)
                    std::copy_n(g.bytes.data() + std::size_t(y) * g.width, g.width, m.row(y));
                Image::byte_channel_list planes;
                planes.append(m);
                g.image = Image::from_byte_channels(planes, GRAY);
                out.push_back(std::move(g));
            }
        return out;
    }();
    // The images lie name by name with both sizes together, so astronaut (1) at 1280x960 (1) is at
    // 1 * 2 + 1 = 3.
    return images[std::size_t(index * 2 + size)];
}

// A copy of the model whose first feature of stage 1 reads a table of random values; the other stages
// and features are shared with the original.
std::unique_ptr<Detection_Model> with_random_first_stage(Detection_Model const& base, std::mt19937& rng) {
    auto m = std::make_unique<Detection_Model>(base);
    // The stages go into a newly built array over the same index range, so that the change to
    // stage 1 below is made in this model's own array and not in that of base.
    m->stages = Ranged_Array<Stage_Model>(base.stages.start(), base.stages.end());
    for (int s = base.stages.start(); s <= base.stages.end(); ++s)
        m->stages[s] = base.stages[s];
    Stage_Model& first = m->stages[1];
    // The features get a new array for the same reason; it replaces the stage's array only once
    // its first entry is finished.
    Array<Detection_Feature> features(first.features.size());
    for (int i = 0; i < features.size(); ++i)
        features[i] = first.features[i];
    Detection_Feature& f = features[0];
    model_io::log_likelihood_table table(f.log_likelihood.get_rect());
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (int r = table.y_start(); r <= table.y_end(); ++r)
        for (int c = table.x_start(); c <= table.x_end(); ++c) {
            Ranged_Array<float> const& old = f.log_likelihood(r, c);
            // Each cell keeps the index range of the old one, so an index that was valid for the
            // old table is valid for the new one. Both ends are inclusive.
            Ranged_Array<float> cell(old.start(), old.end());
            for (int q = old.start(); q <= old.end(); ++q)
                cell[q] = normal(rng);
            table(r, c) = cell;
        }
    f.log_likelihood = table;
    first.features = features;
    return m;
}

// Stage 1 of a model over every level of an image's pyramid: (positions scanned, positions passed).
std::pair<long, long> first_stage_counts(Detection_Model const& model, Wavelet_Pyramid& pyramid,
                                         float threshold) {
    first_stage_view_t view = make_first_stage_view(model.stages[1]);
    // The threshold is set in the view only; the model keeps its own.
    view.ll_threshold = threshold;
    long scanned = 0, passed = 0;
    for (int L = pyramid.first_level(); L <= pyramid.last_level(); ++L) {
        Wavelet_Transform const& t = pyramid.get_transform(L, model.stages[1].normalized);
        Rect_Generic<int> const scan =
            first_stage_scan_rect(t.levels[1].ll.get_rect(), view.region, unbounded_region);
        // A level with no scan position adds to neither count.
        if (scan.is_empty()) continue;
        scanned += long(scan.width) * scan.height;
        passed += evaluate_first_stage(view, t, unbounded_region).candidates.size();
    }
    return {scanned, passed};
}

// The set is built from plain pointers to the objects that models owns, so the two must live
// together. Moving the struct is harmless, since the unique_ptrs keep the objects at their
// addresses.
struct bench_models {
    std::vector<std::unique_ptr<Detection_Model>> models;
    Detection_Model_Set set;
};

bench_models const& models() {
    static bench_models const m = [] {
        if (!exists(models_folder + "/manifest.json"))
            run_python({VL_SOURCE_DIR "/tools/facegen/facegen.py", "detection", "--default", "bench",
                        "--layout", "full", "--out", models_folder});
        Detection_Model_Set const base = Detection_Model_Manager::instance(models_folder, "detection")
                                             .get_models(Detection_Model_Manager::GROUP_FACE);
        bench_models out;
        // The fixed seed makes the tables repeat from run to run, and sharing one generator gives
        // each model different values.
        std::mt19937 rng(45);
        Array<Detection_Model const*> list(base.models.size());
        for (int i = 0; i < list.size(); ++i) {
            out.models.push_back(with_random_first_stage(*base.models[i], rng));
            list[i] = out.models.back().get();
        }
        out.set = Detection_Model_Set(list, base.pose_model, base.group);

        // Thresholds on the first image's level 0: stage 1 at the 98.5th percentile of its scores, every
        // later stage at the 75th percentile of the scores of the candidates that reach it.
        Wavelet_Pyramid pyramid(&out.set);
        Pyramid_Search_Region region(0, 4);
        pyramid.build(bench_image(0, 0).image, region);
        Float_Matrix const level = pyramid.image_pyramid().get_level(0);
        // Takes the sorted score at the truncated index n * fraction: 8 scores at 0.75 give index
        // 6, the seventh smallest. The fraction must be below 1, or the index would run past the
        // end; no scores give 0.
        auto percentile = [](Candidate_Set const& set, double fraction) {
            std::vector<float> scores;
            for (Candidate const& c : set.candidates)
                scores.push_back(c.score);
            std::sort(scores.begin(), scores.end());
            return scores.empty() ? 0.0f : scores[std::size_t(double(scores.size()) * fraction)];
        };
        for (auto& model : out.models) {
            Stage_Model& first = model->stages[1];
            first_stage_view_t view = make_first_stage_view(first);
            // With the lowest float as threshold the scan rejects practically nothing, so the
            // percentile is taken over the scores of all positions.
            view.ll_threshold = std::numeric_limits<float>::lowest();
            Candidate_Set candidates =
                evaluate_first_stage(view, pyramid.get_transform(0, first.normalized), unbounded_region);
            first.ll_threshold = percentile(candidates, 0.985);
            // Passing the next float above the threshold drops candidates that score exactly the
            // threshold.
            candidates = threshold_candidates(candidates, std::nextafter(first.ll_threshold, 1e30f));
            // Scaling comes after thresholding, so ll_threshold applies to unscaled scores, and
            // the next stage adds its features to the scaled sum.
            scale_scores(candidates, first.ll_scale);
            // The stages must run in order, as each threshold depends on the survivors of the one
            // before: 1000 candidates entering stage 2 leave about 250 for stage 3.
            for (int s = 2; s <= model->stages.end(); ++s) {
                Stage_Model& stage = model->stages[s];
                // Positions are brought to this stage's sampling first, because the corrections
                // and the feature scores below are both computed from them.
                upsample_resolution(candidates, stage.sampling);
                corrections_t const corrections = lighting_correction::compute_candidate_correction_values(
                    level, candidates.candidates, stage);
                for (Detection_Feature const& feature : stage.features)
                    add_feature_scores(candidates, make_feature_view(feature),
                                       pyramid.get_transform(0, stage.normalized), corrections);
                stage.ll_threshold = percentile(candidates, 0.75);
                candidates = threshold_candidates(candidates, stage.ll_threshold);
                scale_scores(candidates, stage.ll_scale);
            }
        }
        // The thresholds come from the first photograph alone, so this report shows what share
        // they let through on each of the three, summed over all models: 300 of 20000 positions
        // print as 1.50 %.
        for (int image = 0; image < 3; ++image) {
            Pyramid_Search_Region r(0, 4);
            pyramid.build(bench_image(image, 0).image, r);
            long scanned = 0, passed = 0;
            for (auto const& model : out.models) {
                auto const [s, p] = first_stage_counts(*model, pyramid, model->stages[1].ll_threshold);
                scanned += s;
                passed += p;
            }
            std::fprintf(stderr, "stage 1 passes %.2f %% of %ld positions of %s 640x480 (levels %d..%d)\n",
                         100.0 * double(passed) / double(scanned), scanned, image_names[image],
                         pyramid.first_level(), pyramid.last_level());
        }
        return out;
    }();
    return m;
}

// The pruning levels build on each other: 0 turns both methods off, 1 turns on use_c2f, and 2 adds
// use_tdsc.
detection_parameters_t parameters_for(int pruning, int threads) {
    detection_parameters_t p;
    p.num_threads = threads;
    p.use_c2f = pruning >= 1;
    p.use_tdsc = pruning >= 2;
    return p;
}

// 12 frames per thread at 4 threads: the round's end, where threads run out of frames, stays short beside it.
int const frames_per_round = 48;

// A fresh image over the bytes of a bench image: an image keeps the channels it built, so reusing one
// would skip the conversion that every new frame pays.
boost::shared_ptr<Image> fresh_frame(int index) {
    // The remainder lets callers pass a running frame number: frame 4 is astronaut at 640x480.
    grey_image const& g = bench_image(index % 3, 0);
    Byte_Matrix m(g.width, g.height);
    for (int y = 0; y < g.height; ++y)
        std::copy_n(g.bytes.data() + std::size_t(y) * g.width, g.width, m.row(y));
    Image::byte_channel_list planes;
    planes.append(m);
    return Image::from_byte_channels(planes, GRAY);
}

// The detectors' own model set replaced by the calibrated bench set.
Combined_Face_Detector::settings_t detector_settings(int threads) {
    models(); // generates the model folder the detectors' constructors read
    Combined_Face_Detector::settings_t s;
    s.models_directory = models_folder;
    s.detection_model_category = Detection_Model_Manager::GROUP_FACE;
    s.num_detection_threads = threads;
    s.image_queue_size = 16;
    // Pruning is off and each detection uses one thread, so the threads argument acts only through
    // num_detection_threads.
    s.detection_parameters = parameters_for(0, 1);
    return s;
}

// Call this after constructing the detector and before giving it frames, since it replaces the
// Detector objects in place.
void use_bench_models(Combined_Face_Detector& detector) {
    for (boost::shared_ptr<Detector>& d : detector.detectors)
        d.reset(new Detector(models().set));
}

} // namespace
