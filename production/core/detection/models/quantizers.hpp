#pragma once

// Quantizers turn the coefficient values a detection feature reads into one small positive integer, the
// quantized value that indexes the feature's log-likelihood table cell. Three kinds, each made from its
// parameter group of a feature record (the arrays and the matrix are shared with the record):
//   0 scalar: 1 + the number of thresholds of the first list that are <= c0
//   1 projected scalar: three projections p_k = sum projections[k][j] c_j, each counted against its list
//     into a digit u_k of radix (list length + 1), and, when there is one more list than projections, a
//     residual digit of e = sum c_j^2 - sum p_k^2; the value is 1 + the mixed-radix number with the first
//     projection as its least significant digit
//   6 integer tree: optional normalisation (c_j - means[j]) * scales[j], the n x n projection, magnitudes
//     ranked largest first by a fixed compare-exchange network, and a walk of the code tree from node 0
// The search evaluates the rules in routines of its own; quantize() here is the plain form of each rule.
// The rules check nothing: a feature checks at load time that its quantizer's parameters fit its shape.

#include <cstdint>

#include "core/detection/models/model_io.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"

class Quantizer {
  public:
    virtual ~Quantizer();
    virtual int get_type() const = 0;
};

class Scalar_Quantizer : public Quantizer {
  public:
    explicit Scalar_Quantizer(model_io::detection_feature_t const& descriptor);
    int get_type() const override { return model_io::scalar_quantizer; }
    int quantize(float const* values, int count) const;

    Array<Array<float>> thresholds;
    Array<int> parameters; // carried, not used by detection
};

class Projected_Scalar_Quantizer : public Quantizer {
  public:
    explicit Projected_Scalar_Quantizer(model_io::detection_feature_t const& descriptor);
    int get_type() const override { return model_io::projected_scalar_quantizer; }
    // Whether a residual digit follows the projections' digits: one threshold list more than projections.
    bool has_residual() const { return thresholds.size() > projections.size(); }
    int quantize(float const* values, int count) const;

    Array<Array<float>> thresholds;
    Array<Array<float>> projections;
    Array<int> parameters; // carried, not used by detection
};

class Integer_Tree_2_Quantizer : public Quantizer {
  public:
    explicit Integer_Tree_2_Quantizer(model_io::detection_feature_t const& descriptor);
    int get_type() const override { return model_io::integer_tree_2_quantizer; }
    int quantize(float const* values, int count) const;

    Array<quantization::it2_node_t> nodes; // root at index 0; children consecutive, after their parent
    bool normalize = false;
    Array<float> means;
    Array<float> scales;
    bool project = false;
    Float_Matrix projection; // row o, column j: weight of coefficient j in projected value o
    std::uint8_t tree_flag_1 = 0;
    std::uint8_t tree_flag_2 = 0;
    std::int32_t tree_value_1 = 0;
    std::int32_t tree_value_2 = 0;
};

namespace quantization {

// The number of entries t of the ascending list with t <= v.
int threshold_count(float v, Array<float> const& thresholds);

// Sorts the indices 0 .. n - 1 by magnitude, largest first: index[r] is the index at rank r. Each
// compare-exchange of positions i < j swaps only when the magnitude at j is strictly greater, so ties stay
// as the network leaves them: Batcher's merge exchange for every n but 10 and 16, which have networks of
// their own. n is at most 32; quantize() refuses more with ERR_UNIMPLEMENTED.
void rank_by_magnitude(float const* magnitude, int n, int* index);

} // namespace quantization
