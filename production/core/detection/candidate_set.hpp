#pragma once

// Search candidates: window positions of one detection model at one pyramid level that have survived the
// cascade stages so far, with their running scores. The first stage creates a level's candidates on a
// 4-pixel grid; later stages may refine the grid, and the survivors become detections in image pixels.
//
// A candidate at resolution r stands for the level pixel (x 2^r, y 2^r). A set's candidates share their
// storage with every copy of the set (the buffer of an Array_List); scale_scores changes the scores in that
// shared storage, while the operations that change membership build a new list and rebind the set to it.

#include <iosfwd>
#include <string>

#include "core/detection/candidate.hpp"
#include "core/detection/detected_object.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"

class Detection_Model;

struct Candidate_Set {
    Candidate_Set() = default;
    Candidate_Set(Array_List<Candidate> const& list, int resolution)
        : candidates(list.to_array()), resolution(resolution) {}

    Array<Candidate> candidates;
    int resolution = 0;
};

// Brings the set in place to the resolution a stage's sampling needs: 2, 1, 0 for sampling 1 "critical",
// 2 "l2_overcomplete", 3 "full_overcomplete". Refining one step replaces every candidate (x, y) by the nine
// (2x + dx, 2y + dy), dy outer and dx inner from -1 to 1, with its score; a position made twice stays at
// its first place with the larger score. Raises ERR_UNIMPLEMENTED in "upsample_resolution" for another
// sampling and for a coarsening (set unchanged), and when the set lies two or more steps above the target
// (its resolution is then already lowered by one and its candidates kept).
void upsample_resolution(Candidate_Set& set, int sampling);

// Multiplies every score by factor, in place.
void scale_scores(Candidate_Set& set, float factor);

// A new set of the candidates whose score is at least threshold (NaN scores are dropped), in order, with
// the set's resolution.
Candidate_Set threshold_candidates(Candidate_Set const& set, float threshold);

// What turning candidates into detections reads of the model that produced them.
struct candidate_model_t {
    int window_width = 0;
    int window_height = 0;
    float center_offset_x = 0.0f;
    float center_offset_y = 0.0f;
    // confidence = (log-likelihood - confidence_offset) x confidence_scale
    float confidence_offset = 0.0f;
    float confidence_scale = 1.0f;
    std::string object_name;
    Detection_Model const* model = nullptr;
};

// One detection per candidate, in order: the window centre in image pixels at scale 2^(level / lpo), the
// model's window, scores and name; yaw, pitch and roll 0.
Array_List<Detected_Object> candidates_to_detections(Candidate_Set const& set, candidate_model_t const& model,
                                                     int level, int levels_per_octave);

// "(x, y @ reso= r : score)"
std::ostream& operator<<(std::ostream& os, Candidate const& candidate);
// "[resolution = r] [(..), (..)]"
std::ostream& operator<<(std::ostream& os, Candidate_Set const& set);
