#pragma once

// A pose regression: one angle in degrees from a vector of scores. Built from a pose record's stored block
// (indices counted from 1) with every index counted from 0. Immutable; copies share the arrays.
//
// evaluate(x), in single precision with sums in the order given:
//   s = sum P[k] x[N[k]], t = sum x[N[k]] over the numerator indices N (one pass),
//   t += x[D[k]] P[n + k] over the denominator indices D, then t += x[C[k]] over the constant indices C;
//   unless |t| > denominator_constant the result is default_value (also when t is not a number),
//   else s / (t + denominator_constant) bounded above by max_value, then below by min_value.
// Indices are not checked: the caller's vector is longer than every index.

#include <iosfwd>

#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/types/array.hpp"

class Pose_Regression_Model {
  public:
    // Empty arrays and unset numbers: a placeholder that is assigned over before use.
    Pose_Regression_Model();
    explicit Pose_Regression_Model(Pose_Model_Meta_Data::regression_meta_data_t const& stored);
    Pose_Regression_Model(Pose_Regression_Model const&) = default;
    Pose_Regression_Model& operator=(Pose_Regression_Model const&) = default;
    virtual ~Pose_Regression_Model();

    float evaluate(Array<float> const& x) const;

    Array<int> constant_indices;
    float default_value = 0.0f;
    float denominator_constant = 0.0f;
    Array<int> denominator_indices;
    float max_value = 0.0f;
    float min_value = 0.0f;
    Array<int> numerator_indices;
    Array<float> parameters;
};

// "pose regression model: " and one line per member, indices counted from 0.
std::ostream& operator<<(std::ostream& os, Pose_Regression_Model const& model);
