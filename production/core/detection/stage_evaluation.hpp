#pragma once

// The kernels of a cascade stage over one level of the wavelet pyramid. A detection model is a cascade of
// stages, each a list of features; a feature turns a few wavelet coefficients around a position into one
// log-likelihood value through its quantizer and table.
//
// - evaluate_first_stage scores stage 1 densely at every position of a level and keeps the positions
//   whose summed score is strictly above the stage threshold, as the level's first candidate set
//   (resolution 2, row order).
// - The feature kernels add one feature's value to the score of every candidate of a set, in order; they
//   never drop or reorder candidates. The searcher brings the set to the stage's resolution first and
//   passes one pair of lighting-correction factors per candidate.
//
// The kernels read the stage and feature fields through the plain records below, which the model's
// stage and feature records fill with shared handles (no element is copied). Every kernel copies what it
// reads into local storage before its candidate loop and allocates nothing inside it.
//
// Preconditions that model loading checks, and that the kernels rely on: every code a quantizer can
// produce lies in the index range of every table cell it indexes; tree ranks lie below the coefficient
// count and child indexes inside the node list; a tree's means and scales hold N values and its projection
// N x N from row and column 0; projected quantizers hold three rows of N weights and the threshold lists
// the lengths their shape reads.
//
// Coefficient reads never leave a band: each feature is checked once against the ranges of its bands over
// the bounding box of the positions it will read; when everything lies inside (the usual case) the plain
// loop runs, otherwise every read position is clamped to its band's range, so the nearest coefficient is
// read. An empty band reads as 0.
//
// Bands are numbered 0 to 3 as model files store them: 0 hh, 1 hl, 2 lh, 3 ll of a Wavelet_Level; levels
// from 1.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/detection/candidate_set.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelet_transform.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/rect.hpp"

// One coefficient of a feature, as the model's feature stores it.
struct wavelet_extraction_t {
    float weight = 0.0f;
    // Which of a candidate's two correction factors applies; the first coefficient's holds for the feature.
    int lighting_index = 0;
    // Where to read, relative to the position, in the band's own grid.
    Point_Generic<int> offset;
    // First stage only: 2 for a level-1 coefficient under critical sampling, else 1.
    int position_scale = 1;
    int level = 1;
    int band = 0;
};

// One node of an integer-tree quantizer's code tree (12 bytes, as stored in model files).
struct it2_node_t {
    std::uint8_t code = 0; // compared with a rank code when the node is a child of a code node
    std::uint8_t type = 0; // 0 leaf, 1 code node, anything else a threshold node
    std::uint8_t rank = 0; // the rank position the node tests
    std::uint8_t child_count = 0;
    std::uint16_t value = 0;        // the result when the walk ends here
    std::uint16_t child_offset = 0; // index distance to the first child
    float threshold = 0.0f;
};
static_assert(sizeof(it2_node_t) == 12);

enum quantizer_kind_t : int {
    SCALAR_QUANTIZER = 0,
    PROJECTED_SCALAR_QUANTIZER = 1,
    INTEGER_TREE_2_QUANTIZER = 6,
};

// What the kernels read of one feature and its quantizer.
struct feature_view_t {
    Array<wavelet_extraction_t> extractions;
    // Other values (no quantizer, a kind without kernels) make a feature that adds nothing.
    quantizer_kind_t quantizer_type = SCALAR_QUANTIZER;
    // Scalar and projected quantizers: ascending threshold lists; projected ones also three projection
    // rows of one weight per coefficient.
    Array<Array<float>> thresholds;
    Array<Array<float>> projections;
    // Integer-tree quantizers.
    Array<it2_node_t> nodes;
    bool normalize = false;
    Array<float> means;
    Array<float> scales;
    Float_Matrix projection; // row o, column j: weight of coefficient j in projected value o
    // The table positions: first column, first row, columns, rows. Later-stage features use the cell at
    // the first column and row.
    Rect_Generic<int> position_range;
    Matrix<Ranged_Array<float>> log_likelihood;
};

// What evaluate_first_stage reads of stage 1.
struct first_stage_view_t {
    feature_view_t feature; // the stage's first feature
    int feature_count = 0;  // 0 means the stage has no feature
    int sampling = CRITICAL_SAMPLING;
    float ll_threshold = 0.0f;
    // The stage window in level pixels, relative to the pixel of a resolution-2 position.
    Rect_Generic<int> region;
};

