#pragma once

// The stage kernels' plain records filled from a loaded detection model. Arrays, tables and matrices are
// shared handles; only the extractions and tree nodes are copied into the kernels' own layouts. A searcher
// builds the views of a model once and keeps them as long as the model.

#include "core/detection/candidate_set.hpp"
#include "core/detection/models/detection_model.hpp"
#include "core/detection/stage_evaluation.hpp"

feature_view_t make_feature_view(Detection_Feature const& feature);
// Stage 1's first feature, feature count, sampling, threshold and window.
first_stage_view_t make_first_stage_view(Stage_Model const& stage);
candidate_model_t make_candidate_model(Detection_Model const& model);

// One detection per candidate of the model's search at a level (see candidate_set.hpp).
Array_List<Detected_Object> candidates_to_detections(Candidate_Set const& set, Detection_Model const& model,
                                                     int level, int levels_per_octave);
