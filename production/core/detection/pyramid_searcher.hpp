#pragma once

// Runs every enabled model of a detector's set over the levels of a wavelet pyramid, from the last
// (coarsest) level down to the first, and returns per model the detections that pass its whole cascade,
// each model's hits optionally merged by the Arbitrator.
//
// search covers the whole image, with two optional savings: the early stop (use_tdsc) ends the descent a
// few levels below the highest level with a confident hit, and the coarse-to-fine pass (use_c2f) runs only
// the roll-zero models over the levels first and the other models afterwards in small squares around the
// merged hits. search_multiple_regions restricts each model to its own region and level range.
//
// The work of a level is split by model over OpenMP threads (the caller sets the thread count): the first
// pass of search in even static blocks of consecutive models, the refinement pass and the region search one
// model at a time. Each iteration writes only its own model's slots, so the result does not depend on the
// thread count. The level's transforms are built on the calling thread before its loop starts; the loops
// only read the pyramid, the models and the parameters. A failure inside a loop is raised once the loop
// has ended.

#include "core/detection/candidate_set.hpp"
#include "core/detection/detected_object.hpp"
#include "core/detection/detection_parameters.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/detection/wavelet_pyramid.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/rect.hpp"

class Pyramid_Searcher {
  public:
    // Slot (model m, level L): the detections of enabled model m at level L.
    using level_table_t = Array<Ranged_Array<Array_List<Detected_Object>>>;
    // Per level, squares of window centres in that level's pixels.
    using region_table_t = Ranged_Array<Array_List<Rect_Generic<int>>>;

    // The set must outlive the searcher.
    explicit Pyramid_Searcher(Detection_Model_Set* models);
    virtual ~Pyramid_Searcher();

    // One list per enabled model, in model order. The pyramid must be built for the image.
    Array<Array_List<Detected_Object>> search(Wavelet_Pyramid& pyramid,
                                              detection_parameters_t const& parameters);
    // regions holds one region per enabled model, in model order; model i searches only inside region i's
    // rectangle (window centres) and level range.
    Array<Array_List<Detected_Object>>
    search_multiple_regions(Wavelet_Pyramid& pyramid, detection_parameters_t const& parameters,
                            Array_List<Pyramid_Search_Region> const& regions);

    // One model at one level, restricted to a rectangle of window centres in level pixels.
    static Array_List<Detected_Object> search_model_level(Detection_Model const& model,
                                                          Wavelet_Pyramid& pyramid,
                                                          detection_parameters_t const& parameters, int level,
                                                          Rect_Generic<int> const& region);
    // The stage loop of one model at one level, ending with the cut at pre_pose_threshold.
    static Candidate_Set evaluate_cascade(Detection_Model const& model, Float_Matrix const& image,
                                          Wavelet_Transform const& plain, Wavelet_Transform const& normalized,
                                          detection_parameters_t const& parameters,
                                          Rect_Generic<int> const& region);
    // The largest confidence over every model's slot at level; -9999.9 when there is none.
    static float best_confidence_at_level(level_table_t const& table, int level);
    static region_table_t build_refinement_regions(Array<Detection_Model const*> const& models,
                                                   level_table_t const& table, int c2f_levels, int c2f_radius,
                                                   int levels_per_octave);
    // Per model a new list of its detections, level after level from the first.
    static Array<Array_List<Detected_Object>> collect_by_model(level_table_t const& table);

  private:
    Detection_Model_Set* models_;
};

// Replaces rectangles that share a pixel by their bounding box until none do, then drops the empty ones;
// rectangles that only touch stay apart. Order is kept.
void merge_overlapping_rects(Array_List<Rect_Generic<int>>& rects);
