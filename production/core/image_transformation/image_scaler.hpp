#pragma once

// Image_Scaler resamples images: rescaling by a factor between one half and two (Gaussian pre-smoothing,
// then bilinear interpolation), halving (Gaussian filter, every second sample), doubling (bilinear
// midpoints), and cutting a rotated and scaled window out of an image, supersampled by powers of two and
// halved back when the window shrinks the image strongly.
//
// Every form that takes an output fills exactly the output's region in its existing storage; the forms
// that return a matrix allocate it. A scaler holds two Filter_5 objects and nothing else that changes, so
// one scaler serves concurrent calls that write different outputs. No form reads outside its input.

#include <memory>

#include "core/image_transformation/filter/filter_5.hpp"
#include "core/types/matrix.hpp"
#include "core/types/rect.hpp"

// Whether rotate_and_scale takes its vector rows on processors with AVX2 (it does unless told otherwise);
// both paths give the same bits, which the tests check by turning the vector rows off.
void set_rotation_vector_path(bool enabled);

class Image_Scaler {
  public:
    // Kernel indexes (0 to 4) of the halving filter and of the smoothing filter of scale.
    Image_Scaler(int downsample_kernel, int smoothing_kernel);
    virtual ~Image_Scaler();

    // Output position x samples the smoothed input at x / factor (the grids share their origin). The
    // output region lies within Rect_Generic<int>::scale(input region, factor). ERR_UNIMPLEMENTED unless
    // 0.5 < factor < 2, before anything is written; factor 1 gives the smoothed input.
    void scale(Float_Matrix const& input, float factor, Float_Matrix const& output) const;
    Float_Matrix scale(Float_Matrix const& input, float factor) const;
    // The interpolation step of scale alone, for callers that scale one input by several factors: smoothed
    // is the input filtered by smoothing_filter() over the input's region, and the output gets the bits
    // scale would give. The same factor rule; factor 1 copies the smoothed input.
    void scale_smoothed(Float_Matrix const& smoothed, float factor, Float_Matrix const& output) const;

    // The even columns and rows of region, halved: Rect_Generic<int>::subsample(region, 0, 0).
    static Rect_Generic<int> downsampled_region(Rect_Generic<int> const& region);
    // A new matrix over downsampled_region(input region), filtered and halved by the halving filter.
    Float_Matrix downsample(Float_Matrix const& input) const;

    // {2x, 2y, 2w - 1, 2h - 1}.
    static Rect_Generic<int> upsampled_region(Rect_Generic<int> const& region);
    // Even positions copy the input at half the coordinates; odd ones average the two or four neighbours.
    // The output region lies within upsampled_region(input region).
    void upsample(Float_Matrix const& input, Float_Matrix const& output) const;
    Float_Matrix upsample(Float_Matrix const& input) const;

    // Output position (x, y) shows the input at
    //   centre + R(angle) * ((x - target.x) / scale.x, (y - target.y) / scale.y),
    // R the rotation by the angle in degrees: the target shows the centre and scale gives output elements
    // per input element. Positions within 0.01 of the input's edge or beyond become 127. A scale whose mean
    // lies below about one half is interpolated at a scale between one half and one, then halved with the
    // halving filter. ERR_UNIMPLEMENTED, before anything is written, when a scale component or their mean
    // is not finite and positive, the centre, target or angle is not finite, or the scale is so small that
    // the supersampled region would leave the 32-bit coordinate range.
    void rotate_and_scale(Float_Matrix const& input, Point_Generic<float> centre, float angle,
                          Point_Generic<float> scale, Point_Generic<float> target,
                          Float_Matrix const& output) const;
    // The 8-bit form: each interpolated value is truncated toward zero.
    void rotate_and_scale(Byte_Matrix const& input, Point_Generic<float> centre, float angle,
                          Point_Generic<float> scale, Point_Generic<float> target,
                          Byte_Matrix const& output) const;

    Filter_5 const& downsample_filter() const { return *downsample_filter_; }
    Filter_5 const& smoothing_filter() const { return *smoothing_filter_; }

  private:
    std::shared_ptr<Filter_5> downsample_filter_;
    std::shared_ptr<Filter_5> smoothing_filter_;
};
