// The two pose records: lookups, the detectors they combine, the regression blocks, and the pair tables
// (the frontal row as the catalogue tables give it, diagonals, reciprocity, bounds, symmetry and zeros).

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/general/exception.hpp"

namespace pose_model_meta_data_test_cases {

namespace {

// Parses straight to the nearest float, so table entries can be compared with EXPECT_EQ. A double
// literal would not do: 0.2f widened to double differs from 0.2.
float f32(char const* decimal) {
    return std::strtof(decimal, nullptr);
}

// Five yaws times three rolls. The detector lists have n entries and the pair tables are n by n.
constexpr int n = 15;
// Counted from 0: 7 / 3 = 2 selects y0 and 7 % 3 = 1 selects r0 in the order that
// DetectorsInYawMajorRollMinorOrder checks.
constexpr int frontal = 7;

// A key must match name, dot and version exactly. A failed lookup is an exception and not a null
// result, so each case runs in its own try block and either outcome is compared with the expected
// version.
TEST(PoseCatalogue, LookupByObjectName) {
    struct lookup_case {
        char const* key;
        char const* version; // null: not found
        char const* family;
    };
    // Besides the two valid keys these are near misses: no version, an empty version, the versions
    // on either side, a different case, a trailing blank, a detector's name and the empty key.
    lookup_case const cases[] = {
        {"pose-y-r.4", "4", "yaw_roll_face_detectors.2"},
        {"pose-y-r.5", "5", "yaw_roll_face_detectors.3"},
        {"pose-y-r", nullptr, nullptr},
        {"pose-y-r.", nullptr, nullptr},
        {"pose-y-r.6", nullptr, nullptr},
        {"pose-y-r.3", nullptr, nullptr},
        {"Pose-y-r.4", nullptr, nullptr},
        {"pose-y-r.4 ", nullptr, nullptr},
        {"face-y0-yi60-p0-pi45-r0-ri30.3", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (auto const& c : cases) {
        try {
            Pose_Model_Meta_Data const& r = Pose_Model_Meta_Data::from_object_name(c.key);
            // Reached only when the lookup did not throw. For a key that should be absent the
            // assertion leaves the test here, before the null version and family are used in the
            // comparisons below.
            ASSERT_NE(c.version, nullptr) << "\"" << c.key << "\" found";
            EXPECT_EQ(r.name, "pose-y-r");
            EXPECT_EQ(r.version, c.version);
            EXPECT_EQ(r.family, c.family);
            // A second lookup gives the same object, so the reference denotes one shared record
            // and not a copy made for each call.
            EXPECT_EQ(&Pose_Model_Meta_Data::from_object_name(c.key), &r);
        } catch (Exception const& e) {
            // Also catches a throw for a key that should exist; its version is not null, so the
            // case fails with the exception's text.
            EXPECT_EQ(c.version, nullptr) << "\"" << c.key << "\": " << e.what();
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED);
            // The message is matched letter by letter, spelling included, so this string has to
            // change together with the message itself.
            EXPECT_NE(std::string(e.what()).find("occured in function from_object_name()"), std::string::npos)
                << e.what();
        }
    }
    // The registry holds these two records and no others, in ascending version order.
    auto const& list = Pose_Model_Meta_Data::registry();
    ASSERT_EQ(list.count(), 2);
    EXPECT_EQ(list[0]->version, "4");
    EXPECT_EQ(list[1]->version, "5");
}

// Rebuilds each detector name from its index: k / 3 picks the yaw and k % 3 the roll. For k = 5
// that is yp45 and rn30. Regression indices and pair table rows count detectors in this same
// order, so reordering the list would silently give them other meanings.
TEST(PoseCatalogue, DetectorsInYawMajorRollMinorOrder) {
    char const* const yaws[] = {"yp90", "yp45", "y0", "yn45", "yn90"};
    char const* const rolls[] = {"rp30", "r0", "rn30"};
    for (char const* key : {"pose-y-r.4", "pose-y-r.5"}) {
        Pose_Model_Meta_Data const& r = Pose_Model_Meta_Data::from_object_name(key);
        ASSERT_EQ(r.detector_names.size(), n) << key;
        std::string const part = r.version == "4" ? "face-" : "head-";
        for (int k = 0; k < n; ++k) {
            auto const& d = r.detector_names[k];
            SCOPED_TRACE(std::string(key) + " detector " + std::to_string(k) + " " + d.name);
            std::string const yaw = yaws[k / 3];
            // Only the y0 detectors of version 4, k = 6 to 8, use yi60. So k = 7 there gives
            // face-y0-yi60-p0-pi45-r0-ri30, while version 5 gives head-y0-yi45-p0-pi45-r0-ri30.
            std::string const yi = r.version == "4" && yaw == "y0" ? "yi60" : "yi45";
            EXPECT_EQ(d.name, part + yaw + "-" + yi + "-p0-pi45-" + rolls[k % 3] + "-ri30");
            // Resolves name and version in the detection catalogue, which ties the two catalogues
            // together: a detector must belong to the same family as the pose record that lists
            // it.
            Detection_Model_Meta_Data const* detector =
                Detection_Model_Meta_Data::from_object_name(d.name + "." + d.version);
            EXPECT_EQ(detector->family, r.family);
            if (r.version == "5") {
                // In version 5 the frontal detector is the one exception to version 5. The
                // versions in the other record are not uniform and are not compared here.
                EXPECT_EQ(d.version, k == frontal ? "4a" : "5");
            }
        }
    }
}

// Checks the three regression blocks of both records against decimal strings. The index lists are
// compared as stored, counted from 1; the shift to 0 happens when a Pose_Regression_Model is built
// from a block.
TEST(PoseCatalogue, RegressionBlocks) {
    struct block_case {
        char const* key;
        // A pointer to member lets one loop read whichever of the three blocks a case names.
        Pose_Model_Meta_Data::regression_meta_data_t Pose_Model_Meta_Data::*block;
        std::vector<int> constant_indices;
        std::vector<int> numerator_indices;
        std::vector<char const*> parameters;
        float min_value, max_value;
    };
    // Counted from 1, these are the r0 detectors: index 5 is k = 4, and 4 % 3 = 1. The numerators
    // are the other ten, so each of the 15 detectors is in exactly one of the two lists.
    std::vector<int> const roll_constants = {2, 5, 8, 11, 14};
    std::vector<int> const roll_numerators = {1, 3, 4, 6, 7, 9, 10, 12, 13, 15};
    // The three y0 detectors, k = 6 to 8 when counted from 0. The remaining twelve are the
    // numerators, each with its own parameter.
    std::vector<int> const yaw_constants = {7, 8, 9};
    std::vector<int> const yaw_numerators = {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15};
    block_case const cases[] = {
        {"pose-y-r.4",
         &Pose_Model_Meta_Data::face_roll_regression,
         roll_constants,
         roll_numerators,
         {"22.8864", "-21.5619", "15.8489", "-43.2065", "36.933", "-31.6053", "37.4643", "-17.7848", "30.627",
          "-24.6949"},
         -45,
         45},
        {"pose-y-r.4",
         &Pose_Model_Meta_Data::face_yaw_regression,
         yaw_constants,
         yaw_numerators,
         {"81.0887", "82.2281", "69.2505", "-1.97632", "-2.01016", "5.23756", "-6.29352", "-0.112574",
          "-8.88626", "-69.3043", "-73.7168", "-71.2313"},
         -90,
         90},
        {"pose-y-r.4",
         &Pose_Model_Meta_Data::landmark_yaw_regression,
         {3},
         {1, 2, 4, 5},
         {"-91.859", "-11.3976", "15.8895", "75.2933"},
         -90,
         90},
        {"pose-y-r.5",
         &Pose_Model_Meta_Data::face_roll_regression,
         roll_constants,
         roll_numerators,
         {"4.80357", "-24.5489", "21.0393", "-43.7496", "46.1399", "-36.7051", "46.7814", "-16.4948",
          "34.1174", "-3.2832"},
         -45,
         45},
        {"pose-y-r.5",
         &Pose_Model_Meta_Data::face_yaw_regression,
         yaw_constants,
         yaw_numerators,
         {"22.3509", "88.2103", "92.9712", "30.8388", "0.403074", "3.60904", "-4.14427", "-10.4927",
          "-33.7922", "-79.3513", "-70.7598", "-24.4026"},
         -90,
         90},
        {"pose-y-r.5",
         &Pose_Model_Meta_Data::landmark_yaw_regression,
         {3},
         {1, 2, 4, 5},
         {"-91.3658", "-11.1493", "12.9222", "81.5857"},
         -90,
         90},
    };
    for (auto const& c : cases) {
        auto const& b = Pose_Model_Meta_Data::from_object_name(c.key).*(c.block);
        // The parameter count tells the blocks apart in a failure message: 10 for face roll, 12
        // for face yaw and 4 for landmark yaw.
        SCOPED_TRACE(std::string(c.key) + ", " + std::to_string(c.parameters.size()) + " parameters");
        EXPECT_EQ(std::vector<int>(b.constant_indices.begin(), b.constant_indices.end()), c.constant_indices);
        EXPECT_EQ(std::vector<int>(b.numerator_indices.begin(), b.numerator_indices.end()),
                  c.numerator_indices);
        EXPECT_EQ(b.denominator_indices.size(), 0);
        // Has to stop the test on a mismatch, because the loop below indexes both lists up to this
        // size.
        ASSERT_EQ(b.parameters.size(), int(c.parameters.size()));
        for (int i = 0; i < b.parameters.size(); ++i)
            EXPECT_EQ(b.parameters[i], f32(c.parameters[i])) << "parameter " << i;
        EXPECT_EQ(b.default_value, 0.0f);
        EXPECT_EQ(b.denominator_constant, f32("0.2"));
        EXPECT_EQ(b.min_value, c.min_value);
        EXPECT_EQ(b.max_value, c.max_value);
    }
}

// Expected values for one record. The three lists hold only the row of the frontal detector, one
// entry for each column, but the bounds apply to the whole table.
struct frontal_row {
    char const* key;
    std::vector<char const*> overlap;
    std::vector<char const*> scale;
    std::vector<std::pair<char const*, char const*>> position;
    // One range serves both the x and the y offsets.
    float position_bound_lo, position_bound_hi;
    // Since scale entries (a, b) and (b, a) are reciprocal, the two bounds are nearly reciprocal
    // too: 0.7954 * 1.2572 is about 1.
    float scale_bound_lo, scale_bound_hi;
};

std::vector<frontal_row> frontal_rows() {
    return {
        {"pose-y-r.4",
         {"0.59245", "0.70863", "0.700241", "0.761668", "0.768569", "0.700272", "0.799613", "0.736032",
          "0.796221", "0.741374", "0.788174", "0.791536", "0.732889", "0.761252", "0.643455"},
         {"0.679836", "0.70703", "0.737461", "0.708628", "0.721803", "0.699446", "1.00238", "1", "0.994235",
          "0.715094", "0.708062", "0.696161", "0.747166", "0.704265", "0.638606"},
         {{"-4.45393", "2.31148"},
          {"-5.98345", "1.13358"},
          {"-2.99804", "-0.352023"},
          {"-5.10119", "1.12323"},
          {"-4.84698", "-0.310093"},
          {"-3.85933", "-2.35281"},
          {"0.41303", "-0.228973"},
          {"0", "0"},
          {"-0.444525", "-0.603625"},
          {"3.51735", "-2.3241"},
          {"4.68582", "-0.419887"},
          {"4.91672", "1.0044"},
          {"3.17164", "-0.482505"},
          {"5.80891", "1.10532"},
          {"4.23053", "3.22575"}},
         -15.31f,
         15.39f,
         0.5591f,
         1.7884f},
        {"pose-y-r.5",
         {"0.22682", "0.292659", "0.57493", "0.582772", "0.593636", "0.629137", "0.786838", "1", "0.78477",
          "0.653687", "0.596535", "0.578213", "0.620726", "0.291643", "0.23706"},
         {"0.870055", "0.900451", "0.886978", "1.00052", "0.982198", "0.992417", "1.0398", "1", "1.04765",
          "1.0083", "0.981961", "1.02011", "0.906923", "0.887988", "0.85429"},
         {{"-9.13082", "4.5606"},
          {"-9.03605", "1.90086"},
          {"-3.30062", "0.12593"},
          {"-2.90922", "-0.924012"},
          {"-4.13583", "0.749349"},
          {"-0.547799", "-1.96839"},
          {"0.32048", "1.62909"},
          {"0", "0"},
          {"-0.397491", "1.50624"},
          {"0.419132", "-1.84611"},
          {"4.04658", "0.71488"},
          {"2.75996", "-1.04101"},
          {"2.85206", "-0.256647"},
          {"9.00772", "1.79827"},
          {"8.91056", "4.30818"}},
         -21.23f,
         21.25f,
         0.7954f,
         1.2572f},
    };
}

// The frontal row is compared exactly, entry by entry. The remaining rows are checked only through
// properties: unit scale and zero offset on the diagonal, reciprocal scales, and the bounds.
TEST(PoseCatalogue, PairTables) {
    for (frontal_row const& row : frontal_rows()) {
        Pose_Model_Meta_Data const& r = Pose_Model_Meta_Data::from_object_name(row.key);
        SCOPED_TRACE(row.key);
        // The two float tables share a type and fit one loop; the offsets are a table of points
        // and are checked separately. The extra parentheses keep the preprocessor from splitting
        // the braced list at its commas.
        for (auto const* m : {&r.average_overlap_ratio, &r.scale_offsets}) {
            EXPECT_EQ(m->get_rect(), (Rect_Generic<int>{0, 0, n, n}));
        }
        EXPECT_EQ(r.positional_offsets.get_rect(), (Rect_Generic<int>{0, 0, n, n}));
        for (int b = 0; b < n; ++b) {
            EXPECT_EQ(r.average_overlap_ratio(frontal, b), f32(row.overlap[b])) << "column " << b;
            EXPECT_EQ(r.scale_offsets(frontal, b), f32(row.scale[b])) << "column " << b;
            EXPECT_EQ(r.positional_offsets(frontal, b).x, f32(row.position[b].first)) << "column " << b;
            EXPECT_EQ(r.positional_offsets(frontal, b).y, f32(row.position[b].second)) << "column " << b;
        }
        for (int a = 0; a < n; ++a) {
            EXPECT_EQ(r.scale_offsets(a, a), 1.0f) << a;
            EXPECT_EQ(r.positional_offsets(a, a), (Point_Generic<float>{0.0f, 0.0f})) << a;
            for (int b = 0; b < n; ++b) {
                float const s = r.scale_offsets(a, b);
                // The stored values are rounded decimals, so the product is 1 only approximately.
                // In version 5 the entry (7, 0) is 0.870055, so (0, 7) has to be close to 1.14935.
                EXPECT_NEAR(s * r.scale_offsets(b, a), 1.0f, 6e-6f) << a << ", " << b;
                EXPECT_GE(s, row.scale_bound_lo) << a << ", " << b;
                EXPECT_LE(s, row.scale_bound_hi) << a << ", " << b;
                Point_Generic<float> const p = r.positional_offsets(a, b);
                for (float v : {p.x, p.y}) {
                    EXPECT_GE(v, row.position_bound_lo) << a << ", " << b;
                    EXPECT_LE(v, row.position_bound_hi) << a << ", " << b;
                }
                // The diagonal is not required to be 1 here, because in version 4 the entry (7, 7)
                // is 0.736032.
                float const o = r.average_overlap_ratio(a, b);
                EXPECT_GE(o, 0.0f);
                EXPECT_LE(o, 1.0f);
            }
        }
    }
}

// The two overlap tables follow different rules, so code that reads them can't assume symmetry or
// a unit diagonal in general: version 5 has both, version 4 has neither.
TEST(PoseCatalogue, OverlapTableShapes) {
    Pose_Model_Meta_Data const& head = Pose_Model_Meta_Data::from_object_name("pose-y-r.5");
    int zeros = 0;
    for (int a = 0; a < n; ++a) {
        EXPECT_EQ(head.average_overlap_ratio(a, a), 1.0f);
        for (int b = 0; b < n; ++b) {
            EXPECT_EQ(head.average_overlap_ratio(a, b), head.average_overlap_ratio(b, a)) << a << ", " << b;
            if (head.average_overlap_ratio(a, b) == 0.0f) ++zeros;
        }
    }
    // (3, 15), (7, 9), (7, 15) and (10, 15) counted from 1, and their mirrors.
    std::pair<int, int> const zero_pairs[] = {{2, 14}, {6, 8}, {6, 14}, {9, 14}};
    for (auto const& [a, b] : zero_pairs) {
        EXPECT_EQ(head.average_overlap_ratio(a, b), 0.0f) << a << ", " << b;
        EXPECT_EQ(head.average_overlap_ratio(b, a), 0.0f) << b << ", " << a;
    }
    // Four pairs and their mirrors make 8. Together with the loop above, this count shows that no
    // other entry is zero.
    EXPECT_EQ(zeros, 8);

    Pose_Model_Meta_Data const& face = Pose_Model_Meta_Data::from_object_name("pose-y-r.4");
    bool symmetric = true;
    for (int a = 0; a < n; ++a) {
        // Every diagonal entry of this table stays well below 1; the frontal one, 0.736032, lies
        // just under the upper bound.
        EXPECT_GE(face.average_overlap_ratio(a, a), f32("0.4614")) << a;
        EXPECT_LE(face.average_overlap_ratio(a, a), f32("0.7361")) << a;
        for (int b = 0; b < n; ++b)
            symmetric = symmetric && face.average_overlap_ratio(a, b) == face.average_overlap_ratio(b, a);
    }
    // One unequal pair is enough. A table rebuilt by mirroring one half would fail here.
    EXPECT_FALSE(symmetric);
}

} // namespace

} // namespace pose_model_meta_data_test_cases
