#pragma once

// Lighting correction: one or two multiplicative factors that bring an image patch to a standard
// brightness or contrast before trained feature values are compared with it. Every detection stage and
// every block of a recognition model names a correction type; these functions compute the pair of factors
// for that type at one place in an image, and say which of the two a feature uses.
//
// Images hold grey values on a 0 to 255 scale. Types 1 to 4 read a detection window whose top-left element
// is (X, Y) in the image's coordinates, with rectangles relative to that origin; types 8 and lp_ratio_4
// take a region in the image's own coordinates. No function tests its regions against the image's ranges:
// the caller keeps them inside. The functions keep no state and may run on any number of threads; the
// lp-ratio steps rewrite their matrix in place.

#include <memory>

#include "core/image_transformation/filter/filter.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

// Stored as a 32-bit integer in every detection stage and every recognition block.
enum Lighting_Correction_Type {
    no_correction = 0,       // factors 1.0 and 1.0
    global_correction_1 = 1, // contrast gains of the left and right halves of a fixed region
    global_correction_2 = 2, // one brightness gain over a region
    global_correction_3 = 3, // brightness gains of the left and right parts of a region
    global_correction_4 = 4, // brightness gains of the top and bottom parts of a region
    global_correction_8 = 5, // least-squares gains of the left and right halves of a region
    lp_ratio_4 = 6,          // low-pass ratio image, then one contrast scale
};

// The printed name of a type ("no_correction" ... "lp_ratio_4"); "unknown" for any other value.
char const* lighting_correction_type_name(int type);

namespace lighting_correction {

// value[0] belongs to the left (or top, or whole) patch, value[1] to the right (or bottom) one; a type
// with one factor stores it in both.
struct correction_t {
    float value[2] = {1.0f, 1.0f};
};

// Which factor a feature at (px, py) uses, on a grid four times coarser than the window A. Types 0 and 2
// give 0; 1 gives 1 when px > 2; 3 and 4 compare px (py) with A's horizontal (vertical) midpoint divided by
// 4. Any other type throws ERR_UNIMPLEMENTED.
int choose_lighting_correction_index(int type, Rect_Generic<int> const& window, int px, int py);

// Contrast gains of the halves of rows Y+10..Y+26, columns X+5..X+11 (left) and X+12..X+18 (right): 3.0
// while the spread is below 12, else 36 / spread.
correction_t compute_global_correction_1(Float_Matrix const& image, int x, int y);
// 255 over the maximum of 64 and every element of B: never above 255 / 64.
correction_t compute_global_correction_2(Float_Matrix const& image, int x, int y,
                                         Rect_Generic<int> const& region);
// The same per part of B, split at the midpoint of the window A: left and right, top and bottom.
correction_t compute_global_correction_3(Float_Matrix const& image, int x, int y,
                                         Rect_Generic<int> const& window, Rect_Generic<int> const& region);
correction_t compute_global_correction_4(Float_Matrix const& image, int x, int y,
                                         Rect_Generic<int> const& window, Rect_Generic<int> const& region);
// Per half of R (split at width / 2), the gain g that best fits g * d = 15 and g * m = 130 for the half's
// mean m and mean absolute deviation d: (15 d + 130 m) / (d^2 + m^2). An empty half, or one whose values
// are all 0, gets 1.0.
correction_t compute_global_correction_8(Float_Matrix const& image, Rect_Generic<int> const& region);

// Adds 3 to every element of the image's range, then divides each by the filter's output (the low pass of
// the shifted image) at the same place.
void divide_by_low_pass(Float_Matrix const& image, Filter const& filter);
// Subtracts the mean over R from every element of the image's whole range; nothing for an empty R.
void subtract_region_mean(Float_Matrix const& image, Rect_Generic<int> const& region);
// divide_by_low_pass, then subtract_region_mean.
void apply_lp_ratio(Float_Matrix const& image, std::shared_ptr<Filter> const& filter,
                    Rect_Generic<int> const& region);
// 0.0172 / sqrt(|variance over R| + 5e-7) in both values; 1.0 for an empty R.
correction_t contrast_scale(Float_Matrix const& image, Rect_Generic<int> const& region);

// The least-squares solution of A x = b (A with rows and columns from 0) through the normal equations in
// single precision.
Array<float> solve_least_squares(Float_Matrix const& a, Array<float> const& b);
// Gaussian elimination with partial pivoting (the first of equal maxima wins) on copies of the inputs. A
// singular system gives non-finite values; nothing is thrown.
Array<float> solve_linear_system(Float_Matrix const& n, Array<float> const& v);

} // namespace lighting_correction
