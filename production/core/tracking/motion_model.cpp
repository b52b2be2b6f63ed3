/*
 * Fits a quadratic in time to each channel by recursive least squares and carries the fit from
 * step to step as R c = z. Motion_Model chooses the channels in use and their forgetting factors
 * and hands each value to that channel's own Quadratic_Filter. Predictions read the coefficients
 * alone, while update solves from R and z alone, so the two can be changed apart from each other.
 * An extended call needs an earlier extended initialize, since channels 3 to 6 hold undefined
 * values until then.
 */
#include "core/tracking/motion_model.hpp"

#include <cmath>

namespace {

// One row of R as seen from the next step: the frame that was t = 0 becomes t = -1, so a row w (1, t, t^2)
// becomes w (1, t - 1, (t - 1)^2).
void move_row(float r0, float r1, float r2, float out[3]) {
    out[0] = r0;
    out[1] = r1 - r0;
    // Follows from (t - 1)^2 = t^2 - 2t + 1. The row (1, -1, 1) for t = -1 becomes (1, -2, 4), the
    // row for t = -2. The move has determinant 1, so it leaves det R unchanged.
    out[2] = r0 - 2.0f * r1 + r2;
}

} // namespace

Quadratic_Filter::Quadratic_Filter() : coefficients(3), rhs(3), root_information(3, 3) {}

void Quadratic_Filter::initialize(float value, float weight) {
    coefficients[0] = value;
    coefficients[1] = 0.0f;
    coefficients[2] = 0.0f;
    float const vw = value * weight;
    for (int i = 0; i < 3; ++i)
        rhs[i] = vw;
    Float_Matrix const& r = root_information;
    // det R starts as -2 w^3, so a weight of 2 gives information() = 16.
    r(0, 0) = weight, r(0, 1) = 0.0f, r(0, 2) = 0.0f;
    r(1, 0) = weight, r(1, 1) = -weight, r(1, 2) = weight;
    r(2, 0) = weight, r(2, 1) = -2.0f * weight, r(2, 2) = 4.0f * weight;
}

