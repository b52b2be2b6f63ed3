#pragma once

// Separable linear filtering of float and byte images.
//
// A Filter holds a one-dimensional kernel over a closed range of tap offsets [first, last] (offsets may be
// negative) and correlates it with an image along x, along y, or along both (x first, then y). Every
// operation addresses elements by absolute coordinates, so inputs, outputs and temporaries may cover
// different regions of one grid. An output position is supported when all its taps lie inside the input;
// the filter's Unsupported_Value_Mode says what the other output positions get.
//
// Sums are single precision, start at 0 and add the taps in ascending offset order; the vectorised passes
// of Filter_5 give the same bits. A filter is written once by its creator and then only read, so one
// filter may serve concurrent applications that write different outputs. Copies share the coefficients.

#include <iosfwd>
#include <utility>

#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"
#include "core/types/rect.hpp"

enum Filter_Direction {
    FILTER_HORIZONTAL = 0, // taps along x
    FILTER_VERTICAL = 1,   // taps along y
    FILTER_BOTH = 2,       // a horizontal pass, then a vertical pass with the same kernel
};

enum Unsupported_Value_Mode {
    UNSUPPORTED_OMIT = 0,       // output_bounds is the supported region; nothing else is written
    UNSUPPORTED_COPY_INPUT = 1, // the unfiltered input value at the same position
    UNSUPPORTED_ZERO = 2,       // 0
    UNSUPPORTED_NEAREST = 3,    // the filtered value at the nearest supported position
};

// Whether the 8-bit halving of downsample_apply takes its eight-wide AVX2 steps on processors that have
// them (it does unless told otherwise); both paths give the same bits, which the tests check.
void set_byte_halving_vector_path(bool enabled);

// The positions of region whose taps over range (first, last) along direction all lie inside region. A tap
// range wholly on one side of 0 moves only that side's edge. The result may be empty (width or height
// below 1); any other direction leaves the region unchanged.
Rect_Generic<int> supported_region(Rect_Generic<int> const& region, int direction, std::pair<int, int> range);

class Filter {
  public:
    // Coefficients for offsets first..last, left unset: the creator writes every one before use. last <
    // first gives an empty kernel.
    Filter(int first, int last, int unsupported_values, int direction);
    Filter(std::pair<int, int> range, int unsupported_values, int direction);
    virtual ~Filter();

    Ranged_Array<float> const& kernel() const { return kernel_; }
    // Coefficient of offset k, first <= k <= last.
    float& operator[](int k) const { return kernel_[k]; }
    std::pair<int, int> range() const { return {kernel_.start(), kernel_.end()}; }
    int unsupported_values() const { return unsupported_values_; }
    int direction() const { return direction_; }
    // A copy shares the coefficients and may take its own direction.
    void set_direction(int direction) { direction_ = direction; }

    Rect_Generic<int> supported_region(Rect_Generic<int> const& region, int direction) const;
    // The region that applying the filter to an input over region produces: the supported region for
    // UNSUPPORTED_OMIT, the input region for the other modes. ERR_UNIMPLEMENTED for another mode.
    Rect_Generic<int> output_bounds(Rect_Generic<int> const& region) const;
    Rect_Generic<int> output_bounds(Rect_Generic<int> const& region, int direction) const;

    // Produces the output's region from the input; the output's storage must exist. Positions outside the
    // supported region get what the mode says; those the mode does not fill keep their values. Nothing
    // outside the input region is read.
    void apply(Float_Matrix const& input, Float_Matrix const& output) const;
    // Fills the positions of output outside the supported region (for direction) by the mode; modes 1 to
    // 3 only (ERR_UNIMPLEMENTED otherwise, before anything is written).
    void assign_unsupported_values(Float_Matrix const& input, Float_Matrix const& output,
                                   int direction) const;

    // Filters along both axes and keeps every second sample: output(i, j) is the filtered input at
    // (2i, 2j) where supported; with any mode but UNSUPPORTED_OMIT the other even positions copy the
    // input. The output must cover Rect_Generic<int>::subsample(input region, 0, 0). Only five-tap filters
    // over [-2, 2] with FILTER_BOTH apply this way (ERR_UNIMPLEMENTED otherwise). The byte form truncates
    // each pass's sum toward zero and keeps its low eight bits.
    void downsample_apply(Float_Matrix const& input, Float_Matrix const& output) const;
    void downsample_apply(Byte_Matrix const& input, Byte_Matrix const& output) const;

    // One pass over every position of the output's region; the caller keeps every tap inside the input.
    virtual void apply_horizontal(Float_Matrix const& input, Float_Matrix const& output) const;
    virtual void apply_vertical(Float_Matrix const& input, Float_Matrix const& output) const;

  private:
    void require_five_taps_both_ways() const;

    Ranged_Array<float> kernel_;
    int unsupported_values_;
    int direction_;
};

// Copies the values over the common part of the two regions; nothing when the destination is empty or
// the regions do not overlap.
void copy_common_region(Float_Matrix const& source, Float_Matrix const& destination);
void copy_common_region(Byte_Matrix const& source, Byte_Matrix const& destination);

// "range: [first -> last], data: [c(first), ..., c(last)]" in the stream's number format.
std::ostream& operator<<(std::ostream& os, Filter const& filter);
