// Pose determination on a pose model record built here (15 detectors in catalogue order, neutral
// offsets, a yaw regression weighting each detector by its sector's yaw): the parameters, the grouping
// cases, the regressions, the final overlap removal and the refusals of foreign input.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/pose_model.hpp"
#include "core/detection/polygon.hpp"
#include "core/detection/pose_determination.hpp"

namespace pose_determination_test_cases {

namespace {

namespace pd = pose_determination;

// Index i / 3 selects from this table and from sector_yaws, so the two must stay in step. They run
// from +90 down to -90, the reverse of the sector numbers, where sector 0 is yn90.
char const* const yaw_codes[] = {"yp90", "yp45", "y0", "yn45", "yn90"};
float const sector_yaws[] = {90, 45, 0, -45, -90};
char const* const roll_codes[] = {"rp30", "r0", "rn30"};

// Three consecutive numbers share a yaw and differ in roll: 7 gives 7 / 3 = 2 and 7 % 3 = 1, hence
// y0 and r0. The y0 names carry yi60 where the others carry yi45. Valid numbers are 0 to 14.
std::string detector_name(int i) {
    std::string const yaw = yaw_codes[i / 3];
    return yaw == "y0" ? "face-y0-yi60-p0-pi45-" + std::string(roll_codes[i % 3]) + "-ri30"
                       : "face-" + yaw + "-yi45-p0-pi45-" + roll_codes[i % 3] + "-ri30";
}

template <class T> Array<T> array_of(std::vector<T> const& values) {
    Array<T> a(int(values.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = values[i];
    return a;
}

// Stored regression indices count from 1.
std::unique_ptr<Pose_Model> make_model(std::vector<std::string> const& names) {
    Pose_Model_Meta_Data record;
    record.name = "pose-y-r";
    record.version = "4";
    int const n = int(names.size());
    record.detector_names = Array<Pose_Model_Meta_Data::detector_name_t>(n);
    // The version is stored apart from the name; detection() appends the same 3 as ".3", and the
    // two must agree for a lookup to succeed.
    for (int i = 0; i < n; ++i)
        record.detector_names[i] = {names[i], "3"};
    record.positional_offsets = Matrix<Point_Generic<float>>(n, n);
    record.scale_offsets = Float_Matrix(n, n);
    record.average_overlap_ratio = Float_Matrix(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Zero shifts and unit scales let the cases below expect plain weighted means of the
            // members' positions.
            record.positional_offsets(i, j) = {0.0f, 0.0f};
            record.scale_offsets(i, j) = 1.0f;
            record.average_overlap_ratio(i, j) = 0.5f;
        }
    std::vector<int> indices;
    std::vector<float> weights;
    // Weights go by position in the list, not by the name found there. When a name is left out,
    // the detectors after it move up and may take another sector's weight.
    for (int i = 0; i < n; ++i)
        indices.push_back(i + 1), weights.push_back(sector_yaws[(i / 3) % 5]);
    auto& yaw = record.face_yaw_regression;
    yaw.numerator_indices = array_of(indices);
    yaw.parameters = array_of(weights);
    // Joins the sum of the inputs in the denominator, which is why expected yaws below divide by
    // 4.001 or 0.401 and not by 4 or 0.4.
    yaw.denominator_constant = 0.001f;
    yaw.default_value = 0.0f, yaw.min_value = -90.0f, yaw.max_value = 90.0f;
    record.face_roll_regression = yaw;
    record.face_roll_regression.parameters = Array<float>(n);
    // Landmark yaw takes one score per sector instead of one per detector, so both arrays are
    // replaced by five entries. The weights follow the sector numbers and start at -90, unlike
    // sector_yaws.
    record.landmark_yaw_regression = yaw;
    record.landmark_yaw_regression.numerator_indices = array_of(std::vector<int>{1, 2, 3, 4, 5});
    record.landmark_yaw_regression.parameters = array_of(std::vector<float>{-90, -45, 0, 45, 90});
    return std::make_unique<Pose_Model>(record);
}

std::unique_ptr<Pose_Model> catalogue_like_model() {
    std::vector<std::string> names;
    for (int i = 0; i < 15; ++i)
        names.push_back(detector_name(i));
    return make_model(names);
}

// These numbers must match the layout of detector_name: three times the yaw position plus the roll
// position, so 7 = 3 * 2 + 1.
constexpr int frontal = 7;  // y0 r0
constexpr int y0_rp30 = 6;  // y0 rp30
constexpr int yn45_r0 = 10; // yn45 r0

// The name carries the version because detector_index matches the full name, version included.
Detected_Object detection(int detector, float x, float y, float scale, float confidence) {
    Detected_Object d;
    d.set_model_name(detector_name(detector) + ".3");
    d.x = x, d.y = y, d.scale_factor = scale, d.confidence = confidence;
    return d;
}

// The number in each entry only picks the list; nothing ties it to the name inside the detection,
// and the foreign name case relies on that. Entries with the same number are appended in the order
// given.
Array<Array_List<Detected_Object>> lists_of(std::vector<std::pair<int, Detected_Object>> const& entries) {
    Array<Array_List<Detected_Object>> lists(15);
    for (auto const& [i, d] : entries)
        lists[i].append(d);
    return lists;
}

TEST(PoseDetermination, ParametersFollowTheDetectorNames) {
    auto const model = catalogue_like_model();
    pd::parameters_t const p = pd::initialize_parameters(*model);
    EXPECT_EQ(p.frontal_detector, frontal);
    // Each sector's reference is its r0 detector. Sector 0 is yn90, so the detector numbers fall
    // as the sectors rise.
    std::vector<int> const references = {13, 10, 7, 4, 1};
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(p.sector_reference_detectors[s], references[s]) << "sector " << s;
    EXPECT_EQ(p.detector_sectors[0], pd::YP90);
    // Detector 11 is the last of the yn45 group, since 11 / 3 = 3, which shows that detectors
    // other than r0 get their sector too.
    EXPECT_EQ(p.detector_sectors[11], pd::YN45);
    EXPECT_EQ(pd::detector_index(*model, detector_name(3) + ".3"), 3);
    EXPECT_EQ(pd::detector_index(*model, detector_name(3)), -1) << "the version is part of the name";

    // The other two y0 detectors remain, so it is the missing r0 alone that must cause the
    // refusal.
    std::vector<std::string> names;
    for (int i = 0; i < 15; ++i)
        if (i != frontal) names.push_back(detector_name(i));
    // Returns the code of the exception, or 0 if the parameters were accepted, so that an
    // unexpected success fails the comparison with ERR_FATAL.
    auto const fatal = [&](std::vector<std::string> const& list) {
        auto const broken = make_model(list);
        try {
            pd::initialize_parameters(*broken);
        } catch (Exception const& e) {
            return e.code();
        }
        return 0;
    };
    EXPECT_EQ(fatal(names), ERR_FATAL) << "no y0/r0 detector";
    names.clear();
    // The frontal detector stays in this list, so the refusal has to come from the yn45 sector
    // lacking its reference.
    for (int i = 0; i < 15; ++i)
        if (i != yn45_r0) names.push_back(detector_name(i));
    EXPECT_EQ(fatal(names), ERR_FATAL) << "a sector without r0";
}

TEST(PoseDetermination, SmallRules) {
    // Sectors two apart are compatible and sectors three apart are not. The pair 5 and 4 is
    // refused although the numbers are neighbours, because sectors end at 4.
    EXPECT_TRUE(pd::sectors_compatible(1, 3));
    EXPECT_FALSE(pd::sectors_compatible(1, 4));
    EXPECT_FALSE(pd::sectors_compatible(0, 3));
    EXPECT_TRUE(pd::sectors_compatible(2, 2));
    EXPECT_FALSE(pd::sectors_compatible(5, 4));

    Pose_Regression_Model r;
    // Indices count from 0 here, as this model goes straight to evaluate_regression and not
    // through a stored record.
    r.numerator_indices = array_of(std::vector<int>{0});
    r.parameters = array_of(std::vector<float>{10.0f});
    r.denominator_constant = 0.5f, r.default_value = 33.0f, r.min_value = -100.0f, r.max_value = 100.0f;
    // An input sum whose size only equals the constant yields the default; the formula would have
    // given 5 / 1 = 5.
    EXPECT_EQ(pd::evaluate_regression(array_of(std::vector<float>{0.5f}), r), 33.0f) << "|den| == constant";
    EXPECT_EQ(pd::evaluate_regression(array_of(std::vector<float>{-0.5f}), r), 33.0f);
    // 10 * 1.5 / (1.5 + 0.5) = 7.5, inside the limits of -100 and 100.
    EXPECT_EQ(pd::evaluate_regression(array_of(std::vector<float>{1.5f}), r), 7.5f);

    auto const model = catalogue_like_model();
    Array<Array<Detected_Object>> landmarks(5);
    Detected_Object found, missing;
    found.model_category = 3, found.confidence = 0.8f;
    // The high confidence is there to show up in the score if an entry without a category were
    // ever counted.
    missing.confidence = 5.0f;
    landmarks[0] = array_of(std::vector<Detected_Object>{found, missing});
    landmarks[1] = array_of(std::vector<Detected_Object>{found, found});
    // Only the found entry adds to the sum, but both count in the divisor: 0.8 / 2 = 0.4. Sector 1
    // on the next line is not divided, so its two entries give 1.6.
    EXPECT_FLOAT_EQ(pd::landmark_sector_score(landmarks[0], 0), 0.4f) << "divided by the entries";
    EXPECT_FLOAT_EQ(pd::landmark_sector_score(landmarks[1], 1), 1.6f) << "plain sum";
    Array<bool> searched(5);
    // Sector 1 holds a score of 1.6 but is marked as not searched, so it must not pull the yaw;
    // with it the result would be about -54 instead of about -89.8.
    for (int sector = 0; sector < 5; ++sector)
        searched[sector] = sector == 0;
    // g = (0.4, 0, ...): yaw = -90 x 0.4 / (0.4 + 0.001).
    EXPECT_FLOAT_EQ(pd::yaw_from_landmarks(landmarks, *model, searched), -90.0f * 0.4f / 0.401f);
}

// Squares far apart skip the polygons; near the distance where that starts, on either axis and across a
// corner, the overlap still equals the one measured on the polygons themselves.
TEST(PoseDetermination, SquareOverlapNearTheDistanceWherePolygonsAreSkipped) {
    // Intersection over union, with intersections under 1e-5 taken as none. The results are
    // compared for exact equality below, so even the order of the float operations matters here.
    auto polygon_overlap = [](Detected_Object const& a, Detected_Object const& b) {
        std::vector<Point_Generic<float>> const sa = pd::detection_square(a), sb = pd::detection_square(b);
        float const i = polygon::area(polygon::intersection(sa, sb));
        if (i < 1e-5f) return 0.0f;
        return std::max(0.0f, i / (polygon::area(sa) - i + polygon::area(sb)));
    };
    struct scales_t {
        float a, b;
    };
    for (scales_t const scales : {scales_t{1.0f, 1.0f}, scales_t{1.0f, 2.5f}, scales_t{7.0f, 0.5f}}) {
        // A square reaches 10 * scale from its centre, so at this centre distance two squares just
        // meet along an axis: 35 for scales 1 and 2.5.
        float const touch = 10.0f * (scales.a + scales.b);
        // The gaps run from a slight overlap through exact contact to clear separation. For two
        // scales of 1, touch is 20 and the last four gaps are 2, 3, 3.01 and 6.
        for (float gap : {-0.5f, -1e-3f, 0.0f, 1e-3f, 0.01f, 0.5f, 0.1f * touch, 0.1f * touch + 1.0f,
                          0.1f * touch + 1.01f, 0.2f * touch + 2.0f}) {
            for (Point_Generic<float> const direction :
                 {Point_Generic<float>{1.0f, 0.0f}, Point_Generic<float>{0.0f, -1.0f},
                  Point_Generic<float>{1.0f, 1.0f}}) {
                Detected_Object a, b;
                a.x = 100.0f, a.y = 50.0f, a.scale_factor = scales.a;
                // The diagonal direction is not normalised on purpose of the geometry: both axes
                // move by the full distance, so the squares meet corner to corner.
                b.x = a.x + direction.x * (touch + gap), b.y = a.y + direction.y * (touch + gap);
                b.scale_factor = scales.b;
                EXPECT_EQ(pd::square_overlap(a, b), polygon_overlap(a, b))
                    << "scales " << scales.a << ", " << scales.b << ", gap " << gap << ", direction ("
                    << direction.x << ", " << direction.y << ")";
                // Swapping the arguments checks the larger square in either position.
                EXPECT_EQ(pd::square_overlap(b, a), polygon_overlap(b, a));
            }
        }
    }
}

// One row of the table below. The check is a plain function pointer, so its lambdas cannot capture
// anything and see only the resulting faces.
struct arbitration_case {
    char const* what;
    std::vector<std::pair<int, Detected_Object>> input;
    // Lower limit on a face's confidence. The negative values used in most rows keep weak faces
    // in, so that the other rules decide the outcome.
    float min_confidence;
    void (*check)(Array_List<Object> const& faces);
};

TEST(PoseDetermination, ArbitrationCases) {
    auto const model = catalogue_like_model();
    arbitration_case const cases[] = {
        {"no detections", {}, -1.0f, [](Array_List<Object> const& faces) { EXPECT_EQ(faces.count(), 0); }},
        {"one frontal detection",
         {{frontal, detection(frontal, 100, 80, 2.0f, 2.0f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             // Guards the access to faces[0]. A failure leaves only this lambda, so the remaining
             // cases still run.
             ASSERT_EQ(faces.count(), 1);
             Detected_Object const& d = faces[0].detection;
             EXPECT_EQ(d.x, 100.0f);
             EXPECT_EQ(d.y, 80.0f);
             EXPECT_FLOAT_EQ(d.scale_factor, 2.0f);
             // The face's confidence is not the raw 2.0 of its detection. This is why the next
             // case, with a minimum of 0.6, drops the same input: 0.5495 is below it.
             EXPECT_FLOAT_EQ(d.confidence, 0.5495f);
             EXPECT_FLOAT_EQ(d.log_likelihood, 0.5495f);
             EXPECT_EQ(d.model_name, "face-arbitrated");
             EXPECT_EQ(d.model_category, 2);
             for (int s = 0; s < 5; ++s)
                 EXPECT_EQ(faces[0].detection_by_yaw[s].model_category, s == 2 ? 2 : 0) << "sector " << s;
             // The sector entry, unlike the face, keeps the sum of its members' raw confidences.
             EXPECT_EQ(faces[0].detection_by_yaw[2].confidence, 2.0f);
         }},
        {"one frontal detection under a minimum of 0.6",
         {{frontal, detection(frontal, 100, 80, 2.0f, 2.0f)}},
         0.6f,
         [](Array_List<Object> const& faces) { EXPECT_EQ(faces.count(), 0); }},
        {"of two same-detector detections only the larger overlap joins",
         {{frontal, detection(frontal, 100, 100, 2.0f, 3.0f)},
          {y0_rp30, detection(y0_rp30, 106, 100, 2.0f, 1.0f)},
          {y0_rp30, detection(y0_rp30, 102, 100, 2.0f, 1.0f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             ASSERT_EQ(faces.count(), 1);
             EXPECT_FLOAT_EQ(faces[0].detection.x, 100.5f) << "(3 x 100 + 1 x 102) / 4";
             // 3 + 1 from the frontal detection and the nearer of the two others. Had the one at
             // 106 joined as well, the sum would be 5 and x would be 101.6.
             EXPECT_EQ(faces[0].detection_by_yaw[2].confidence, 4.0f);
         }},
        {"a sector sum of 1e-5 stays empty",
         {{frontal, detection(frontal, 100, 100, 2.0f, 2.0f)},
          {yn45_r0, detection(yn45_r0, 101, 100, 2.0f, 1e-5f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             ASSERT_EQ(faces.count(), 1);
             // Sector 1 is yn45. Its detection is present, but a sum of 1e-5 is not enough to fill
             // the sector.
             EXPECT_EQ(faces[0].detection_by_yaw[1].model_category, 0);
             EXPECT_EQ(faces[0].detection_by_yaw[2].model_category, 2);
         }},
        {"yaw follows the members' sectors",
         {{frontal, detection(frontal, 100, 100, 2.0f, 2.0f)},
          {yn45_r0, detection(yn45_r0, 101, 100, 2.0f, 2.0f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             ASSERT_EQ(faces.count(), 1);
             // The frontal member adds nothing to the numerator but its confidence counts below:
             // (0 * 2 - 45 * 2) / (2 + 2 + 0.001), about -22.5 degrees.
             EXPECT_FLOAT_EQ(faces[0].detection.yaw, -45.0f * 2.0f / 4.001f);
             EXPECT_EQ(faces[0].detection_by_yaw[1].confidence, 2.0f);
             EXPECT_EQ(faces[0].detection_by_yaw[1].x, 101.0f);
             // Equal confidences put the face midway between the members at 100 and 101.
             EXPECT_FLOAT_EQ(faces[0].detection.x, 100.5f);
         }},
        {"a foreign model name takes no part",
         {{0,
           [] {
               Detected_Object d = detection(frontal, 100, 100, 2.0f, 5.0f);
               // Replaces the valid name with one the model does not list. With confidence 5 this
               // detection would outrank the other one if it were used.
               d.set_model_name("face-unknown-detector.1");
               return d;
           }()},
          {frontal, detection(frontal, 300, 100, 2.0f, 2.0f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             ASSERT_EQ(faces.count(), 1);
             EXPECT_EQ(faces[0].detection.x, 300.0f);
         }},
        {"a group whose weight is not above 0 makes no face",
         {{frontal, detection(frontal, 100, 100, 2.0f, 0.5f)},
          {yn45_r0, detection(yn45_r0, 100, 100, 2.0f, -0.5f)}},
         -3.0f,
         [](Array_List<Object> const& faces) { EXPECT_EQ(faces.count(), 0); }},
        {"two faces far apart, strongest first",
         {{frontal, detection(frontal, 100, 100, 2.0f, 2.0f)},
          {frontal, detection(frontal, 300, 100, 2.0f, 3.0f)}},
         -1.0f,
         [](Array_List<Object> const& faces) {
             ASSERT_EQ(faces.count(), 2);
             // The weaker detection comes first in the input, so this order can only come from the
             // ranking. At 200 apart, squares of side 40 cannot merge.
             EXPECT_EQ(faces[0].detection.x, 300.0f);
             EXPECT_EQ(faces[1].detection.x, 100.0f);
         }},
    };
    for (auto const& c : cases) {
        // Names the case in any failure message, as the line of a failed check alone would not
        // show the input.
        SCOPED_TRACE(c.what);
        c.check(pd::arbitrate(lists_of(c.input), *model, c.min_confidence));
    }
}

TEST(PoseDetermination, FinalRemovalKeepsFacesOverlappingByExactlyTheThreshold) {
    auto const model = catalogue_like_model();
    auto const face_at = [](float x, float confidence) {
        Object o;
        o.detection.x = x, o.detection.y = 100.0f, o.detection.scale_factor = 1.1f,
        o.detection.confidence = confidence;
        return o;
    };
    // Squares of side 22 shifted by 18: 88 / (484 + 484 - 88) = 0.1.
    Array<Object> faces = array_of(std::vector<Object>{face_at(100, 1.0f), face_at(118, 2.0f)});
    // The overlap must equal 0.1f to the last bit; otherwise the next check would no longer test
    // the boundary.
    EXPECT_EQ(pd::square_overlap(faces[0].detection, faces[1].detection), 0.1f);
    EXPECT_EQ(pd::remove_overlapping_faces(faces, *model, 0.1f, 0.0f, false).count(), 2);
    // A shift of 17 raises the overlap to 110 / (484 + 484 - 110), about 0.128, which is above the
    // threshold.
    faces[1].detection.x = 117.0f;
    Array_List<Object> const kept = pd::remove_overlapping_faces(faces, *model, 0.1f, 0.0f, false);
    ASSERT_EQ(kept.count(), 1);
    // The stronger face survives although it is listed second.
    EXPECT_EQ(kept[0].detection.confidence, 2.0f);
    EXPECT_EQ(pd::remove_overlapping_faces(faces, *model, 0.1f, 2.0f, false).count(), 1)
        << "a confidence equal to the minimum stays";
}

} // namespace

} // namespace pose_determination_test_cases
