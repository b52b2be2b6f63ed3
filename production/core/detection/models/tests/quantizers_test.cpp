// Quantizers: the documented examples of the three rules as tables, and the ranking networks on random
// magnitudes with ties against a plain Python reference (tests/rank_reference.py).

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/quantizers.hpp"

namespace {

using quantization::it2_node_t;

// Lengths are cast to int because the array type is sized and indexed with int here; an empty
// vector gives an array of size 0.
Array<float> floats(std::vector<float> const& v) {
    Array<float> a(int(v.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = v[i];
    return a;
}

// Inner lists may differ in length. The projected cases depend on that when the last of four
// threshold lists is empty.
Array<Array<float>> lists(std::vector<std::vector<float>> const& v) {
    Array<Array<float>> a(int(v.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = floats(v[i]);
    return a;
}

// The code is 1 plus the number of thresholds not greater than the value, so twelve thresholds
// give codes 1 to 13. A value equal to a threshold counts it: 1.0 reaches only the first threshold
// and gives 2, while 0.5 reaches none and gives 1.
TEST(Quantizers, Scalar) {
    model_io::detection_feature_t d;
    d.quantizer_type = model_io::scalar_quantizer;
    d.scalar_thresholds = lists({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}});
    Scalar_Quantizer const q(d);
    EXPECT_EQ(q.get_type(), 0);
    struct scalar_case {
        float c0;
        int expected;
    };
    scalar_case const cases[] = {{0.5f, 1}, {1.0f, 2}, {1.5f, 2}, {12.0f, 13}, {100.0f, 13}, {-100.0f, 1}};
    for (auto const& c : cases)
        EXPECT_EQ(q.quantize(&c.c0, 1), c.expected) << "c0 = " << c.c0;
}

// Each projection yields a digit, the count of its thresholds reached, and the digits form a
// mixed-radix number with the first projection lowest, plus 1. With four thresholds the radix is
// 5: the input (0.5, 1, 3) has digits 1, 2 and 4, so the code is 1 + 1 + 10 + 100 = 112.
TEST(Quantizers, ProjectedScalar) {
    model_io::detection_feature_t three;
    three.projections = lists({{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    three.projected_thresholds = lists({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}});
    Projected_Scalar_Quantizer const q3(three);
    EXPECT_EQ(q3.get_type(), 1);
    EXPECT_FALSE(q3.has_residual());

    // Four threshold lists for three projections make the fourth the residual list, even when it
    // is empty. An empty list adds no digit, so the highest code here is 7 * 7 * 7 = 343.
    model_io::detection_feature_t six;
    std::vector<float> const six_thresholds = {-3, -2, -1, 0, 1, 2};
    six.projections = lists({{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}});
    six.projected_thresholds = lists({six_thresholds, six_thresholds, six_thresholds, {}});
    Projected_Scalar_Quantizer const q6(six);
    EXPECT_TRUE(q6.has_residual());

    // The residual digit has weight 343, above the three digits of radix 7. For c3 = 2 the
    // projections are 0 and reach four thresholds each, the residual energy 4 passes 0.5 but not
    // 10, and the code is 1 + 4 + 28 + 196 + 343 = 572.
    model_io::detection_feature_t residual = six;
    residual.projected_thresholds = lists({six_thresholds, six_thresholds, six_thresholds, {0.5f, 10.0f}});
    Projected_Scalar_Quantizer const qr(residual);

    struct projected_case {
        Projected_Scalar_Quantizer const* q;
        std::vector<float> c;
        int expected;
        char const* what;
    };
    projected_case const cases[] = {
        {&q3, {0.5f, 1.0f, 3.0f}, 1 + 1 + 5 * 2 + 25 * 4, "unit projections"},
        {&q3, {-1.0f, -1.0f, -1.0f}, 1, "below every threshold"},
        {&q6, {5, 5, 5, 9, 9, 9}, 1 + 6 + 42 + 294, "empty residual list: the largest value"},
        {&q6, {-5, -5, -5, 0, 0, 0}, 1, "the smallest value"},
        // e = 4 + 0 + 0 (c3 = 2 alone outside the projections): count 1 of (0.5, 10)
        {&qr, {0, 0, 0, 2, 0, 0}, 1 + 4 + 7 * 4 + 49 * 4 + 343 * 1, "residual digit"},
        {&qr, {0, 0, 0, 0, 0, 0}, 1 + 4 + 28 + 196, "residual 0 below its first threshold"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.q->quantize(c.c.data(), int(c.c.size())), c.expected) << c.what;
}

// An n x n identity projection with all tree fields of a small tree.
model_io::detection_feature_t tree_feature(int n, std::vector<it2_node_t> const& nodes) {
    model_io::detection_feature_t d;
    d.quantizer_type = model_io::integer_tree_2_quantizer;
    // With the identity as projection the ranked values are the inputs themselves, so the cases
    // can be read without any matrix arithmetic.
    Float_Matrix identity(n, n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            identity(r, c) = r == c ? 1.0f : 0.0f;
    d.projection = identity;
    d.project = 1;
    d.tree_nodes = Array<it2_node_t>(int(nodes.size()));
    for (int i = 0; i < int(nodes.size()); ++i)
        d.tree_nodes[i] = nodes[i];
    return d;
}

// The arguments follow the field order of the aggregate, so a change of that order in it2_node_t
// must be matched here. Only threshold nodes need to pass the last one.
it2_node_t node(std::uint8_t code, std::uint8_t type, std::uint8_t rank, std::uint8_t children,
                std::uint16_t value, std::uint16_t child_offset, float threshold = 0.0f) {
    return it2_node_t{code, type, rank, children, value, child_offset, threshold};
}

// Child offsets count from the node that holds them: the root at index 0 with offset 1 has its
// children at 1 and 2, and the threshold node at 2 with offset 2 has them at 4 and 5. The leaf at
// index 3 is on no path, so a result of 3 would show a wrongly resolved offset.
TEST(Quantizers, IntegerTree) {
    // Root: code node on rank 0 with children for codes 0 and 8; child 8 is a threshold node on rank 1.
    std::vector<it2_node_t> const nodes = {
        node(0, quantization::code_node, 0, 2, 100, 1),
        node(0, quantization::leaf_node, 0, 0, 1, 0),
        node(8, quantization::threshold_node, 1, 0, 2, 2, 2.0f),
        node(0, quantization::leaf_node, 0, 0, 3, 0),
        node(0, quantization::leaf_node, 0, 0, 4, 0),
        node(0, quantization::leaf_node, 0, 0, 5, 0),
    };
    Integer_Tree_2_Quantizer const q(tree_feature(8, nodes));
    EXPECT_EQ(q.get_type(), 6);
    struct tree_case {
        std::vector<float> c;
        int expected;
        char const* what;
    };
    // The code of a rank combines position and sign: the largest magnitude at index 0 gives 0 when
    // it is not negative and 8 when it is -3. In the second case the magnitudes 3, 2, 1 put 2 at
    // rank 1, which meets the threshold 2.0 and leads to the leaf with value 5.
    tree_case const cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 1, "all ties: index 0 at rank 0, code 0"},
        {{-3, 1, 2, 0, 0, 0, 0, 0},
         5,
         "rank 0 code 8; magnitude 2 at rank 1 equals the threshold: second child"},
        {{-3, 1, 1.5f, 0, 0, 0, 0, 0}, 4, "rank 1 magnitude below the threshold: first child"},
        {{0, 5, 0, 0, 0, 0, 0, 0}, 100, "rank code 1 has no child: the code node's own value"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(q.quantize(c.c.data(), 8), c.expected) << c.what;

    // Normalisation before the projection.
    model_io::detection_feature_t normalised = tree_feature(8, nodes);
    // A mean equal to the input makes each difference 0, whatever the scale. The ranking then sees
    // eight ties and takes index 0 first, which ends at the leaf with value 1.
    normalised.normalize = 1;
    normalised.means = floats({1, 1, 1, 1, 1, 1, 1, 1});
    normalised.scales = floats({2, 2, 2, 2, 2, 2, 2, 2});
    Integer_Tree_2_Quantizer const qn(normalised);
    std::vector<float> const c = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(qn.quantize(c.data(), 8), 1) << "every value normalises to 0";
}

// The output holds positions, not values: index[r] is where the r-th largest magnitude stands.
// Equal magnitudes keep ascending positions, so eight zeros give the identity order.
TEST(Quantizers, RankingOfTheDocumentedCases) {
    std::vector<float> const a = {3, 1, 2, 0, 0, 0, 0, 0};
    int index[8];
    quantization::rank_by_magnitude(a.data(), 8, index);
    EXPECT_EQ(std::vector<int>(index, index + 3), (std::vector<int>{0, 2, 1}));
    std::vector<float> const ties(8, 0.0f);
    quantization::rank_by_magnitude(ties.data(), 8, index);
    EXPECT_EQ(std::vector<int>(index, index + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Quantizers, RankingNetworksAgreeWithThePythonReference) {
    // The fixed seed makes the 800 cases (four sizes, 200 rounds each) the same on every run.
    std::mt19937 rng(5);
    // Few distinct values, so that ties are common.
    std::uniform_int_distribution<int> level(0, 4);
    std::ostringstream input;
    std::vector<std::vector<int>> ours;
    for (int n : {8, 10, 16, 20})
        for (int round = 0; round < 200; ++round) {
            std::vector<float> m(n);
            // Five possible values, 0 to 2 in steps of 0.5, over at least eight places guarantee a
            // tie in each of these rounds. The steps are exact in binary, so the text form loses
            // nothing.
            for (float& v : m)
                v = float(level(rng)) * 0.5f;
            // Every fourth round is already in descending order: neighbours differ by about 1 and
            // the added part is at most 0.04, so there are no ties and the expected ranking is the
            // identity.
            if (round % 4 == 0)
                for (int i = 0; i < n; ++i)
                    m[i] = float(n - i) + float(level(rng)) * 0.01f;
            input << n;
            for (float v : m)
                input << " " << v;
            input << "\n";
            std::vector<int> index(n);
            quantization::rank_by_magnitude(m.data(), n, index.data());
            // Checks the order without the reference, so a network that fails to sort is told
            // apart from one that only breaks ties differently.
            for (int r = 1; r < n; ++r)
                ASSERT_GE(m[index[r - 1]], m[index[r]]) << "n = " << n << " not sorted at rank " << r;
            ours.push_back(index);
        }
    std::string const in_path = ::testing::TempDir() + "rank_input.txt";
    std::string const out_path = ::testing::TempDir() + "rank_output.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(in_path) << input.str();
    // VL_SOURCE_DIR has to be a string literal, since it is joined with its neighbours by literal
    // concatenation.
    std::string const command = "/usr/bin/python3 " VL_SOURCE_DIR
                                "/production/core/detection/models/tests/rank_reference.py < " +
                                in_path + " > " + out_path;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream out(out_path);
    std::string line;
    std::size_t k = 0;
    while (std::getline(out, line)) {
        // Stops before ours is indexed past its end if the reference prints more lines than there
        // are cases; the comparison after the loop catches too few.
        ASSERT_LT(k, ours.size());
        std::istringstream fields(line);
        std::vector<int> reference;
        for (int v; fields >> v;)
            reference.push_back(v);
        EXPECT_EQ(ours[k], reference) << "case " << k;
        ++k;
    }
    EXPECT_EQ(k, ours.size());
    // Reached only when no ASSERT above has returned early, so the two files stay in the temporary
    // directory after such a failure.
    std::remove(in_path.c_str());
    std::remove(out_path.c_str());
}

} // namespace