void Quadratic_Filter::update(float value, float weight, float forgetting_factor) {
    Float_Matrix const& r = root_information;
    float a[4][3];
    float y[4];
    // The new observation at t = 0 goes in above the three carried rows, making four equations for
    // three unknowns.
    a[0][0] = weight, a[0][1] = 0.0f, a[0][2] = 0.0f;
    y[0] = value * weight;
    for (int i = 0; i < 3; ++i) {
        move_row(r(i, 0), r(i, 1), r(i, 2), a[i + 1]);
        y[i + 1] = rhs[i];
    }

    // Householder reflections; each one is applied to every column and to y.
    for (int k = 0; k < 3; ++k) {
        float sum = 0.0f;
        for (int i = k; i < 4; ++i)
            sum += a[i][k] * a[i][k];
        float const s = std::sqrt(sum);
        // alpha takes the pivot's sign so that u[k] adds two numbers of like sign and loses no
        // digits to cancellation. A column (3, 4) gives s = 5, u = (8, 4), d = 40 and g = 1, and
        // ends as (-5, 0).
        float const alpha = a[k][k] >= 0.0f ? s : -s;
        float u[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        u[k] = a[k][k] + alpha;
        for (int i = k + 1; i < 4; ++i)
            u[i] = a[i][k];
        // d is half of u . u, which makes x - (u . x / d) u a reflection.
        float const d = alpha * u[k];
        for (int j = 0; j < 3; ++j) {
            float dot = 0.0f;
            for (int i = k; i < 4; ++i)
                dot += u[i] * a[i][j];
            float const g = dot / d;
            for (int i = k; i < 4; ++i)
                a[i][j] -= g * u[i];
        }
        // y must go through the same reflections as the columns, or the rows would no longer match
        // their right-hand sides.
        float dot = 0.0f;
        for (int i = k; i < 4; ++i)
            dot += u[i] * y[i];
        float const g = dot / d;
        for (int i = k; i < 4; ++i)
            y[i] -= g * u[i];
    }

    // The top three rows are now upper triangular, so row 2 gives c2 alone and the rows above
    // follow by back substitution.
    float const c2 = y[2] / a[2][2];
    float const c1 = (y[1] - a[1][2] * c2) / a[1][1];
    float const c0 = (y[0] - a[0][1] * c1 - a[0][2] * c2) / a[0][0];
    coefficients[0] = c0;
    coefficients[1] = c1;
    coefficients[2] = c2;

    // The discount weighs what is carried into later steps; row 3 and y3 (the residual) are dropped.
    for (int i = 0; i < 3; ++i) {
        // Scaling R and z alike keeps their solution and lowers the pull of old data against the
        // next observation. |det R| shrinks by the factor cubed: 0.5 leaves one eighth.
        for (int j = 0; j < 3; ++j)
            r(i, j) = forgetting_factor * a[i][j];
        rhs[i] = forgetting_factor * y[i];
    }
}

void Quadratic_Filter::advance(float forgetting_factor) {
    Float_Matrix const& r = root_information;
    for (int i = 0; i < 3; ++i) {
        float moved[3];
        move_row(r(i, 0), r(i, 1), r(i, 2), moved);
        for (int j = 0; j < 3; ++j)
            r(i, j) = forgetting_factor * moved[j];
        // Moving the axis rewrites the rows but not the observed values, so z needs the discount
        // and no shift.
        rhs[i] = forgetting_factor * rhs[i];
    }
}

float Quadratic_Filter::predict(float t) const {
    return (coefficients[2] * t + coefficients[1]) * t + coefficients[0];
}

void Quadratic_Filter::predict(float t, float& value, float& information_out) const {
    value = predict(t);
    information_out = information();
}

float Quadratic_Filter::information() const {
    Float_Matrix const& r = root_information;
    // The full expansion is needed because R is not triangular after initialize.
    float const det = r(0, 0) * (r(1, 1) * r(2, 2) - r(1, 2) * r(2, 1)) -
                      r(0, 1) * (r(1, 0) * r(2, 2) - r(1, 2) * r(2, 0)) +
                      r(0, 2) * (r(1, 0) * r(2, 1) - r(1, 1) * r(2, 0));
    return std::fabs(det);
}

float Motion_Model::factor_of(int channel, float f_xy, float f_scale, float f_extra) {
    if (channel < 2) return f_xy;
    if (channel == 2) return f_scale;
    return f_extra;
}

void Motion_Model::initialize(values_t const& values, float weight, bool extended) {
    for (int c = 0; c < channels_in_use(extended); ++c)
        channels[c].initialize(values[c], weight);
    update_information(extended);
    last_weight = weight;
}

void Motion_Model::update(values_t const& values, float weight, float f_xy, float f_scale, float f_extra,
                          bool extended) {
    for (int c = 0; c < channels_in_use(extended); ++c)
        channels[c].update(values[c], weight, factor_of(c, f_xy, f_scale, f_extra));
    update_information(extended);
    last_weight = weight;
}

void Motion_Model::advance(float f_xy, float f_scale, float f_extra, bool extended, float t) {
    int const n = channels_in_use(extended);
    // The shifted c0 holds until the next update, which solves from R and z and overwrites it; a
    // further advance builds on it.
    for (int c = 0; c < n; ++c)
        channels[c].coefficients[0] = channels[c].predict(t);
    for (int c = 0; c < n; ++c)
        channels[c].advance(factor_of(c, f_xy, f_scale, f_extra));
    update_information(extended);
}

void Motion_Model::update_information(bool extended) {
    float const main = channels[0].information() + channels[1].information() + channels[2].information();
    if (!extended) {
        mean_information = main / 3.0f;
        return;
    }
    float const extra = channels[3].information() + channels[4].information() + channels[5].information() +
                        channels[6].information();
    // The four extra channels together weigh as much as one main channel: main determinants of 2
    // and extra ones of 4 give (6 + 16 / 4) / 4 = 2.5.
    mean_information = (main + extra / 4.0f) / 4.0f;
}
