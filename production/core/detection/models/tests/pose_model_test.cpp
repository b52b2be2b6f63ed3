// Pose regressions and pose models built from the catalogue's pose records: the regression's documented
// results (default, division, clamping, not-a-number input), the printed forms, and copies that outlive
// their source.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/pose_model.hpp"
#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/detection/models/pose_regression_model.hpp"

namespace {

// Builds an input vector with the given leading values and zeros after them. The default size
// gives one entry per detector; values must not be longer than size, since the copy does not
// check.
Array<float> input(std::vector<float> const& values, int size = 15) {
    Array<float> x(size);
    x.fill(0.0f);
    for (int i = 0; i < int(values.size()); ++i)
        x[i] = values[i];
    return x;
}

Array<int> ints(std::vector<int> const& v) {
    Array<int> a(int(v.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = v[i];
    return a;
}

// Builds a regression block by hand in the form the catalogue stores: indices counted from 1, one
// weight for each numerator, no denominator indices, and the catalogue's default value 0 and
// denominator constant 0.2. Tests can then choose weights and bounds that force clamping.
Pose_Model_Meta_Data::regression_meta_data_t stored_block(std::vector<int> numerators,
                                                          std::vector<float> weights,
                                                          std::vector<int> constants, float lo, float hi) {
    Pose_Model_Meta_Data::regression_meta_data_t b;
    b.numerator_indices = ints(numerators);
    b.constant_indices = ints(constants);
    b.denominator_indices = Array<int>();
    b.parameters = Array<float>(int(weights.size()));
    for (int i = 0; i < int(weights.size()); ++i)
        b.parameters[i] = weights[i];
    b.default_value = 0.0f;
    b.denominator_constant = 0.2f;
    b.min_value = lo;
    b.max_value = hi;
    return b;
}

// The expected values follow one rule. With t the sum of the numerator and constant inputs, the
// result is the weighted numerator sum divided by t + 0.2, limited to the block's range. When |t|
// is not above 0.2 the result is the default, which also keeps t = -0.2 from giving a zero
// denominator.
TEST(PoseRegression, CatalogueRegressionResults) {
    Pose_Model_Meta_Data const& face = Pose_Model_Meta_Data::from_object_name("pose-y-r.4");
    Pose_Regression_Model const roll(face.face_roll_regression);
    Pose_Regression_Model const yaw(face.face_yaw_regression);
    float const p0 = roll.parameters[0];
    // The smallest float above 0.2f. Paired with the case of exactly 0.2f, it fixes the comparison
    // as strict.
    float const just_above = std::nextafter(0.2f, 1.0f);
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct regression_case {
        Pose_Regression_Model const* model;
        std::vector<float> x;
        float expected;
        char const* what;
    };
    // Roll input 0 is a numerator and input 1 a constant, so the two not-a-number cases cover both
    // lists. For the negative case, -22.8864 / -0.8 gives 28.608, a positive angle within the
    // bounds. The quotients are written in float arithmetic because they are compared exactly.
    regression_case const cases[] = {
        {&roll, {}, 0.0f, "all zero: the default"},
        {&roll, {0.0f, 1.0f}, 0.0f, "only an r0 detector: 0 / 1.2"},
        {&roll, {1.0f}, p0 / (1.0f + 0.2f), "only detector 0: P[0] / 1.2"},
        {&roll, {0.2f}, 0.0f, "|t| equal to the denominator constant: the default"},
        {&roll, {just_above}, p0 * just_above / (just_above + 0.2f), "|t| just above it divides"},
        {&roll, {-1.0f}, (p0 * -1.0f) / (-1.0f + 0.2f), "a negative total divides by t + 0.2"},
        {&roll, {nan, 1.0f}, 0.0f, "not a number in the total: the default"},
        {&roll, {0.0f, nan}, 0.0f, "not a number in a constant input: the default"},
        {&yaw, {1.0f}, yaw.parameters[0] / 1.2f, "face yaw of detector 0 alone"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.model->evaluate(input(c.x)), c.expected) << c.what;
    // The cases above take their parameters from the model itself, so wrong parameters would go
    // unnoticed there. These two use plain numbers: 22.8864 / 1.2 = 19.072 and 81.0887 / 1.2 =
    // 67.5739.
    EXPECT_NEAR(roll.evaluate(input({1.0f})), 19.072f, 1e-3f);
    EXPECT_NEAR(yaw.evaluate(input({1.0f})), 67.5739f, 1e-3f);

    // With an input of 1 the unclamped results are 100 / 1.2 = 83.3 and its negative, both outside
    // -45 to 45. Index 1 refers to the only element of the one-element input.
    Pose_Regression_Model const steep(stored_block({1}, {100.0f}, {}, -45.0f, 45.0f));
    Pose_Regression_Model const falling(stored_block({1}, {-100.0f}, {}, -45.0f, 45.0f));
    EXPECT_EQ(steep.evaluate(input({1.0f}, 1)), 45.0f) << "above max_value";
    EXPECT_EQ(falling.evaluate(input({1.0f}, 1)), -45.0f) << "below min_value";
    // 200 / 1.2 = 166.7, so the wider yaw range is exceeded as well.
    Pose_Regression_Model const wide(stored_block({1}, {200.0f}, {}, -90.0f, 90.0f));
    EXPECT_EQ(wide.evaluate(input({1.0f}, 1)), 90.0f) << "above a yaw bound";
    EXPECT_EQ(wide.evaluate(input({-1.0f}, 1)), 90.0f) << "a negative total: -200 / -0.8 is above the bound";
    Pose_Regression_Model const wide_falling(stored_block({1}, {-200.0f}, {}, -90.0f, 90.0f));
    EXPECT_EQ(wide_falling.evaluate(input({1.0f}, 1)), -90.0f) << "below a yaw bound";
}

TEST(PoseRegression, PrintedFormAndCopies) {
    Pose_Model_Meta_Data const& face = Pose_Model_Meta_Data::from_object_name("pose-y-r.4");
    // Held by pointer so that the source can be destroyed before its copy is used.
    auto source = std::make_unique<Pose_Regression_Model>(face.face_roll_regression);
    std::ostringstream printed;
    printed << *source;
    std::string const text = printed.str();
    // rfind with position 0 can match only at the start, so this is a prefix test. The record
    // stores 2, 5, 8, 11, 14; the model prints them counted from 0.
    EXPECT_EQ(text.rfind("pose regression model: \n  - constant_indices      : [1, 4, 7, 10, 13]\n", 0), 0u)
        << text;
    EXPECT_NE(text.find("\n  - denominator_indices   : []\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  - numerator_indices     : [0, 2, 3, 5, 6, 8, 9, 11, 12, 14]\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  - default_value         : 0\n  - denominator_constant  : 0.2\n"),
              std::string::npos)
        << text;

    Pose_Regression_Model const copy = *source;
    // From here on the copy must stand on its own: its arrays are read and printed after the
    // source is gone.
    source.reset();
    EXPECT_EQ(copy.constant_indices.size(), 5);
    EXPECT_EQ(copy.constant_indices[4], 13);
    EXPECT_EQ(copy.parameters.size(), 10);
    std::ostringstream again;
    again << copy;
    // Comparing the whole text covers every printed field, not just the few checked above.
    EXPECT_EQ(again.str(), text);
}

// Builds a model from each record and checks what is converted (full detector names, indices
// counted from 0), what is copied (the pair tables), the printed layout, and a copy used after the
// model is destroyed.
TEST(PoseModel, BuiltFromTheCatalogueRecords) {
    struct model_case {
        char const* key;
        char const* detector_0;
        char const* detector_7;
        char const* detector_14;
    };
    // The first, the frontal and the last detector. Each name has its version appended, and within
    // pose-y-r.4 the versions differ: 5, 3 and 4.
    model_case const cases[] = {
        {"pose-y-r.4", "face-yp90-yi45-p0-pi45-rp30-ri30.5", "face-y0-yi60-p0-pi45-r0-ri30.3",
         "face-yn90-yi45-p0-pi45-rn30-ri30.4"},
        {"pose-y-r.5", "head-yp90-yi45-p0-pi45-rp30-ri30.5", "head-y0-yi45-p0-pi45-r0-ri30.4a",
         "head-yn90-yi45-p0-pi45-rn30-ri30.5"},
    };
    for (auto const& c : cases) {
        Pose_Model_Meta_Data const& record = Pose_Model_Meta_Data::from_object_name(c.key);
        auto model = std::make_unique<Pose_Model>(record);
        SCOPED_TRACE(c.key);
        EXPECT_EQ(model->full_name, c.key);
        // Stops the test on a wrong size, since elements up to 14 are read next.
        ASSERT_EQ(model->detector_names.size(), 15);
        EXPECT_EQ(model->detector_names[0], c.detector_0);
        EXPECT_EQ(model->detector_names[7], c.detector_7);
        EXPECT_EQ(model->detector_names[14], c.detector_14);
        // The record's 2, 5, 8, 11, 14 less one. Code that indexes detector_names or an input
        // vector with these must not subtract again. The parentheses around the braced vector keep
        // its commas from splitting the macro's arguments.
        EXPECT_EQ(std::vector<int>(model->face_roll_regression.constant_indices.begin(),
                                   model->face_roll_regression.constant_indices.end()),
                  (std::vector<int>{1, 4, 7, 10, 13}));
        EXPECT_EQ(std::vector<int>(model->face_yaw_regression.constant_indices.begin(),
                                   model->face_yaw_regression.constant_indices.end()),
                  (std::vector<int>{6, 7, 8}));
        // This regression has five inputs of its own, not the 15 detectors: the middle one is the
        // constant and the other four are numerators.
        EXPECT_EQ(std::vector<int>(model->landmark_yaw_regression.constant_indices.begin(),
                                   model->landmark_yaw_regression.constant_indices.end()),
                  (std::vector<int>{2}));
        EXPECT_EQ(std::vector<int>(model->landmark_yaw_regression.numerator_indices.begin(),
                                   model->landmark_yaw_regression.numerator_indices.end()),
                  (std::vector<int>{0, 1, 3, 4}));
        for (auto const* r :
             {&model->face_roll_regression, &model->face_yaw_regression, &model->landmark_yaw_regression})
            EXPECT_EQ(r->denominator_indices.size(), 0);
        // Copies of the record's tables, with storage of their own.
        EXPECT_NE(model->scale_offsets.storage(), record.scale_offsets.storage());
        EXPECT_NE(model->average_overlap_ratio.storage(), record.average_overlap_ratio.storage());
        EXPECT_NE(model->positional_offsets.storage(), record.positional_offsets.storage());
        for (int k = 0; k < 15; ++k) {
            EXPECT_EQ(model->positional_offsets(k, k), (Point_Generic<float>{0.0f, 0.0f}));
            EXPECT_EQ(model->scale_offsets(k, k), 1.0f);
            for (int j = 0; j < 15; ++j)
                EXPECT_EQ(model->average_overlap_ratio(k, j), record.average_overlap_ratio(k, j));
        }
        EXPECT_EQ(model->scale_offsets.get_rect(), (Rect_Generic<int>{0, 0, 15, 15}));

        std::ostringstream printed;
        printed << *model;
        std::string const text = printed.str();
        // The full name opens the text, followed by the detectors numbered from 0.
        std::string const head = std::string(c.key) + ": \n\ndetector 0: " + c.detector_0 + "\n";
        // On failure only the first 200 characters are shown, as the full text includes three 15
        // by 15 tables.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("\naverage_overlap_ratio:\n"), std::string::npos);
        EXPECT_NE(text.find("\n\nface_roll_regression:\npose regression model: \n"), std::string::npos);
        EXPECT_NE(text.find("\n\n\nface_yaw_regression:\n"), std::string::npos);
        EXPECT_NE(text.find("\n\n\nlandmark_yaw_regression:\n"), std::string::npos);
        EXPECT_NE(text.find("\n\npositional_offsets:\n         (0, 0)"), std::string::npos);
        // The last row of scale_offsets ends with 1 (the diagonal), then an empty line.
        EXPECT_EQ(text.substr(text.size() - 12), "         1\n\n");

        Pose_Model const copy = *model;
        // Destroys the source, so the names, tables and regressions read below can come only from
        // the copy.
        model.reset();
        EXPECT_EQ(copy.detector_names[7], c.detector_7);
        EXPECT_EQ(copy.scale_offsets(3, 3), 1.0f);
        std::ostringstream again;
        again << copy;
        EXPECT_EQ(again.str(), text);
    }
}

} // namespace
