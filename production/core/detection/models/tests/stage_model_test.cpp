// Detection features and stage models built from in-memory records: the documented offsets, the order of
// one-cell features, the failures and their order, the printed form, and the load-time checks of what the
// search will read.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_feature.hpp"
#include "core/detection/models/stage_model.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/lighting_correction.hpp"

namespace {

using Rect = Rect_Generic<int>;
using model_io::detection_feature_t;
using model_io::log_likelihood_table;
using model_io::wavelet_coefficient_t;
using Stage = Detection_Model_Meta_Data::stage_meta_data_t;

// A table over the given columns and rows whose cells hold values lo .. hi, each cell its own storage.
log_likelihood_table table(Rect const& grid, int lo = 1, int hi = 13) {
    // The grid is addressed row first, t(y, x), and both end coordinates are inclusive. A grid of
    // width or height 0 has no cells to fill.
    log_likelihood_table t(grid);
    for (int y = t.y_start(); y <= t.y_end(); ++y)
        for (int x = t.x_start(); x <= t.x_end(); ++x) {
            t(y, x) = Ranged_Array<float>(lo, hi);
            // Each entry equals its own code, so reading entry 5 through any view must give 5.0.
            for (int q = lo; q <= hi; ++q)
                t(y, x)[q] = float(q);
        }
    return t;
}

// Twelve thresholds give the codes 1 to 13, which is the default range of table().
Array<float> twelve_thresholds() {
    Array<float> a(12);
    for (int i = 0; i < 12; ++i)
        a[i] = float(i);
    return a;
}

// A kind-0 feature with the given coefficients (level, band, x, y) and twelve thresholds.
detection_feature_t scalar(std::vector<wavelet_coefficient_t> const& coefficients) {
    // Coefficients and weights are filled in step because the feature needs a weight for each
    // coefficient. An empty list gives a valid record with no coefficients, which the failure test
    // relies on.
    detection_feature_t d;
    d.quantizer_type = model_io::scalar_quantizer;
    d.coefficients = Array<wavelet_coefficient_t>(int(coefficients.size()));
    d.weights = Array<float>(int(coefficients.size()));
    for (int i = 0; i < int(coefficients.size()); ++i) {
        d.coefficients[i] = coefficients[i];
        d.weights[i] = 1.0f;
    }
    d.scalar_thresholds = Array<Array<float>>(1);
    d.scalar_thresholds[0] = twelve_thresholds();
    return d;
}

wavelet_coefficient_t coefficient(int level, int band, int x, int y) {
    return wavelet_coefficient_t{std::int16_t(level), 0, band, x, y};
}

// All features and stages here are built against this window, so the position limits below are 24
// pixels in both directions.
Rect const window{0, 0, 24, 24};

// The unit of an offset depends on the sampling. Sampling 3 gives pixels: table column 5 and
// level-2 x 1 make 4 * 5 + 4 * 1 = 24, and at level 1 the same pair makes 20 + 2 = 22. Sampling 2
// gives half of that: column 2 and x 3 make 4 + 3 = 7 at level 1 and 4 + 6 = 10 at level 2.
// Sampling 1 counts in the samples of the level, so column 2 becomes 4 at level 1 and 2 at level
// 2.
TEST(DetectionFeature, OffsetsBySampling) {
    struct offset_case {
        int sampling;
        Rect grid;
        wavelet_coefficient_t c;
        Point_Generic<int> offset;
        int position_scale;
    };
    // Only sampling 1 has a position scale that follows the level: 2 for level 1, and 1 for levels
    // 0 and 2. The other two samplings are expected to store -1000.
    offset_case const cases[] = {
        {3, {5, 3, 1, 1}, coefficient(2, 3, 1, 2), {24, 20}, -1000},
        {3, {5, 3, 1, 1}, coefficient(1, 0, 1, 2), {22, 16}, -1000},
        {1, {2, 1, 6, 6}, coefficient(1, 0, 0, 0), {4, 2}, 2},
        {1, {2, 1, 6, 6}, coefficient(2, 0, 0, 0), {2, 1}, 1},
        {1, {2, 1, 6, 6}, coefficient(0, 0, 0, 0), {2, 1}, 1},
        {2, {2, 1, 1, 1}, coefficient(1, 1, 3, 4), {7, 6}, -1000},
        {2, {2, 1, 1, 1}, coefficient(2, 1, 3, 4), {10, 10}, -1000},
    };
    for (auto const& c : cases) {
        Detection_Feature const f(scalar({c.c}), table(c.grid), c.sampling, window, no_correction);
        // Fatal on purpose, because the lines after it index the first extraction.
        ASSERT_EQ(f.extractions.size(), 1);
        EXPECT_EQ(f.position_range, c.grid);
        EXPECT_EQ(f.extractions[0].offset, c.offset) << "sampling " << c.sampling << " level " << c.c.level;
        EXPECT_EQ(f.extractions[0].position_scale, c.position_scale);
        EXPECT_EQ(f.extractions[0].level, c.c.level);
        EXPECT_EQ(f.extractions[0].band, c.c.band);
        EXPECT_EQ(f.quantizer->get_type(), 0);
    }
}

TEST(DetectionFeature, FailuresAndTheirOrder) {
    // Runs one construction and compares the code of its exception. A construction that succeeds
    // is recorded as a failure without ending the test, so the remaining cases still run.
    auto expect_failure = [](std::function<void()> const& build, int code, char const* what) {
        try {
            build();
            ADD_FAILURE() << what << ": built";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), code) << what << ": " << e.what();
        }
    };
    detection_feature_t kind_2 = scalar({coefficient(2, 3, 0, 0)});
    kind_2.quantizer_type = 2;
    expect_failure(
        [&] {
            Detection_Feature(kind_2, table({0, 0, 1, 1}), 7, window, no_correction);
        },
        ERR_UNIMPLEMENTED, "kind 2 with a bad sampling");
    expect_failure(
        [&] {
            Detection_Feature(scalar({coefficient(2, 3, 0, 0)}), table({0, 0, 1, 1}), 7, window, 0);
        },
        ERR_UNIMPLEMENTED, "sampling 7");
    expect_failure(
        [&] {
            Detection_Feature(scalar({coefficient(2, 3, 0, 0)}), table({0, 0, 1, 1}), 1, window, 5);
        },
        ERR_UNIMPLEMENTED, "lighting kind 5 with a coefficient");
    // Two coefficients with a single weight. This counts as damaged data and so gives
    // ERR_IO_ERROR, whereas an unsupported kind, sampling or lighting value gives
    // ERR_UNIMPLEMENTED.
    detection_feature_t short_weights = scalar({coefficient(2, 3, 0, 0), coefficient(2, 2, 0, 0)});
    short_weights.weights = Array<float>(1);
    expect_failure(
        [&] {
            Detection_Feature(short_weights, table({0, 0, 1, 1}), 1, window, 0);
        },
        ERR_IO_ERROR, "fewer weights than coefficients");

    // Without coefficients neither the sampling nor the lighting kind is looked at.
    Detection_Feature const empty(scalar({}), table({0, 0, 2, 2}), 7, window, 5);
    EXPECT_EQ(empty.extractions.size(), 0);
    EXPECT_EQ(empty.position_range, (Rect{0, 0, 2, 2}));
}

