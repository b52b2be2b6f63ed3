#pragma once

// Filter_5: the five-tap Gaussian low-pass filter over offsets -2..2, mode UNSUPPORTED_COPY_INPUT,
// direction FILTER_BOTH, with vectorised passes whose rows are divided among OpenMP threads. It filters
// every image-pyramid level and every scaling step.

#include "core/image_transformation/filter/filter.hpp"

// Kernel rows c(-2), c(-1), c(0), c(1), c(2): index 0 is the identity, 1 to 4 are Gaussians of variance
// 0.25, 0.5, 1 and 2, each normalised over the five taps and rounded to four decimals (so row 1 sums to
// 1.0002). Trained thresholds were computed with exactly these numbers.
inline constexpr int filter_5_kernel_count = 5;
extern float const filter_5_kernels[filter_5_kernel_count][5];

class Filter_5 : public Filter {
  public:
    // kernel_index 0 to 4 (it may come from model parameters): ERR_UNIMPLEMENTED for another index.
    explicit Filter_5(int kernel_index);
    ~Filter_5() override;

    // Eight outputs per step on cores with AVX2, else four stored aligned after a scalar lead-in, all from
    // unaligned loads; the same bits as the serial passes of Filter with the same coefficients.
    void apply_horizontal(Float_Matrix const& input, Float_Matrix const& output) const override;
    void apply_vertical(Float_Matrix const& input, Float_Matrix const& output) const override;
};