// Stage 1 at every resolution-2 position whose window lies inside the level's coarsest grid (band ll of
// level 2) and, unless the region is the unbounded search region, whose window centre lies within 3 pixels
// of the region. Raises ERR_UNIMPLEMENTED in "evaluate_first_stage" for a stage without features, a first
// feature that is not a scalar one of 1 or 3 coefficients with its threshold lists, or a sampling other
// than critical sampling.
Candidate_Set evaluate_first_stage(first_stage_view_t const& stage, Wavelet_Transform const& transform,
                                   Rect_Generic<int> const& region);

// The resolution-2 positions at which the window lies inside the extent, clipped to window centres near
// the region unless it is the unbounded one. Empty ({0, 0, -1, -1} or a width or height of 0 or less) when
// nothing is to be scanned.
Rect_Generic<int> first_stage_scan_rect(Rect_Generic<int> const& extent, Rect_Generic<int> const& window,
                                        Rect_Generic<int> const& region);
// One code per cell of the code grid from raw coefficients: 1 + the bin against the first threshold list
// (1 to 13), or for three coefficients 1 + q0 + 5 q1 + 25 q2 (1 to 125).
void compute_scalar_codes(feature_view_t const& feature, Wavelet_Transform const& transform,
                          Byte_Matrix const& codes);
void compute_scalar_codes_3(feature_view_t const& feature, Wavelet_Transform const& transform,
                            Byte_Matrix const& codes);
// score(x, y) = sum over rows j, then columns k of the table grid of table(j, k)[code(x + k, y + j)], a
// running float total in that order, over the score grid's cells; neighbouring cells are summed side by
// side, each in that order.
void sum_window_scores(Byte_Matrix const& codes, Matrix<Ranged_Array<float>> const& tables,
                       Float_Matrix const& scores);
// The cells whose score is strictly above the threshold, in row order, as candidates of resolution 2.
Array_List<Candidate> collect_candidates(Float_Matrix const& scores, float threshold);

using corrections_t = Array<lighting_correction::correction_t>;

// Adds the feature's value to every candidate's score through the kernel of its quantizer kind and
// coefficient count; a kind or count without a kernel adds nothing.
void add_feature_scores(Candidate_Set& set, feature_view_t const& feature, Wavelet_Transform const& transform,
                        corrections_t const& corrections);

void add_scalar_feature_scores(Candidate_Set& set, feature_view_t const& feature,
                               Wavelet_Transform const& transform, corrections_t const& corrections);
// A first weight of exactly 1.0 takes the raw path: plain coefficients at x 2^(r - get_resolution) + offset,
// no weights, no correction (the transform's sampling is checked even for an empty set). Any other weight
// goes to the weighted path.
void add_projected_feature_scores_3(Candidate_Set& set, feature_view_t const& feature,
                                    Wavelet_Transform const& transform, corrections_t const& corrections);
void add_projected_feature_scores_3_weighted(Candidate_Set& set, feature_view_t const& feature,
                                             Wavelet_Transform const& transform,
                                             corrections_t const& corrections);
void add_projected_feature_scores_6(Candidate_Set& set, feature_view_t const& feature,
                                    Wavelet_Transform const& transform, corrections_t const& corrections);
void add_projected_feature_scores_7(Candidate_Set& set, feature_view_t const& feature,
                                    Wavelet_Transform const& transform, corrections_t const& corrections);
void add_projected_feature_scores_12(Candidate_Set& set, feature_view_t const& feature,
                                     Wavelet_Transform const& transform, corrections_t const& corrections);
void add_projected_feature_scores_14(Candidate_Set& set, feature_view_t const& feature,
                                     Wavelet_Transform const& transform, corrections_t const& corrections);
void add_tree_feature_scores_8(Candidate_Set& set, feature_view_t const& feature,
                               Wavelet_Transform const& transform, corrections_t const& corrections);
void add_tree_feature_scores_10(Candidate_Set& set, feature_view_t const& feature,
                                Wavelet_Transform const& transform, corrections_t const& corrections);
void add_tree_feature_scores_16(Candidate_Set& set, feature_view_t const& feature,
                                Wavelet_Transform const& transform, corrections_t const& corrections);
void add_tree_feature_scores_20(Candidate_Set& set, feature_view_t const& feature,
                                Wavelet_Transform const& transform, corrections_t const& corrections);