// Positions from the file, in pixels (level-1 samples 2, other levels and table positions 4), may lie at
// most the window's size (24 x 24 here) from its origin either way; beyond, the feature is refused before
// any offset is formed from them, so no offset overflows. A bad sampling is reported first.
TEST(DetectionFeature, PositionsOutsideTheWindowAreRefused) {
    // The code 0 stands for a successful construction, so the same table holds the last accepted
    // position and the first refused one on each side.
    struct position_case {
        char const* what;
        int sampling;
        Rect grid;
        wavelet_coefficient_t c;
        int code; // 0: built
    };
    // Worked limits: level-1 x 12 is 12 * 2 = 24 pixels and passes, 13 is 26 and fails; level-2 y
    // 6 is 6 * 4 = 24 and passes, 7 is 28 and fails; table column 6 is 24 and 7 is 28. The large
    // values are picked for overflow: 2^30 * 2 and 2^29 * 4 are both 2^31, one more than a 32-bit
    // int holds.
    position_case const cases[] = {
        {"level 1 at x 12", 3, {0, 0, 1, 1}, coefficient(1, 0, 12, 0), 0},
        {"level 1 at x 13", 3, {0, 0, 1, 1}, coefficient(1, 0, 13, 0), ERR_IO_ERROR},
        {"level 1 at x -12", 1, {0, 0, 1, 1}, coefficient(1, 0, -12, 0), 0},
        {"level 1 at x -13", 1, {0, 0, 1, 1}, coefficient(1, 0, -13, 0), ERR_IO_ERROR},
        {"level 2 at y 6", 2, {0, 0, 1, 1}, coefficient(2, 0, 0, 6), 0},
        {"level 2 at y 7", 2, {0, 0, 1, 1}, coefficient(2, 0, 0, 7), ERR_IO_ERROR},
        {"level 1 at x 2^30", 3, {0, 0, 1, 1}, coefficient(1, 0, 1 << 30, 0), ERR_IO_ERROR},
        {"level 2 at y -2^31", 3, {0, 0, 1, 1}, coefficient(2, 0, 0, INT32_MIN), ERR_IO_ERROR},
        {"table at column 6", 3, {6, 0, 1, 1}, coefficient(2, 0, 0, 0), 0},
        {"table at column 7", 3, {7, 0, 1, 1}, coefficient(2, 0, 0, 0), ERR_IO_ERROR},
        {"table at row 2^29", 3, {0, 1 << 29, 1, 1}, coefficient(2, 0, 0, 0), ERR_IO_ERROR},
        {"sampling 7 at x 2^30", 7, {0, 0, 1, 1}, coefficient(1, 0, 1 << 30, 0), ERR_UNIMPLEMENTED},
    };
    for (position_case const& c : cases) {
        try {
            Detection_Feature const f(scalar({c.c}), table(c.grid), c.sampling, window, no_correction);
            EXPECT_EQ(c.code, 0) << c.what << ": built";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
        }
    }
}

