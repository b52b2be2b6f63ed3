/*
 * Computes the three quantization rules and the helpers they share. The scalar rules turn values
 * into digits with threshold_count; the tree rule projects its coefficients, orders them with
 * rank_by_magnitude and walks the nodes by sign, position and size. Results depend on the exact
 * order of float sums and compare-exchanges, so reordering either can change a quantized value.
 */
#include "core/detection/models/quantizers.hpp"

#include <cmath>
#include <utility>

#include "core/general/exception.hpp"

namespace quantization {

namespace {

// Size of the stack buffers in the tree rule, which refuses larger inputs before touching them.
constexpr int most_coefficients = 32;

// Pairs run in list order and each names the lower position first, so the larger magnitude moves
// to the front. Another order could settle ties differently.
constexpr std::pair<int, int> network_10[] = {
    {4, 9}, {3, 8}, {2, 7}, {1, 6}, {0, 5}, {1, 4}, {6, 9}, {0, 3}, {5, 8}, {0, 2},
    {3, 6}, {7, 9}, {0, 1}, {2, 4}, {5, 7}, {8, 9}, {1, 2}, {4, 6}, {7, 8}, {3, 5},
    {2, 5}, {6, 8}, {1, 3}, {4, 7}, {2, 3}, {6, 7}, {3, 4}, {5, 6}, {4, 5},
};

constexpr std::pair<int, int> network_16[] = {
    {0, 1},   {2, 3},   {4, 5},   {6, 7},   {8, 9},  {10, 11}, {12, 13}, {14, 15}, {0, 2},  {4, 6},
    {8, 10},  {12, 14}, {1, 3},   {5, 7},   {9, 11}, {13, 15}, {0, 4},   {8, 12},  {1, 5},  {9, 13},
    {2, 6},   {10, 14}, {3, 7},   {11, 15}, {0, 8},  {1, 9},   {2, 10},  {3, 11},  {4, 12}, {5, 13},
    {6, 14},  {7, 15},  {5, 10},  {6, 9},   {3, 12}, {13, 14}, {7, 11},  {1, 2},   {4, 8},  {1, 4},
    {7, 13},  {2, 8},   {11, 14}, {5, 6},   {9, 10}, {2, 4},   {11, 13}, {3, 8},   {7, 12}, {6, 8},
    {10, 12}, {3, 5},   {7, 9},   {3, 4},   {5, 6},  {7, 8},   {9, 10},  {11, 12}, {6, 7},  {8, 9},
};

// Only the index entries move; the magnitudes stay in place and are looked up through them.
void exchange(float const* magnitude, int* index, int i, int j) {
    if (magnitude[index[j]] > magnitude[index[i]]) std::swap(index[i], index[j]);
}

// Knuth's Algorithm M.
void merge_exchange(float const* magnitude, int n, int* index) {
    // For n below 2 the loop below would leave t at 0 and the shift by t - 1 would be invalid.
    if (n < 2) return;
    int t = 0;
    while ((1 << t) < n)
        ++t;
    // For n = 4, t is 2: p = 2 compares (0,2) and (1,3), then p = 1 compares (0,1) and (2,3),
    // followed by (1,2) in its second pass with d = 1 and r = 1.
    for (int p = 1 << (t - 1); p > 0; p >>= 1) {
        int q = 1 << (t - 1);
        int r = 0;
        int d = p;
        for (;;) {
            for (int i = 0; i < n - d; ++i)
                if ((i & p) == r) exchange(magnitude, index, i, i + d);
            if (q == p) break;
            d = q - p;
            q >>= 1;
            r = p;
        }
    }
}

} // namespace

// The scan stops at the first larger threshold, so the list must be ascending. For {1, 2, 4} and v
// = 2 the count is 2, as an equal threshold is counted; a v that is not a number gives 0.
int threshold_count(float v, Array<float> const& thresholds) {
    int count = 0;
    while (count < thresholds.size() && thresholds[count] <= v)
        ++count;
    return count;
}

void rank_by_magnitude(float const* magnitude, int n, int* index) {
    for (int i = 0; i < n; ++i)
        index[i] = i;
    if (n == 10) {
        for (auto const& [i, j] : network_10)
            exchange(magnitude, index, i, j);
    } else if (n == 16) {
        for (auto const& [i, j] : network_16)
            exchange(magnitude, index, i, j);
    } else {
        merge_exchange(magnitude, n, index);
    }
}

} // namespace quantization

