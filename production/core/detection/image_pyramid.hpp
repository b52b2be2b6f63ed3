#pragma once

// The grey-level levels of one search. Level 0 is the low-pass filtered image; level k is the image reduced
// by 2^(k / lpo) (negative levels are enlarged), lpo being the region's levels per octave. A level is
// computed when it is first asked for, from its source level (get_source_level), over the search region
// enlarged by margins that the largest model window needs; elements beyond the image data repeat the
// nearest computed element.
//
// Per search: prepare, then get_level in any order. Level matrices stay allocated from one search to the
// next and are reused while the level range and the sizes fit; prepare marks every level as not computed,
// so a level of an earlier image is never handed out. One pyramid serves one thread; the filter and scaler
// it calls run their own parallel passes.

#include <limits>

#include <boost/shared_ptr.hpp>

#include "core/detection/detection_parameters.hpp"
#include "core/detection/models/detection_model_set.hpp"
#include "core/image_transformation/filter/filter_5.hpp"
#include "core/image_transformation/image_scaler.hpp"
#include "core/types/image.hpp"
#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/rect.hpp"

class Image_Pyramid {
  public:
    // Counts for tests and diagnostics: levels computed and level buffers allocated since construction.
    struct statistics_t {
        long level_computations = 0;
        long level_allocations = 0;
    };

    // The low-pass filter takes its taps from the set's initial low-pass row, the scaler its halving row
    // from the set's down low-pass row and its smoothing row from row 1. The set must outlive the pyramid.
    explicit Image_Pyramid(Detection_Model_Set const* models);
    virtual ~Image_Pyramid();
    Image_Pyramid(Image_Pyramid const&) = delete;
    Image_Pyramid& operator=(Image_Pyramid const&) = delete;

    // Starts a search of image. An unset search region is first fitted to the image with the smallest
    // model window and no adaptive limits. Only the parameters' search region is read.
    void prepare(boost::shared_ptr<Image> const& image, detection_parameters_t const& parameters);
    // A view of level k over its valid rectangle, sharing the level's storage; computes the level (and
    // those it comes from) first when needed. k must lie in the prepared range.
    Float_Matrix get_level(int k);
    // The whole matrix of level k, computed first when needed.
    Float_Matrix get_level_matrix(int k);
    // The level view without the window margins.
    Float_Matrix get_level_interior(int k);
    void compute_all_levels();
    void compute_level(int k);
    // The level that level k is computed from: k - n for multiples of n (n levels per octave) and above
    // the first octave of the searched range, the octave base n x (k / n) within it, level 0 for
    // -n <= k < n, and k + n (one octave smaller, doubled) for k < -n.
    int get_source_level(int k) const;
    // Fills the elements of level k outside its data rectangle.
    void fill_outside(int k);
    // Drops the reference to the searched image (the level storage stays).
    void release_image();

    // The rectangle enlarged (shrunk) by the window margins: W/2 + 13 left, H/2 + 13 above, W/2 + 16 right
    // and H/2 + 16 below, W and H the largest window width and height over the enabled models.
    Rect_Generic<int> add_margins(Rect_Generic<int> const& r) const;
    Rect_Generic<int> remove_margins(Rect_Generic<int> const& r) const;

    Pyramid_Search_Region const& search_region() const { return region_; }
    // The prepared level range: [min_level, max(max_level, 0)], [0, max_level] when min_level is 1 or more,
    // [0, 0] when max_level is below min_level.
    int first_level() const { return first_; }
    int last_level() const { return last_; }
    // The valid rectangle V[k] and data rectangle D[k] of a computed level, in its own coordinates.
    Rect_Generic<int> valid_rect(int k) const { return level_rects[k]; }
    Rect_Generic<int> data_rect(int k) const { return data_rects_[k]; }
    statistics_t const& statistics() const { return statistics_; }

    Ranged_Array<Float_Matrix> levels;
    Ranged_Array<bool> computed;
    Ranged_Array<Rect_Generic<int>> level_rects;

  private:
    // The image plane restricted to the region with margins measured at max_level.
    Float_Matrix crop_base_image(Float_Matrix const& plane) const;
    // Level g's matrix over the part of it computed from image data (its rectangle and F[g]).
    Float_Matrix get_scaled_source(int g) const;
    void resize_level(int k, Rect_Generic<int> const& rect);
    float level_factor(int from, int to) const;

    Detection_Model_Set const* models_;
    Pyramid_Search_Region region_{0, 4};
    boost::shared_ptr<Image> image_;
    boost::shared_ptr<Filter_5> filter_;
    Image_Scaler scaler_;
    // D[k] and the image footprint F[k] of each computed level.
    Ranged_Array<Rect_Generic<int>> data_rects_;
    Ranged_Array<Rect_Generic<int>> footprints_;
    int first_ = 0;
    int last_ = -1;
    statistics_t statistics_;
    // The smoothed source of the scaled levels computed last (every level of an octave but its base is
    // scaled from one source), and that source's level; none after prepare.
    Float_Matrix smoothed_source_;
    int smoothed_level_ = no_level;
    static constexpr int no_level = std::numeric_limits<int>::min();
};

// Fills every element of matrix outside data with the element at its coordinates clamped to data's ranges;
// data must lie inside the matrix and hold at least one element.
void fill_outside(Float_Matrix const& matrix, Rect_Generic<int> const& data);
