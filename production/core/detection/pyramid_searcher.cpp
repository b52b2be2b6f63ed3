/*
 * Searches the levels of a wavelet pyramid with a set of detection models and returns one
 * detection list per model. Both public searches fetch the models and their prepared kernel
 * records, fill a table of slots indexed by model and level from the last level down, and then
 * flatten it with collect_by_model. A slot is filled by search_level, which runs the model's
 * stages in run_cascade and turns the surviving candidates into detections. Transforms and records
 * have to be ready before a parallel loop starts, because the loop bodies share them and write
 * only their own model's slots.
 */
#include "core/detection/pyramid_searcher.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "core/detection/arbitrator.hpp"
#include "core/detection/model_views.hpp"
#include "core/detection/stage_evaluation.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"

namespace {

using Rect = Rect_Generic<int>;
using Detections = Array_List<Detected_Object>;

// The first failure of a parallel loop, raised on the calling thread once the loop has ended.
class loop_failure {
  public:
    // An exception must not leave an OpenMP loop body, so each iteration does its work through
    // here. Whatever the body throws is kept if it is the first and dropped otherwise, and the
    // remaining iterations still run.
    template <class F> void run(F&& body) noexcept {
        try {
            body();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
    }
    // Reads failure_ without the lock, so call it only after the parallel loop's closing barrier,
    // when no thread can still be in run.
    void rethrow() const {
        if (failure_) std::rethrow_exception(failure_);
    }

  private:
    std::mutex mutex_;
    std::exception_ptr failure_;
};

// Gives each model a slot for every level from first to last up front, so threads never resize the
// table and levels that are not searched simply stay empty.
Pyramid_Searcher::level_table_t make_level_table(int models, int first, int last) {
    Pyramid_Searcher::level_table_t table(models);
    for (int m = 0; m < models; ++m)
        table[m] = Ranged_Array<Detections>(first, last);
    return table;
}

} // namespace

// What the cascade reads of one model's stages, made once per model (Detection_Model::kernel_records).
struct model_kernel_records {
    first_stage_view_t first;
    std::vector<prepared_stage_t> later; // stage s at s - 2
};

namespace {

// Stages count from 1. Stage 1 gets its own view because it scores a whole grid of positions,
// while the later ones score a list of candidates feature by feature.
std::shared_ptr<model_kernel_records const> make_model_views(Detection_Model const& model) {
    auto v = std::make_shared<model_kernel_records>();
    v->first = make_first_stage_view(model.stages[1]);
    for (int s = 2; s <= model.stages.end(); ++s) {
        Stage_Model const& stage = model.stages[s];
        std::vector<feature_view_t> features;
        features.reserve(std::size_t(stage.features.size()));
        for (Detection_Feature const& feature : stage.features)
            features.push_back(make_feature_view(feature));
        // The threshold goes in with the features because the prepared stage derives its rejection
        // bounds from it.
        v->later.emplace_back(std::move(features), stage.ll_threshold);
    }
    return v;
}

// The model's records, made on the first call for it.
model_kernel_records const& model_views(Detection_Model const& model) {
    Detection_Model::kernel_records_slot& slot = *model.kernel_records;
    // Concurrent callers for the same model wait here until the records exist. If building throws,
    // the flag stays unset and the next call tries again.
    std::call_once(slot.made, [&] { slot.records = make_model_views(model); });
    return *slot.records;
}

// Called before the parallel loops so that no thread has to build records inside them. The
// pointers follow the order of models and are indexed by the same m.
std::vector<model_kernel_records const*> make_views(Array<Detection_Model const*> const& models) {
    std::vector<model_kernel_records const*> views;
    views.reserve(std::size_t(models.size()));
    for (Detection_Model const* model : models)
        views.push_back(&model_views(*model));
    return views;
}

// Each stage starts from the scaled scores of the one before, adds its features' terms, and passes
// on only the candidates above its threshold.
Candidate_Set run_cascade(Detection_Model const& model, model_kernel_records const& views,
                          Float_Matrix const& image, Wavelet_Transform const& plain,
                          Wavelet_Transform const& normalized, detection_parameters_t const& parameters,
                          Rect const& region) {
    Stage_Model const& first = model.stages[1];
    Candidate_Set candidates =
        evaluate_first_stage(views.first, first.normalized ? normalized : plain, region);
    // Stage 1 has already applied its own threshold to the unscaled scores; scaling comes
    // afterwards, as it does for the later stages.
    scale_scores(candidates, first.ll_scale);
    for (int s = 2; s <= model.stages.end(); ++s) {
        if (candidates.candidates.size() == 0) return candidates;
        Stage_Model const& stage = model.stages[s];
        // The resolution changes before the corrections are computed, since these belong to the
        // candidates' new state. From here to the stage threshold, corrections[n] must stay paired
        // with candidate n, which is why drop_candidates_at_most compacts both together.
        upsample_resolution(candidates, stage.sampling);
        corrections_t corrections =
            lighting_correction::compute_candidate_correction_values(image, candidates.candidates, stage);
        Wavelet_Transform const& transform = stage.normalized ? normalized : plain;
        prepared_stage_t const& features = views.later[std::size_t(s - 2)];
        // Candidates that can no longer reach the stage threshold skip the remaining features; the
        // threshold below would drop them anyway. `lowest` stays at or below every score (other than NaN),
        // as float addition is monotonic, so the candidates are looked at only when one may be dropped.
        float lowest = lowest_score(candidates);
        for (int k = 0; k < features.size(); ++k) {
            // With a stage threshold of 5 and two features whose largest table entries are 2 and
            // 3, the bounds are just under 0 before the first and just under 2 before the second:
            // a score of 1.5 there could reach only 4.5. A NaN bound compares false and drops
            // nothing.
            if (features.rejection_bound(k) >= lowest)
                lowest = drop_candidates_at_most(candidates, corrections, features.rejection_bound(k));
            features.add_scores(k, candidates, transform, corrections);
            // Adding the feature's smallest term gives a lower limit without rescanning the
            // candidates. The sum is NaN when the floor is NaN or infinities cancel; minus
            // infinity then makes the next usable bound trigger a real scan, which restores the
            // true minimum.
            float const next = lowest + features.score_floor(k);
            lowest = std::isnan(next) ? -std::numeric_limits<float>::infinity() : next;
        }
        // Still needed after the early drops, which run before each feature and so do not see the
        // last feature's term. The corrections no longer match the candidates after this and are
        // computed anew for the next stage.
        candidates = threshold_candidates(candidates, stage.ll_threshold);
        scale_scores(candidates, stage.ll_scale);
    }
    // Converts the confidence threshold into a score: with a threshold of 2, a confidence_scale of
    // 0.5 and a confidence_offset of 3, the cut is at 2 / 0.5 + 3 = 7.
    return threshold_candidates(candidates, parameters.pre_pose_threshold / model.confidence_scale +
                                                model.confidence_offset);
}

Detections search_level(Detection_Model const& model, model_kernel_records const& views,
                        Wavelet_Pyramid& pyramid, detection_parameters_t const& parameters, int level,
                        Rect const& region) {
    Float_Matrix const image = pyramid.image_pyramid().get_level(level);
    Wavelet_Transform const& plain = pyramid.get_transform(level, false);
    Wavelet_Transform const& normalized = pyramid.get_transform(level, true);
    Candidate_Set const candidates = run_cascade(model, views, image, plain, normalized, parameters, region);
    return candidates_to_detections(candidates, model, level, pyramid.levels_per_octave());
}

// result[j] is arbitrated with the window size and offset of models[j], so both arrays must be in
// the same model order.
void arbitrate_each(Array<Detections>& result, Array<Detection_Model const*> const& models) {
    Arbitrator const arbitrator(1.0f, 3.5f, 0.5f, 1.5f);
    for (int j = 0; j < result.size(); ++j)
        result[j] = arbitrator.arbitrate(result[j], models[j]->window_width, models[j]->window_height,
                                         models[j]->confidence_offset);
}

} // namespace

Pyramid_Searcher::Pyramid_Searcher(Detection_Model_Set* models) : models_(models) {}

Pyramid_Searcher::~Pyramid_Searcher() = default;

// Looks up the records itself, so it works outside a search; the first call for a model also
// builds them.
Candidate_Set Pyramid_Searcher::evaluate_cascade(Detection_Model const& model, Float_Matrix const& image,
                                                 Wavelet_Transform const& plain,
                                                 Wavelet_Transform const& normalized,
                                                 detection_parameters_t const& parameters,
                                                 Rect const& region) {
    return run_cascade(model, model_views(model), image, plain, normalized, parameters, region);
}

Detections Pyramid_Searcher::search_model_level(Detection_Model const& model, Wavelet_Pyramid& pyramid,
                                                detection_parameters_t const& parameters, int level,
                                                Rect const& region) {
    return search_level(model, model_views(model), pyramid, parameters, level, region);
}

// NaN confidences are ignored, because std::max keeps its first argument when the comparison
// fails.
float Pyramid_Searcher::best_confidence_at_level(level_table_t const& table, int level) {
    float best = -9999.9f;
    for (int m = 0; m < table.size(); ++m)
        for (Detected_Object const& d : table[m][level])
            best = std::max(best, d.confidence);
    return best;
}

// Walks the levels upwards although the searches fill them downwards, so the order of a list does
// not depend on the order of the search.
Array<Detections> Pyramid_Searcher::collect_by_model(level_table_t const& table) {
    Array<Detections> result(table.size());
    for (int m = 0; m < table.size(); ++m) {
        Detections list;
        Ranged_Array<Detections> const& slots = table[m];
        for (int level = slots.start(); level <= slots.end(); ++level)
            for (Detected_Object const& d : slots[level])
                list.append(d);
        result[m] = list;
    }
    return result;
}

void merge_overlapping_rects(Array_List<Rect>& rects) {
    int const n = rects.count();
    bool merged = n >= 2;
    // A union can reach a rectangle that was already compared, so passes repeat until one changes
    // nothing. In one row, spans 0-4, 8-12 and 4-8 first give 0-8 and 8-12, and only the second
    // pass joins them into 0-12.
    while (merged) {
        merged = false;
        for (int i = 0; i < n; ++i) {
            for (int j = i + 1; j < n; ++j) {
                Rect& a = rects[i];
                Rect& b = rects[j];
                if (a.width <= 0 || a.height <= 0) continue;
                bool const overlap = std::max(a.x, b.x) <= std::min(a.last_x(), b.last_x()) &&
                                     std::max(a.y, b.y) <= std::min(a.last_y(), b.last_y());
                if (!overlap) continue;
                // The union takes the earlier place, which keeps the order, and the later place is
                // emptied rather than removed so that the indices stay valid during the pass.
                a = Rect::bounding_union(a, b);
                b = Rect{};
                merged = true;
            }
        }
    }
    Array_List<Rect> kept(n);
    for (Rect const& r : rects)
        if (r.width > 0 && r.height > 0) kept.append(r);
    rects = kept;
}

// Merges hits within each model first, then pools all models' hits, so a region can come from any
// model that has filled its slots. Each merged hit marks a square on its own level and on up to
// c2f_levels levels to either side.
Pyramid_Searcher::region_table_t
Pyramid_Searcher::build_refinement_regions(Array<Detection_Model const*> const& models,
                                           level_table_t const& table, int c2f_levels, int c2f_radius,
                                           int levels_per_octave) {
    Array<Detections> lists = collect_by_model(table);
    Arbitrator const arbitrator(1.0f, 3.5f, 0.5f, 1.5f);
    Detections all;
    for (int j = 0; j < lists.size(); ++j) {
        Detections const merged = arbitrator.merge_detections(
            lists[j], models[j]->window_width, models[j]->window_height, models[j]->confidence_offset);
        for (Detected_Object const& d : merged)
            all.append(d);
    }
    region_table_t regions;
    if (table.size() > 0) regions = region_table_t(table[0].start(), table[0].end());
    int const side = 2 * c2f_radius + 1;
    for (Detected_Object const& d : all) {
        double const quotient = double(levels_per_octave) * std::log(double(d.scale_factor)) / std::log(2.0);
        // Rounding to float first lifts a quotient such as 2.9999999999 to 3, where truncating the
        // double would give level 2.
        int const level = static_cast<int>(static_cast<float>(quotient));
        for (int k = -c2f_levels; k <= c2f_levels; ++k) {
            int const L = level + k;
            if (L < regions.start() || L > regions.end()) continue;
            // Scales a hit's position to level L. With 8 levels per octave, level 8 gives 0.5, so
            // x = 100 becomes 50, and a radius of 2 yields a square covering 48 to 52.
            float const f = std::pow(2.0f, -float(L) / float(levels_per_octave));
            regions[L].append(Rect{static_cast<int>(d.x * f) - c2f_radius,
                                   static_cast<int>(d.y * f) - c2f_radius, side, side});
        }
    }
    // Without merging, window centres shared by several squares would be searched, and their
    // detections appended, once per square.
    for (int L = regions.start(); L <= regions.end(); ++L)
        merge_overlapping_rects(regions[L]);
    return regions;
}

Array<Detections> Pyramid_Searcher::search(Wavelet_Pyramid& pyramid,
                                           detection_parameters_t const& parameters) {
    Array<Detection_Model const*> const models = models_->get_models();
    int const count = models.size();
    if (count == 0) return Array<Detections>(0);
    int const first = pyramid.first_level(), last = pyramid.last_level();
    level_table_t table = make_level_table(count, first, last);
    std::vector<model_kernel_records const*> const views = make_views(models);

    int start = first;
    // Highest level with a confident hit so far. As L only falls, the first such level above
    // `first` fixes it.
    int hit = first;
    for (int L = last; L >= first; --L) {
        // Called for its effect: the transform is built here, on one thread, before the loop's
        // threads read it.
        pyramid.get_transform(L, true);
        loop_failure failure;
#pragma omp parallel for schedule(static)
        for (int m = 0; m < count; ++m) {
            // In coarse-to-fine mode these models wait for the second pass; their slots are still
            // empty when the early stop and the regions are worked out.
            if (parameters.use_c2f && !models[m]->is_zero_roll_detector) continue;
            failure.run([&] {
                table[m][L] = search_level(*models[m], *views[std::size_t(m)], pyramid, parameters, L,
                                           unbounded_region);
            });
        }
        // Comes before the table is read, so a failed level never feeds the early stop.
        failure.rethrow();
        if (parameters.use_tdsc) {
            float const best = best_confidence_at_level(table, L);
            if (best > parameters.tdsc_threshold && L > hit) hit = L;
            // With a hit at level 12 and tdsc_levels of 3, levels 11 to 9 are still searched and
            // the descent ends at 9. If the difference lies below `first`, the loop runs to its
            // end and start stays at `first`.
            if (L == hit - parameters.tdsc_levels) {
                start = L;
                break;
            }
        }
    }

    if (parameters.use_c2f) {
        region_table_t const regions = build_refinement_regions(
            models, table, parameters.c2f_levels, parameters.c2f_radius, pyramid.levels_per_octave());
        loop_failure failure;
#pragma omp parallel for schedule(dynamic, 1)
        for (int m = 0; m < count; ++m) {
            if (models[m]->is_zero_roll_detector) continue;
            failure.run([&] {
                // Regions may exist below start, but the first pass built no transforms there, so
                // the refinement must not go lower.
                for (int L = start; L <= regions.end(); ++L) {
                    if (L < regions.start()) continue;
                    for (Rect const& r : regions[L])
                        for (Detected_Object const& d :
                             search_level(*models[m], *views[std::size_t(m)], pyramid, parameters, L, r))
                            table[m][L].append(d);
                }
            });
        }
        failure.rethrow();
    }

    Array<Detections> result = collect_by_model(table);
    if (parameters.use_arbitation) arbitrate_each(result, models);
    return result;
}

// Every model runs in a single pass; the early-stop and coarse-to-fine settings are not consulted
// here. regions is indexed by model, so it needs at least as many entries as there are enabled
// models.
Array<Detections>
Pyramid_Searcher::search_multiple_regions(Wavelet_Pyramid& pyramid, detection_parameters_t const& parameters,
                                          Array_List<Pyramid_Search_Region> const& regions) {
    Array<Detection_Model const*> const models = models_->get_models();
    int const count = models.size();
    if (count == 0) return Array<Detections>(0);
    int const first = pyramid.first_level(), last = pyramid.last_level();
    level_table_t table = make_level_table(count, first, last);
    std::vector<model_kernel_records const*> const views = make_views(models);
    for (int L = last; L >= first; --L) {
        pyramid.get_transform(L, true);
        loop_failure failure;
#pragma omp parallel for schedule(dynamic, 1)
        for (int m = 0; m < count; ++m) {
            Pyramid_Search_Region const& region = regions[m];
            // Levels outside the model's range keep their empty slots, so the model still gets a
            // list in the result, possibly an empty one.
            if (L < region.start_level() || L > region.end_level()) continue;
            failure.run([&] {
                // The rectangle is converted for each level, because search_level expects it in
                // that level's pixels.
                Rect const r = region.level_region().to_level(L, true).region;
                table[m][L] = search_level(*models[m], *views[std::size_t(m)], pyramid, parameters, L, r);
            });
        }
        failure.rethrow();
    }
    Array<Detections> result = collect_by_model(table);
    if (parameters.use_arbitation) arbitrate_each(result, models);
    return result;
}
