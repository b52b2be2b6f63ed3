#pragma once

// Batch lighting correction: before a detection stage scores its candidate windows, it takes the
// lighting-correction factors of all of them at once. A stage is any type with the fields
//   Rect_Generic<int> region;            the window A, relative to the window origin
//   int lighting_correction;             a Lighting_Correction_Type
//   Rect_Generic<int> correction_region; the region B, relative to the window origin
// (the catalogue's stage record and the stage model both have them).
//
// Supported types are no_correction and global_correction_1 to 4; any other type throws
// ERR_UNIMPLEMENTED from "compute_correction_values" once a window is corrected. The functions keep no
// state and only read their inputs.

#include "core/detection/candidate.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

namespace lighting_correction {

namespace detail {
correction_t correction_values(Float_Matrix const& image, int x, int y, int type,
                               Rect_Generic<int> const& window, Rect_Generic<int> const& region);
Array<correction_t> candidate_correction_values(Float_Matrix const& image, Array<Candidate> const& candidates,
                                                int type, Rect_Generic<int> const& window,
                                                Rect_Generic<int> const& region);
// The unrolled maximum of global_correction_2 over one of its six fixed regions: 255 / max(64, elements).
// Returns false, leaving out alone, for any other region.
bool fixed_region_correction_2(Float_Matrix const& image, int x, int y, Rect_Generic<int> const& region,
                               correction_t& out);
} // namespace detail

// The factors of the window whose top-left element is (x, y). The stage's regions are not tested against
// the image: the caller keeps them inside.
template <class Stage>
correction_t compute_correction_values(Float_Matrix const& image, int x, int y, Stage const& stage) {
    return detail::correction_values(image, x, y, stage.lighting_correction, stage.region,
                                     stage.correction_region);
}

// One entry per candidate, in order. Candidate i's window starts at (x * 2^resolution, y * 2^resolution)
// and is corrected when it starts inside the image and the image holds one more column and one more row
// beyond it; any other window gets {1.0, 1.0}. So does every window of a stage whose correction would read
// outside the window plus that column and row (type 1 reads rows 10 to 26 and columns 5 to 18; types 2 to
// 4 read B), so that no element outside the image is ever read.
template <class Stage>
Array<correction_t> compute_candidate_correction_values(Float_Matrix const& image,
                                                        Array<Candidate> const& candidates,
                                                        Stage const& stage) {
    return detail::candidate_correction_values(image, candidates, stage.lighting_correction, stage.region,
                                               stage.correction_region);
}

} // namespace lighting_correction
