/*
 * Converts a stored regression block to indices counted from 0, evaluates it on a score vector and
 * prints it. The constructor does the index shift once, so evaluate can index its input directly.
 */
#include "core/detection/models/pose_regression_model.hpp"

#include <cmath>
#include <ostream>

namespace {

// Fills a new array and leaves the record's own untouched: stored {1, 3} becomes {0, 2}.
Array<int> counted_from_zero(Array<int> const& stored) {
    Array<int> out(stored.size());
    for (int i = 0; i < stored.size(); ++i)
        out[i] = stored[i] - 1;
    return out;
}

template <class T> void print_list(std::ostream& os, Array<T> const& a) {
    os << "[";
    for (int i = 0; i < a.size(); ++i) {
        if (i) os << ", ";
        os << a[i];
    }
    os << "]";
}

} // namespace

Pose_Regression_Model::Pose_Regression_Model() = default;

Pose_Regression_Model::Pose_Regression_Model(Pose_Model_Meta_Data::regression_meta_data_t const& stored)
    : constant_indices(counted_from_zero(stored.constant_indices)), default_value(stored.default_value),
      denominator_constant(stored.denominator_constant),
      denominator_indices(counted_from_zero(stored.denominator_indices)), max_value(stored.max_value),
      min_value(stored.min_value), numerator_indices(counted_from_zero(stored.numerator_indices)),
      parameters(stored.parameters.size()) {
    for (int i = 0; i < parameters.size(); ++i)
        parameters[i] = stored.parameters[i];
}

Pose_Regression_Model::~Pose_Regression_Model() = default;

// With numerator index {0}, denominator index {1}, no constant indices, parameters {2, 0.5},
// denominator_constant 1 and x = {3, 4}: s = 6, t = 3 + 2 = 5, and the result before the limits is
// 6 / 6 = 1.
float Pose_Regression_Model::evaluate(Array<float> const& x) const {
    int const n = numerator_indices.size();
    float s = 0.0f;
    float t = 0.0f;
    for (int k = 0; k < n; ++k) {
        float const v = x[numerator_indices[k]];
        s += parameters[k] * v;
        t += v;
    }
    // The denominator weights follow the n numerator weights in parameters, hence the offset n.
    for (int k = 0; k < denominator_indices.size(); ++k)
        t = t + x[denominator_indices[k]] * parameters[n + k];
    for (int k = 0; k < constant_indices.size(); ++k)
        t = t + x[constant_indices[k]];
    // Written as a negated comparison so that a t that is not a number also takes the default.
    // With a non-negative denominator_constant this also keeps the divisor below from being zero,
    // since t = -denominator_constant ends here.
    if (!(std::fabs(t) > denominator_constant)) return default_value;
    float const v = s / (t + denominator_constant);
    // The lower limit is applied last, so min_value wins if the two limits ever cross.
    float const upper = v < max_value ? v : max_value;
    return min_value > upper ? min_value : upper;
}

std::ostream& operator<<(std::ostream& os, Pose_Regression_Model const& m) {
    os << "pose regression model: \n";
    os << "  - constant_indices      : ";
    print_list(os, m.constant_indices);
    os << "\n  - default_value         : " << m.default_value << "\n";
    os << "  - denominator_constant  : " << m.denominator_constant << "\n";
    os << "  - denominator_indices   : ";
    print_list(os, m.denominator_indices);
    os << "\n  - max_value             : " << m.max_value << "\n";
    os << "  - min_value             : " << m.min_value << "\n";
    os << "  - numerator_indices     : ";
    print_list(os, m.numerator_indices);
    os << "\n  - parameters            : ";
    print_list(os, m.parameters);
    return os << "\n";
}