// The scoring routine a prepared stage runs for a feature: one per quantizer kind and coefficient count
// (and, for three projected coefficients, whether the first weight is 1), NO_KERNEL for a shape without
// one.
namespace stage_kernel {
enum kernel_id : int {
    NO_KERNEL,
    SCALAR_KERNEL,
    PROJECTED_3_RAW_KERNEL,
    PROJECTED_3_WEIGHTED_KERNEL,
    PROJECTED_6_KERNEL,
    PROJECTED_7_KERNEL,
    PROJECTED_12_KERNEL,
    PROJECTED_14_KERNEL,
    TREE_8_KERNEL,
    TREE_10_KERNEL,
    TREE_16_KERNEL,
    TREE_20_KERNEL,
};
} // namespace stage_kernel

// A later stage made ready for the kernels once, for every search that reads it: each feature's
// coefficients, quantizer parameters and table address in one contiguous block (tree nodes copied in; the
// tables stay in the model's storage, which the prepared stage keeps alive through the views), with the
// largest value each feature can add and the rejection bounds that follow from them. Immutable once made;
// it moves but does not copy, as the block points into itself.
class prepared_stage_t {
  public:
    prepared_stage_t() = default;
    // threshold: the stage keeps the candidates whose final score is at least this.
    prepared_stage_t(std::vector<feature_view_t> features, float threshold);
    prepared_stage_t(prepared_stage_t&&) = default;
    prepared_stage_t& operator=(prepared_stage_t&&) = default;
    prepared_stage_t(prepared_stage_t const&) = delete;
    prepared_stage_t& operator=(prepared_stage_t const&) = delete;

    int size() const { return int(entries_.size()); }
    // The largest value feature k adds to a score: the largest element of the table cell it indexes (0 for
    // a shape without a kernel, which adds nothing); NaN when that cell holds NaN or +inf.
    float score_ceiling(int k) const { return ceilings_[std::size_t(k)]; }
    // The smallest value feature k adds: the smallest element of the cell (0 without a kernel); NaN when
    // the cell holds NaN.
    float score_floor(int k) const { return floors_[std::size_t(k)]; }
    // The largest score before feature k from which the final score stays below the threshold even when
    // feature k and every later one add their ceilings. Float addition is monotonic in each operand, so a
    // candidate whose score is at most this bound fails the stage whatever the features add. NaN when
    // nothing can be ruled out: for every k up to the last NaN ceiling, and for all k when the threshold
    // is NaN or -inf.
    float rejection_bound(int k) const { return bounds_[std::size_t(k)]; }
    // Adds feature k's value to every candidate's score, exactly as add_feature_scores with its view.
    void add_scores(int k, Candidate_Set& set, Wavelet_Transform const& transform,
                    corrections_t const& corrections) const;

  private:
    struct alignas(64) line_t {
        unsigned char bytes[64];
    };
    struct entry_t {
        stage_kernel::kernel_id kernel = stage_kernel::NO_KERNEL;
        std::size_t line = 0; // where the feature's record starts in the block
    };
    std::vector<feature_view_t> features_;
    std::vector<entry_t> entries_;
    std::vector<line_t> block_;
    std::vector<float> ceilings_, floors_, bounds_;
};

// Removes, keeping their order, the candidates whose score is at most bound, with their
// lighting-correction factors (one per candidate, in the same order). A NaN bound or score removes
// nothing. Storage that only this set and these factors hold is compacted in place. Returns the lowest
// score left other than NaN, +inf when there is none.
float drop_candidates_at_most(Candidate_Set& set, corrections_t& corrections, float bound);
// The lowest score of the set other than NaN, +inf when there is none.
float lowest_score(Candidate_Set const& set);

// The projected and tree kernels score several candidates at once, in blocks as wide as the processor
// allows; every block width gives the same results bit for bit. Tests narrow the blocks to the x86-64
// baseline width with false to cover that path too. Not for use while a search runs.
void allow_wide_candidate_blocks(bool allowed);

// (magnitude, index) pairs ordered by magnitude, largest first, by fixed compare-exchange networks that
// swap only on a strictly larger later magnitude; magnitudes compare as the unsigned integers of their
// bit patterns.
using magnitude_pair_t = std::pair<float, int>;
void sort_by_magnitude_8(magnitude_pair_t* pairs);
void sort_by_magnitude_10(magnitude_pair_t* pairs);
void sort_by_magnitude_16(magnitude_pair_t* pairs);
void sort_by_magnitude_20(magnitude_pair_t* pairs);