Quantizer::~Quantizer() = default;

Scalar_Quantizer::Scalar_Quantizer(model_io::detection_feature_t const& d)
    : thresholds(d.scalar_thresholds), parameters(d.scalar_parameters) {}

int Scalar_Quantizer::quantize(float const* values, int count) const {
    return 1 + quantization::threshold_count(values[0], thresholds[0]);
}

Projected_Scalar_Quantizer::Projected_Scalar_Quantizer(model_io::detection_feature_t const& d)
    : thresholds(d.projected_thresholds), projections(d.projections), parameters(d.projected_parameters) {}

// With lists of 3, 2 and 1 thresholds the digits weigh 1, 4 and 12, and a residual digit weighs
// 24. Digits 2, 1, 0 and residual 1 give 2 + 4 + 0 + 24 = 30, returned as 31.
int Projected_Scalar_Quantizer::quantize(float const* c, int n) const {
    int value = 0;
    int radix = 1;
    float projected_energy = 0.0f;
    for (int k = 0; k < projections.size(); ++k) {
        float p = 0.0f;
        for (int j = 0; j < n; ++j)
            p += projections[k][j] * c[j];
        projected_energy += p * p;
        value += radix * quantization::threshold_count(p, thresholds[k]);
        // A list of m thresholds yields counts 0 to m, hence m + 1 steps per digit.
        radix *= thresholds[k].size() + 1;
    }
    if (has_residual()) {
        float energy = 0.0f;
        for (int j = 0; j < n; ++j)
            energy += c[j] * c[j];
        value +=
            radix * quantization::threshold_count(energy - projected_energy, thresholds[projections.size()]);
    }
    return 1 + value;
}

Integer_Tree_2_Quantizer::Integer_Tree_2_Quantizer(model_io::detection_feature_t const& d)
    : nodes(d.tree_nodes), normalize(d.normalize != 0), means(d.means), scales(d.scales),
      project(d.project != 0), projection(d.projection), tree_flag_1(d.tree_flag_1),
      tree_flag_2(d.tree_flag_2), tree_value_1(d.tree_value_1), tree_value_2(d.tree_value_2) {}

int Integer_Tree_2_Quantizer::quantize(float const* c, int n) const {
    if (n < 0 || n > quantization::most_coefficients)
        VMK_RAISE(ERR_UNIMPLEMENTED, "more than 32 coefficients");
    float v[quantization::most_coefficients];
    float p[quantization::most_coefficients];
    float a[quantization::most_coefficients];
    int index[quantization::most_coefficients];
    // means and scales are read only when normalize is set, so they may be empty otherwise.
    for (int j = 0; j < n; ++j)
        v[j] = normalize ? (c[j] - means[j]) * scales[j] : c[j];
    for (int o = 0; o < n; ++o) {
        float sum = 0.0f;
        for (int j = 0; j < n; ++j)
            sum += projection(o, j) * v[j];
        p[o] = sum;
        a[o] = std::fabs(sum);
    }
    quantization::rank_by_magnitude(a, n, index);

    int current = 0;
    for (;;) {
        quantization::it2_node_t const& node = nodes[current];
        if (node.type == quantization::code_node) {
            int const idx = index[node.rank];
            // Codes 0 to n - 1 stand for a non-negative projected value at that index, n to 2n - 1
            // for a negative one: with n = 10, index 3 gives 3 or 13.
            int const code = idx + (p[idx] < 0.0f ? n : 0);
            int next = -1;
            for (int k = 0; k < node.child_count; ++k)
                if (nodes[current + node.child_offset + k].code == code) {
                    next = current + node.child_offset + k;
                    break;
                }
            // No child carries this code, so the walk ends early with the inner node's own value.
            if (next < 0) return node.value;
            current = next;
        } else if (node.type == quantization::threshold_node) {
            // child_offset counts from the current node: from node 4 with offset 3 the walk goes
            // to node 7, or to node 8 when the threshold is reached. Children lie after their
            // parent, so each move raises current and the walk must end.
            current += node.child_offset + (node.threshold <= a[index[node.rank]] ? 1 : 0);
        } else {
            return node.value;
        }
    }
}
