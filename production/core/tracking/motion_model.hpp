#pragma once

// The track motion model: seven independent one-dimensional filters, each fitting a quadratic in time,
// p(t) = c0 + c1 t + c2 t^2, to its channel's observations by weighted recursive least squares with
// exponential forgetting, kept in square-root information form (a 3 x 3 matrix R and a vector z with
// R c = z). Time counts the model's steps relative to its newest one: t = 0 is the newest step, t = 1 the
// next (the frame being matched). The axis moves one step only in update and advance.
//
// Channels: 0 x, 1 y, 2 scale level (4 log2 scale_factor); 3 to 6 only in the extended mode.
//
// All arithmetic is single precision. Copies share the coefficient, z and R storage with their source;
// a model's last_weight and mean_information are copied by value. No operation raises; weights must be
// non-zero (a zero weight throughout gives results that are not finite).

#include <array>

#include "core/types/array.hpp"
#include "core/types/matrix.hpp"

class Quadratic_Filter {
  public:
    // Storage for the coefficients, z and R; their values are undefined until initialize.
    Quadratic_Filter();

    // As if v had been observed with weight w at t = 0, -1 and -2: c = (v, 0, 0), z = (vw, vw, vw), R the
    // rows w (1, t, t^2) at those times.
    void initialize(float value, float weight);
    // Moves the axis one step on, adds the observation at t = 0, re-solves the coefficients by Householder
    // triangularisation and back substitution, then discounts R and z by the factor.
    void update(float value, float weight, float forgetting_factor);
    // Moves the axis one step on and discounts R and z by the factor; the coefficients stay as they are.
    void advance(float forgetting_factor);

    // (c2 t + c1) t + c0.
    float predict(float t) const;
    // The prediction and |det R|.
    void predict(float t, float& value, float& information) const;
    // |det R|.
    float information() const;

    Array<float> coefficients;
    Array<float> rhs;
    Float_Matrix root_information;
};

class Motion_Model {
  public:
    static constexpr int channel_count = 7;
    static constexpr int main_channel_count = 3;
    using values_t = std::array<float, channel_count>;

    // Channels 0 to 2 (0 to 6 when extended) start from their values with the weight.
    void initialize(values_t const& values, float weight, bool extended);
    // Channels 0 and 1 with f_xy, 2 with f_scale, 3 to 6 (extended only) with f_extra.
    void update(values_t const& values, float weight, float f_xy, float f_scale, float f_extra,
                bool extended);
    // Each channel in use takes p(t) as its c0, then advances with its factor; last_weight stays.
    void advance(float f_xy, float f_scale, float f_extra, bool extended, float t);
    // Recomputes mean_information: the mean of |det R| over channels 0 to 2, or with the extended mode
    // (d0 + d1 + d2 + (d3 + d4 + d5 + d6) / 4) / 4.
    void update_information(bool extended);

    Quadratic_Filter channels[channel_count];
    float last_weight = 0.0f;
    float mean_information = 0.0f;

  private:
    static int channels_in_use(bool extended) { return extended ? channel_count : main_channel_count; }
    static float factor_of(int channel, float f_xy, float f_scale, float f_extra);
};