// Metadata of a stage whose region and correction region are both the test window. The
// normalization kind is tied to the flag, 2 when set and 0 when not, so the two cannot disagree.
Stage stage_meta(int number, bool normalized, int lighting, int sampling) {
    Stage s;
    s.number = number;
    s.region = window;
    s.correction_region = window;
    s.lighting_correction = lighting;
    s.sampling = sampling;
    s.normalized = normalized;
    s.normalization = normalized ? 2 : 0;
    s.wavelet_levels = 2;
    s.ll_scale = 0.5f;
    s.ll_threshold = -1.0f;
    return s;
}

template <class T> Array<T> array_of(std::vector<T> const& v) {
    Array<T> a(int(v.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = v[i];
    return a;
}

// A stage numbered 1 turns each record into one feature that covers its whole table. A later stage
// makes one feature per table cell, which is why two records become six features below.
TEST(StageModel, FirstStageKeepsWholeTablesLaterStagesSplitThem) {
    detection_feature_t const d = scalar({coefficient(2, 3, 0, 0)});
    Stage_Model const first(
        stage_meta(1, true, 0, 1), array_of<detection_feature_t>({d, d, d}),
        array_of<log_likelihood_table>({table({0, 0, 6, 6}), table({0, 0, 6, 6}), table({0, 0, 6, 6})}), 1);
    ASSERT_EQ(first.features.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first.features[i].position_range, (Rect{0, 0, 6, 6}));

    // The first table has 3 * 2 = 6 cells. The second has width 0, so its record adds no feature
    // and the total stays 6.
    Stage_Model const later(stage_meta(2, false, 3, 2), array_of<detection_feature_t>({d, d}),
                            array_of<log_likelihood_table>({table({0, 0, 3, 2}), table({4, 4, 0, 1})}), 2);
    ASSERT_EQ(later.features.size(), 6);
    // Cells are expected row by row with x running fastest.
    Point_Generic<int> const order[] = {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    for (int i = 0; i < 6; ++i) {
        Detection_Feature const& f = later.features[i];
        // A split feature keeps the coordinates of its cell in the original table, so its
        // likelihoods are still addressed by the original row and column and not from 0.
        EXPECT_EQ(f.position_range, (Rect{order[i].x, order[i].y, 1, 1})) << "feature " << i;
        // The one-cell view shares the table's cells.
        EXPECT_EQ(f.log_likelihood(order[i].y, order[i].x)[5], 5.0f);
        // global_correction_3 over a 24-wide region: index 1 right of column 2 of the coarse grid.
        EXPECT_EQ(f.extractions[0].lighting_index, order[i].x > 2 ? 1 : 0);
    }
    EXPECT_EQ(later.ll_scale, 0.5f);
    EXPECT_EQ(later.lighting_correction, 3);

    // With no records the stage is still valid, and the printed line can be checked for the stage
    // number, sampling name, normalisation and lighting correction alone.
    Stage_Model const none(stage_meta(3, false, 0, 3), Array<detection_feature_t>(),
                           Array<log_likelihood_table>(), 3);
    std::ostringstream printed;
    printed << none;
    EXPECT_EQ(printed.str(), "stage 3: full_overcomplete(unnorm)  0 feature(s)  lc: no_correction");
    std::ostringstream first_printed;
    first_printed << first;
    EXPECT_EQ(first_printed.str(), "stage 1: critical_sampling(norm)  3 feature(s)  lc: no_correction");
    // The printed sampling name comes from the metadata: 7 prints as unknown although the
    // constructor is given 3. Neither 7 nor the lighting kind is refused here, as there is no
    // feature that would need them.
    Stage odd = stage_meta(4, false, 5, 7);
    std::ostringstream odd_printed;
    odd_printed << Stage_Model(odd, Array<detection_feature_t>(), Array<log_likelihood_table>(), 3);
    EXPECT_EQ(odd_printed.str(), "stage 4: unknown(unnorm)  0 feature(s)  lc: global_correction_8");
}

// Each malformed record has to be refused while the stage is built, since the search would
// otherwise use its ranks, child offsets and codes as indices. Most cases differ from a
// well-formed record in a single point, so the refusal can be traced to that point.
TEST(StageModel, LoadTimeChecksOfWhatTheSearchReads) {
    using quantization::it2_node_t;
    // Builds a tree record with n coefficients, n weights and an n x n identity projection, so the
    // sizes agree and only the nodes given can be at fault.
    auto tree = [](int n, std::vector<it2_node_t> nodes) {
        detection_feature_t d;
        d.quantizer_type = model_io::integer_tree_2_quantizer;
        d.coefficients = Array<wavelet_coefficient_t>(n);
        d.weights = Array<float>(n);
        for (int i = 0; i < n; ++i) {
            d.coefficients[i] = coefficient(2, 2, 0, 0);
            d.weights[i] = 1.0f;
        }
        Float_Matrix p(n, n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c)
                p(r, c) = r == c ? 1.0f : 0.0f;
        d.projection = p;
        d.tree_nodes = array_of<it2_node_t>(nodes);
        return d;
    };
    // The smallest tree that branches: a threshold node on rank 0 whose offset 1 places its two
    // children directly after it. The nodes carry only the values 0 and 1, so a table over 0 to 1
    // covers them.
    it2_node_t const leaf{0, 0, 0, 0, 1, 0, 0.0f};
    it2_node_t const split{0, 2, 0, 0, 0, 1, 0.5f};
    detection_feature_t const good_tree = tree(8, {split, leaf, leaf});

    detection_feature_t band_4 = scalar({coefficient(2, 4, 0, 0)});
    detection_feature_t level_3 = scalar({coefficient(3, 0, 0, 0)});
    detection_feature_t level_1_band_3 = scalar({coefficient(1, 3, 0, 0)});
    detection_feature_t short_list = scalar({coefficient(2, 0, 0, 0)});
    // One threshold short of the twelve that a scalar feature must have.
    short_list.scalar_thresholds[0] = Array<float>(11);
    // Eight coefficients have the ranks 0 to 7, so rank 8 is the first one out of range.
    detection_feature_t far_rank = tree(8, {it2_node_t{0, 2, 8, 0, 0, 1, 0.5f}, leaf, leaf});
    // Offset 2 from node 0 puts the children at 2 and 3, but the list ends at 2. The first child
    // exists and the second does not, so the check has to cover both.
    detection_feature_t far_child = tree(8, {it2_node_t{0, 2, 0, 0, 0, 2, 0.5f}, leaf, leaf});
    // Offsets are relative, so 0 makes the node its own first child. As both the node and the
    // wanted code can be 0, a walk down the tree could come back here without end.
    detection_feature_t offset_0 = tree(8, {it2_node_t{0, 1, 0, 2, 0, 0, 0.0f}, leaf, leaf});
    // The types in use are 0 for a leaf, 1 for a code node and 2 for a threshold node; 3 is the
    // first value beyond them.
    detection_feature_t kind_3_node = tree(8, {it2_node_t{0, 3, 0, 0, 0, 0, 0.0f}});
    // The value 14 lies one past the table's last code 13. The fault sits in the second child, so
    // the check has to go through the whole node list and not just the root.
    detection_feature_t big_value = tree(8, {split, leaf, it2_node_t{0, 0, 0, 0, 14, 0, 0.0f}});
    // Rank 30 and offset 90 would each be refused in a tree of 8 coefficients. With 9 the nodes
    // are not looked at and the record is accepted.
    detection_feature_t skipped_shape = tree(9, {it2_node_t{0, 2, 30, 0, 0, 90, 0.5f}});

    // lo and hi are the ends of the code range in the single-cell table built for the case.
    struct check_case {
        detection_feature_t d;
        bool normalized;
        int lo, hi;
        bool accepted;
        char const* what;
    };
    // A table must cover each code the quantizer can return: twelve thresholds return 1 to 13, so
    // a range of 1 to 12 or 2 to 13 is refused. Level 1 band 3 depends on the stage and not on the
    // record, and so appears twice with opposite results.
    check_case const cases[] = {
        {scalar({coefficient(2, 0, 0, 0)}), false, 1, 13, true, "a well-formed scalar feature"},
        {scalar({coefficient(2, 0, 0, 0)}), false, 1, 12, false, "a table that misses code 13"},
        {scalar({coefficient(2, 0, 0, 0)}), false, 2, 13, false, "a table that misses code 1"},
        {band_4, false, 1, 13, false, "band 4"},
        {level_3, false, 1, 13, false, "level 3"},
        {level_1_band_3, true, 1, 13, false, "level 1 band 3 on a normalised stage"},
        {level_1_band_3, false, 1, 13, true, "level 1 band 3 on a plain stage"},
        {short_list, false, 1, 13, false, "eleven thresholds"},
        {good_tree, false, 0, 1, true, "a well-formed tree"},
        {far_rank, false, 0, 1, false, "a rank beyond the coefficients"},
        {far_child, false, 0, 1, false, "children beyond the node list"},
        {offset_0, false, 0, 1, false, "children at offset 0"},
        {kind_3_node, false, 0, 1, false, "node type 3"},
        {big_value, false, 0, 13, false, "a leaf value beyond the table"},
        {skipped_shape, false, 0, 1, true, "a tree of 9 coefficients is never evaluated"},
    };
    for (auto const& c : cases) {
        // Stage number 2 selects the path of later stages. The sampling follows the flag, 1 for
        // normalised and 2 for plain, and is passed on unchanged to the constructor.
        Stage const meta = stage_meta(2, c.normalized, 0, c.normalized ? 1 : 2);
        try {
            Stage_Model const s(meta, array_of<detection_feature_t>({c.d}),
                                array_of<log_likelihood_table>({table({0, 0, 1, 1}, c.lo, c.hi)}),
                                meta.sampling, "models/x");
            EXPECT_TRUE(c.accepted) << c.what << ": accepted";
        } catch (Exception const& e) {
            EXPECT_FALSE(c.accepted) << c.what << ": " << e.what();
            // A refusal must also say where it happened: the name given as the last argument, then
            // the stage number and the index of the feature.
            EXPECT_EQ(e.code(), ERR_IO_ERROR) << c.what;
            EXPECT_NE(std::string(e.what()).find("models/x: stage 2 feature 0"), std::string::npos)
                << e.what();
        }
    }

    // First-stage shapes.
    struct grid_case {
        // The sampling here is the constructor argument. The metadata keeps sampling 1 in all of
        // these cases, so the row with 2 shows that the argument is what gets checked.
        Rect grid;
        int sampling;
        bool accepted;
    };
    // The accepted sizes are not a plain upper bound: 8 x 7 is refused although both 6 x 6 and 8 x
    // 10 pass. A grid that starts at column 1 is refused even with an accepted size.
    grid_case const grids[] = {
        {{0, 0, 6, 6}, 1, true},  {{0, 0, 8, 10}, 1, true}, {{0, 0, 9, 8}, 1, false},
        {{0, 0, 8, 7}, 1, false}, {{1, 0, 6, 6}, 1, false}, {{0, 0, 6, 6}, 2, false},
    };
    // Only acceptance is compared here; the error code and text were covered by the feature cases
    // above.
    for (auto const& g : grids) {
        try {
            Stage_Model const s(stage_meta(1, true, 0, 1),
                                array_of<detection_feature_t>({scalar({coefficient(2, 0, 0, 0)})}),
                                array_of<log_likelihood_table>({table(g.grid)}), g.sampling, "models/x");
            EXPECT_TRUE(g.accepted) << g.grid.width << " x " << g.grid.height << " at " << g.grid.x;
        } catch (Exception const& e) {
            EXPECT_FALSE(g.accepted) << e.what();
        }
    }
}

} // namespace
