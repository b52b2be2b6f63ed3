// The detection model catalogue: lookups by object name, the invariants every record keeps, the values
// the catalogue tables give for a few rows (as decimal texts, converted here), and the type-2 correction
// regions of every stage measured through the batch lighting correction with the catalogue's stage type.
// Registry order and capacity are checked through the catalogue printer by Python (tests/catalogue_test.py).

#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/detection_model_meta_data.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/batch_lighting_correction.hpp"
#include "core/image_transformation/lighting_correction.hpp"

namespace {

using Rect = Rect_Generic<int>;
using Stage = Detection_Model_Meta_Data::stage_meta_data_t;

// The float nearest to a decimal text, as a C library converts it.
float f32(char const* decimal) {
    // Going straight from text to float rounds once, so results can be compared with the catalogue
    // by exact equality. The decimal point is read by the current C locale.
    return std::strtof(decimal, nullptr);
}

// Rebuilds the key that from_object_name() takes: name "face-y0-yi60-p0-pi45-r0-ri30" and version
// "3" give "face-y0-yi60-p0-pi45-r0-ri30.3".
std::string object_name(Detection_Model_Meta_Data const& r) {
    return r.name + "." + r.version;
}

// Gives the text before the first dash, "left_eye" for "left_eye-y0-yi45-p0-pi45-r0-ri20". A name
// without a dash comes back whole, since find() then returns npos.
std::string part_of(std::string const& name) {
    return name.substr(0, name.find('-'));
}

// Decides by exclusion, so a new kind of detector in the registry would count as a landmark until
// it is named here.
bool is_landmark(Detection_Model_Meta_Data const& r) {
    std::string const part = part_of(r.name);
    return part != "face" && part != "head";
}

// Copies the pointers in registry order, not the records, so the tests work on the catalogue's own
// objects.
std::vector<Detection_Model_Meta_Data*> all_records() {
    auto const& list = Detection_Model_Meta_Data::registry();
    return std::vector<Detection_Model_Meta_Data*>(list.begin(), list.end());
}

// Each key is looked up under the same rule: a missing record is reported by an exception, not by
// null, so the two outcomes are checked in the try and catch branches.
TEST(DetectionCatalogue, LookupByObjectName) {
    struct lookup_case {
        char const* key;
        bool found;
    };
    lookup_case const cases[] = {
        {"face-y0-yi60-p0-pi45-r0-ri30.3", true},
        {"face-yp90-yi45-p0-pi45-r0-ri30.7", true},
        {"face-yp45-yi45-p0-pi45-rn30-ri30.3", true},
        {"head-y0-yi45-p0-pi45-r0-ri30.4a", true},
        {"head-yp90-yi45-p0-pi45-rp30-ri30.5", true},
        {"left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2", true},
        {"nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2", true},
        {"right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2", true},
        // bare names
        {"face-y0-yi60-p0-pi45-r0-ri30", false},
        {"face-yp90-yi45-p0-pi45-r0-ri30", false},
        {"left_eye-y0-yi45-p0-pi45-r0-ri20", false},
        {"face-yp90-yi45-p0-pi45-r0-ri30.", false},
        // other versions
        {"face-y0-yi60-p0-pi45-r0-ri30.4", false},
        {"face-yp90-yi45-p0-pi45-r0-ri30.5", false},
        {"head-y0-yi45-p0-pi45-r0-ri30.5", false},
        {"left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n3", false},
        // letter case and blanks
        {"FACE-Y0-YI60-P0-PI45-R0-RI30.3", false},
        {"Face-y0-yi60-p0-pi45-r0-ri30.3", false},
        {"face-y0-yi60-p0-pi45-r0-ri30.3 ", false},
        {" face-y0-yi60-p0-pi45-r0-ri30.3", false},
        // detectors the catalogue does not have
        {"nose_base-yp90-yi45-p0-pi45-r0-ri20.2d_n2", false},
        {"left_eye-yp90-yi45-p0-pi45-r0-ri20.2d_n2", false},
        {"eye_nose-y0-yi45-p0-pi45-r0-ri20.2d_n2", false},
        // pose records have their own lookup
        {"pose-y-r.4", false},
        {"pose-y-r.5", false},
        {"", false},
    };
    for (auto const& c : cases) {
        try {
            Detection_Model_Meta_Data const* r = Detection_Model_Meta_Data::from_object_name(c.key);
            ASSERT_NE(r, nullptr) << c.key;
            EXPECT_TRUE(c.found) << "\"" << c.key << "\" found " << object_name(*r);
            // The record must spell the whole key, which rules out a match on a prefix or on the
            // name without its version.
            EXPECT_EQ(object_name(*r), c.key);
            // A repeated lookup must return the same object, so callers may compare records by
            // address.
            EXPECT_EQ(Detection_Model_Meta_Data::from_object_name(c.key), r)
                << "a second lookup of " << c.key;
        } catch (Exception const& e) {
            // A key that should exist but throws lands here and fails with the exception's own
            // text.
            EXPECT_FALSE(c.found) << "\"" << c.key << "\" not found: " << e.what();
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << e.what();
            EXPECT_NE(std::string(e.what()).find("(code=2) occured in function from_object_name()"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Checks names, versions, families and windows of the whole registry, first by rules common to all
// records and then by rules for faces, heads and landmarks.
TEST(DetectionCatalogue, NamesFamiliesAndWindows) {
    // The pattern is looser than the catalogue, as it would accept a face with ri20. The checks
    // per part below narrow it. regex_match() demands that the whole name fits.
    std::regex const rule(
        "(face|head|eye_nose|left_eye|left_lower_cheek|left_upper_cheek|nose_base|nose_bridge|right_eye|"
        "right_lower_cheek|right_upper_cheek)-y(0|n45|n90|p45|p90)-yi(45|60)-p0-pi45-r(0|n30|p30|n7|p7)-ri("
        "30|20)");
    std::set<std::string> names, object_names;
    std::map<std::string, int> per_part;
    auto const records = all_records();
    // 15 faces, 15 heads and 57 landmarks.
    ASSERT_EQ(records.size(), 87u);
    for (Detection_Model_Meta_Data const* r : records) {
        SCOPED_TRACE(object_name(*r));
        EXPECT_TRUE(std::regex_match(r->name, rule));
        // insert() reports false for a name already seen. As versions are left out here, a
        // detector cannot be listed in two versions.
        EXPECT_TRUE(names.insert(r->name).second) << "name twice";
        EXPECT_TRUE(object_names.insert(object_name(*r)).second) << "object name twice";
        std::string const part = part_of(r->name);
        ++per_part[part];
        EXPECT_EQ(r->window.x, 0);
        EXPECT_EQ(r->window.y, 0);
        EXPECT_EQ(r->initial_lpf, VARIANCE_0_5);
        EXPECT_EQ(r->down_lpf, VARIANCE_1_0);
        EXPECT_STREQ(lpf_variance_name(r->initial_lpf), "VARIANCE_0_5");
        EXPECT_EQ(r->center_offset_x, 0.0f);
        EXPECT_EQ(r->center_offset_y, 0.0f);
        // Faces and heads carry ri30 in their names and landmarks ri20, so this flag must agree
        // with the part.
        bool const rolls_30 = r->name.find("-ri30") != std::string::npos;
        if (part == "face") {
            EXPECT_EQ(r->family, "yaw_roll_face_detectors.2");
            EXPECT_TRUE(rolls_30);
            bool const frontal = r->name.rfind("face-y0-", 0) == 0;
            // Frontal faces must have yi60 in the name and turned ones yi45. Heads have yi45 at
            // every yaw.
            EXPECT_EQ(r->name.find(frontal ? "-yi60-" : "-yi45-") != std::string::npos, true);
            // Three window sizes occur among faces: 24 x 32 for the frontal upright one, 32 x 32
            // for the two rolled frontal ones and 32 x 40 for the turned ones.
            int const width = r->name == "face-y0-yi60-p0-pi45-r0-ri30" ? 24 : 32;
            int const height = r->name == "face-y0-yi60-p0-pi45-r0-ri30" ? 32 : (frontal ? 32 : 40);
            EXPECT_EQ(r->window.width, width);
            EXPECT_EQ(r->window.height, height);
        } else if (part == "head") {
            EXPECT_EQ(r->family, "yaw_roll_face_detectors.3");
            EXPECT_TRUE(rolls_30);
            EXPECT_NE(r->name.find("-yi45-"), std::string::npos);
            // Among heads only the two rolled frontal ones are square. The upright frontal head
            // keeps 32 x 40, unlike the upright frontal face.
            bool const square =
                r->name == "head-y0-yi45-p0-pi45-rn30-ri30" || r->name == "head-y0-yi45-p0-pi45-rp30-ri30";
            EXPECT_EQ(r->window.width, 32);
            EXPECT_EQ(r->window.height, square ? 32 : 40);
            EXPECT_EQ(r->version, r->name == "head-y0-yi45-p0-pi45-r0-ri30" ? "4a" : "5");
        } else {
            EXPECT_EQ(r->family, "multi_pose_face_landmark_detectors.3");
            EXPECT_FALSE(rolls_30);
            EXPECT_EQ(r->version, "2d_n2");
            EXPECT_EQ(r->window.width, 24);
            EXPECT_EQ(r->window.height, 24);
        }
    }
    // Landmark counts are multiples of three because each view comes in three rolls: 12 left eyes
    // are four yaw views. Comparing whole maps also catches a part that is not listed here.
    std::map<std::string, int> const expected_parts = {
        {"face", 15},
        {"head", 15},
        {"eye_nose", 6},
        {"left_eye", 12},
        {"left_lower_cheek", 3},
        {"left_upper_cheek", 3},
        {"nose_base", 9},
        {"nose_bridge", 6},
        {"right_eye", 12},
        {"right_lower_cheek", 3},
        {"right_upper_cheek", 3},
    };
    EXPECT_EQ(per_part, expected_parts);
}

// Holds every stage of every record to the rules that tie its fields together, and to those that
// depend on whether the record is a landmark.
TEST(DetectionCatalogue, StageInvariants) {
    for (Detection_Model_Meta_Data const* r : all_records()) {
        SCOPED_TRACE(object_name(*r));
        bool const landmark = is_landmark(*r);
        int const n = r->stages.count();
        // This must stop the test on a mismatch, because n - 1 and the loop below index the stages
        // by this count.
        ASSERT_EQ(n, landmark ? 4 : 5);
        EXPECT_GT(r->confidence_scale, 0.0f);
        EXPECT_EQ(r->stages[n - 1].ll_scale, 1.0f);
        for (int i = 0; i < n; ++i) {
            Stage const& s = r->stages[i];
            SCOPED_TRACE("stage " + std::to_string(i + 1));
            // Stage numbers start at 1 while the array is read from 0.
            EXPECT_EQ(s.number, i + 1);
            EXPECT_EQ(s.region, r->window);
            EXPECT_EQ(s.color, r->stages[0].color);
            EXPECT_EQ(s.color, 0);
            EXPECT_EQ(s.wavelet, r->stages[0].wavelet);
            EXPECT_EQ(s.wavelet, 0);
            EXPECT_EQ(s.wavelet_levels, 2);
            // A normalised stage samples at 1, names a normalisation and has no lighting
            // correction. A plain stage has no normalisation, and its lighting correction is left
            // open here.
            if (s.normalized) {
                EXPECT_EQ(s.sampling, 1);
                EXPECT_NE(s.normalization, 0);
                EXPECT_EQ(s.lighting_correction, 0);
            } else {
                EXPECT_EQ(s.normalization, 0);
            }
            // Normalised stages come first: 1 and 2 of face and head detectors, 1 of landmarks.
            EXPECT_EQ(s.normalized, i < (landmark ? 1 : 2));
            // For landmarks the correction region is the full window even in stages without a
            // correction. Faces and heads have regions of their own, so they are not held to this.
            if (landmark) {
                EXPECT_EQ(s.correction_region, (Rect{0, 0, 24, 24}));
            }
        }
        // The largest sampling of the plain stages is 3 for landmarks and 2 for faces and heads,
        // while normalised stages stay at 1.
        EXPECT_EQ(Detection_Model_Meta_Data::max_unnormalized_sampling(*r), landmark ? 3 : 2);
        EXPECT_EQ(Detection_Model_Meta_Data::max_normalized_sampling(*r), 1);
        // The split here differs from the one above: only faces use normalisation 1, and heads go
        // with the landmarks at 2.
        int const normalization = r->stages[0].normalization;
        EXPECT_EQ(normalization, part_of(r->name) == "face" ? 1 : 2);
    }
}

// Uses records built by hand to reach cases the catalogue does not hold, such as no stages or
// stages of one kind only.
TEST(DetectionCatalogue, SamplingQueriesOnPartialRecords) {
    auto stage = [](bool normalized, int sampling) {
        Stage s;
        s.normalized = normalized;
        s.sampling = sampling;
        return s;
    };
    struct sampling_case {
        std::vector<Stage> stages;
        int unnormalized;
        int normalized;
        char const* what;
    };
    // Both queries start from 0 and take the largest sampling of their kind, so an empty record, a
    // missing kind and a sampling of -1 all give 0. In the fourth case the plain samplings 3 and 2
    // give 3, whatever their order.
    sampling_case const cases[] = {
        {{}, 0, 0, "no stages"},
        {{stage(true, 1), stage(true, 1)}, 0, 1, "all normalised"},
        {{stage(false, 2), stage(false, 3)}, 3, 0, "all plain"},
        {{stage(false, 3), stage(true, 1), stage(false, 2)}, 3, 1, "largest first"},
        {{stage(false, -1)}, 0, 0, "a negative sampling stays below the start"},
    };
    for (auto const& c : cases) {
        Detection_Model_Meta_Data record;
        for (Stage const& s : c.stages)
            record.stages.append(s);
        EXPECT_EQ(Detection_Model_Meta_Data::max_unnormalized_sampling(record), c.unnormalized) << c.what;
        EXPECT_EQ(Detection_Model_Meta_Data::max_normalized_sampling(record), c.normalized) << c.what;
    }
    // A fresh record has width and height -1 rather than 0, and its stage array holds no storage
    // until something is appended.
    Detection_Model_Meta_Data const fresh;
    EXPECT_EQ(fresh.window, (Rect{0, 0, -1, -1}));
    EXPECT_EQ(fresh.stages.count(), 0);
    EXPECT_EQ(fresh.stages.capacity(), 0);
}

// The landmark entries without trained values carry stand-ins that lie within the ranges the trained
// ones keep; the three given in full and the stand-ins all do.
TEST(DetectionCatalogue, LandmarkValuesWithinTheirRanges) {
    // These two parts are left out of the range checks: 57 - 6 - 12 = 39 records remain, the
    // number expected after the loop.
    std::set<std::string> const earlier_parts = {"eye_nose", "left_eye"};
    // Counting the visited records keeps the test from passing when the filter lets nothing
    // through.
    int checked = 0;
    for (Detection_Model_Meta_Data const* r : all_records()) {
        if (!is_landmark(*r) || earlier_parts.count(part_of(r->name))) continue;
        SCOPED_TRACE(object_name(*r));
        ++checked;
        // The limits go through f32() like the catalogue's values, because some records sit
        // exactly on one: left_upper_cheek-yn90 with rp7 has offset 75.38. Against a double 75.38
        // the nearest float could fall on the wrong side.
        EXPECT_GE(r->confidence_offset, f32("-5.99"));
        EXPECT_LE(r->confidence_offset, f32("75.38"));
        EXPECT_GE(r->confidence_scale, f32("0.0122339"));
        EXPECT_LE(r->confidence_scale, f32("0.847458"));
        EXPECT_GE(r->stages[0].ll_scale, f32("0.0001"));
        EXPECT_LE(r->stages[0].ll_scale, f32("7.8464"));
        // The sets are searched for exact floats. Powers of two are exact anyway, while 0.98 and
        // 3.92 must be converted in the same way as the values they are compared with.
        std::set<float> const stage2_scales = {0.25f, 0.5f, 1.0f, 2.0f, 4.0f};
        std::set<float> const stage3_scales = {0.25f, 0.5f,        f32("0.98"), 1.0f,
                                               2.0f,  f32("3.92"), 4.0f,        16.0f};
        EXPECT_EQ(stage2_scales.count(r->stages[1].ll_scale), 1u) << r->stages[1].ll_scale;
        EXPECT_EQ(stage3_scales.count(r->stages[2].ll_scale), 1u) << r->stages[2].ll_scale;
        // One pair of lowest and highest threshold for each of the four stages.
        char const* const ranges[4][2] = {
            {"0.10375", "8.23875"}, {"-2.66125", "7.87"}, {"-2.12375", "23.41"}, {"-6", "37.22"}};
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(r->stages[i].ll_threshold, f32(ranges[i][0])) << "stage " << i + 1;
            EXPECT_LE(r->stages[i].ll_threshold, f32(ranges[i][1])) << "stage " << i + 1;
        }
    }
    EXPECT_EQ(checked, 39);
}

// Expected values of one stage, scale before threshold, kept as decimal texts so that f32() does
// the only rounding.
struct stage_spot {
    char const* ll_scale;
    char const* ll_threshold;
};

// The count is asserted first because the loop indexes both lists by it. A mismatch leaves only
// this helper, and the calling test goes on with its next check.
void expect_stages(Detection_Model_Meta_Data const& r, std::vector<stage_spot> const& stages) {
    ASSERT_EQ(r.stages.count(), int(stages.size())) << object_name(r);
    for (int i = 0; i < int(stages.size()); ++i) {
        EXPECT_EQ(r.stages[i].ll_scale, f32(stages[i].ll_scale)) << object_name(r) << " stage " << i + 1;
        EXPECT_EQ(r.stages[i].ll_threshold, f32(stages[i].ll_threshold))
            << object_name(r) << " stage " << i + 1;
    }
}

// Compares chosen records with values written out here. The pointers are used without a null check
// because a failed lookup throws and ends the test.
TEST(DetectionCatalogue, SpotValues) {
    auto const* face_1 = Detection_Model_Meta_Data::from_object_name("face-y0-yi60-p0-pi45-r0-ri30.3");
    EXPECT_EQ(face_1->window, (Rect{0, 0, 24, 32}));
    EXPECT_EQ(face_1->confidence_offset, f32("1.31"));
    EXPECT_EQ(face_1->confidence_scale, f32("0.225734"));
    // Indices 2 to 4 are stages 3 to 5, the plain stages of a face detector, which are the ones
    // that may carry a lighting correction.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(face_1->stages[i].correction_region, (Rect{9, 11, 12, 22})) << "stage " << i + 1;
        EXPECT_EQ(face_1->stages[i].lighting_correction, global_correction_1) << "stage " << i + 1;
    }
    // This region is larger than the 24 x 32 window. Stage 1 is normalised and has lighting
    // correction 0, so the bound on type-2 regions checked further down does not cover it.
    EXPECT_EQ(face_1->stages[0].correction_region, (Rect{0, 0, 32, 40}));
    expect_stages(*face_1,
                  {{"1", "1.61129"}, {"1", "1.3675"}, {"0.1225", "2.72625"}, {"4", "0.75"}, {"1", "-1.74"}});

    auto const* face_15 = Detection_Model_Meta_Data::from_object_name("face-yp90-yi45-p0-pi45-rp30-ri30.5");
    // Stages of one record may have different regions, so stages 3 and 4 are checked separately.
    EXPECT_EQ(face_15->stages[2].correction_region, (Rect{11, 16, 12, 17}));
    EXPECT_EQ(face_15->stages[3].correction_region, (Rect{9, 11, 14, 22}));
    EXPECT_EQ(face_15->stages[3].lighting_correction, global_correction_3);
    expect_stages(*face_15,
                  {{"1.96", "1.45"}, {"1", "2.2975"}, {"0.25", "-1.33687"}, {"4", "2.23375"}, {"1", "1.86"}});

    auto const* head_11 = Detection_Model_Meta_Data::from_object_name("head-yp45-yi45-p0-pi45-rn30-ri30.5");
    EXPECT_EQ(head_11->confidence_offset, f32("-0.4"));
    EXPECT_EQ(head_11->confidence_scale, f32("0.454545"));
    // Stages 1 and 2 are both normalised and without lighting correction, yet their regions
    // differ. The field is therefore checked as plain data of the record.
    EXPECT_EQ(head_11->stages[0].correction_region, (Rect{13, 11, 12, 22}));
    EXPECT_EQ(head_11->stages[1].correction_region, (Rect{0, 0, 32, 40}));
    expect_stages(
        *head_11,
        {{"0.98", "0.72"}, {"0.5", "0.65125"}, {"0.25", "-3.4375"}, {"1", "-0.793125"}, {"1", "-1.71"}});

    auto const* head_10 = Detection_Model_Meta_Data::from_object_name("head-yp45-yi45-p0-pi45-r0-ri30.5");
    // Guards against a table value being rounded to 0.01. Floats near 0.01 lie about 9.3e-10
    // apart, so the gap of 1e-8 spans roughly eleven of them and the two texts stay distinct.
    EXPECT_EQ(head_10->stages[2].ll_threshold, f32("0.00999999"));
    EXPECT_NE(head_10->stages[2].ll_threshold, f32("0.01"));

    auto const* left_eye =
        Detection_Model_Meta_Data::from_object_name("left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2");
    EXPECT_EQ(left_eye->window, (Rect{0, 0, 24, 24}));
    EXPECT_EQ(left_eye->stages[3].ll_threshold, f32("-2.13"));
    EXPECT_EQ(left_eye->confidence_offset, f32("-0.06"));
    EXPECT_EQ(left_eye->confidence_scale, f32("0.298507"));

    auto const* row_13 =
        Detection_Model_Meta_Data::from_object_name("left_eye-yn90-yi45-p0-pi45-r0-ri20.2d_n2");
    // Shows first that the two texts convert to different floats. Without that, the next check
    // could not tell the exact value from the rounded one.
    EXPECT_NE(f32("0.00749999"), f32("0.0075"));
    EXPECT_EQ(row_13->stages[2].ll_threshold, f32("0.00749999"));

    struct full_entry {
        char const* key;
        char const* offset;
        char const* scale;
        std::vector<stage_spot> stages;
    };
    // Complete value lists of five landmarks, with four stages each. Several are extremes of the
    // ranges tested above, such as scale 0.0122339 and threshold 37.22 of the left upper cheek.
    full_entry const full[] = {
        {"left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20.2d_n2",
         "1.98",
         "0.15748",
         {{"0.245", "2.79125"}, {"2", "0.525"}, {"0.98", "1.09938"}, {"1", "-1.59"}}},
        {"left_upper_cheek-yn90-yi45-p0-pi45-rp7-ri20.2d_n2",
         "75.38",
         "0.0122339",
         {{"7.8464", "0.29"}, {"1", "5.69"}, {"16", "7.0975"}, {"1", "37.22"}}},
        {"right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2",
         "-0.07",
         "0.847458",
         {{"0.0613", "0.250625"}, {"1", "-1.1425"}, {"0.25", "0.26"}, {"1", "-0.73"}}},
        {"eye_nose-yn90-yi45-p0-pi45-r0-ri20.2d_n2",
         "13.57",
         "0.023015",
         {{"0.1225", "0.59625"}, {"0.5", "2.04"}, {"16", "0.6975"}, {"1", "-6"}}},
        {"left_eye-yp45-yi45-p0-pi45-rp7-ri20.2d_n2",
         "3.96",
         "0.154559",
         {{"7.84", "0.7975"}, {"0.25", "6.8575"}, {"2", "2.2225"}, {"1", "1.3"}}},
    };
    for (auto const& e : full) {
        auto const* r = Detection_Model_Meta_Data::from_object_name(e.key);
        EXPECT_EQ(r->confidence_offset, f32(e.offset)) << e.key;
        EXPECT_EQ(r->confidence_scale, f32(e.scale)) << e.key;
        expect_stages(*r, e.stages);
    }

    auto const* right_eye =
        Detection_Model_Meta_Data::from_object_name("right_eye-yp90-yi45-p0-pi45-rn7-ri20.2d_n2");
    EXPECT_EQ(right_eye->version, "2d_n2");
    EXPECT_EQ(right_eye->family, "multi_pose_face_landmark_detectors.3");
    // The first stage is normalised, hence correction 0 and sampling 1. The plain stages each use
    // another correction, and their sampling rises to 3, the maximum expected of landmarks.
    int const lighting[] = {0, 3, 2, 4};
    int const sampling[] = {1, 2, 3, 3};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(right_eye->stages[i].lighting_correction, lighting[i]) << "stage " << i + 1;
        EXPECT_EQ(right_eye->stages[i].sampling, sampling[i]) << "stage " << i + 1;
    }
}

// Every type-2 correction region of the catalogue, with the catalogue's own stage records, is measured
// over exactly its elements: a bright element changes the factor exactly when it lies inside the region.
TEST(DetectionCatalogue, CorrectionRegionsMeasureExactlyTheirElements) {
    // Keyed by x, y, width and height. emplace() keeps the first stage found for a region, so a
    // region shared by many records is measured once, with that stage's settings.
    std::map<std::pair<std::pair<int, int>, std::pair<int, int>>, Stage> by_region;
    for (Detection_Model_Meta_Data const* r : all_records())
        for (Stage const& s : r->stages)
            if (s.lighting_correction == global_correction_2) {
                Rect const& b = s.correction_region;
                by_region.emplace(std::make_pair(std::make_pair(b.x, b.y), std::make_pair(b.width, b.height)),
                                  s);
                // Every catalogue region lies inside its window plus one column and one row.
                EXPECT_LE(b.last_x(), r->window.width) << object_name(*r);
                EXPECT_LE(b.last_y(), r->window.height) << object_name(*r);
            }
    // Without a lower bound, an empty map would let the loop below pass without measuring
    // anything.
    EXPECT_GE(by_region.size(), 10u);
    // The offsets are unequal and not zero, so mixing up x and y or leaving the offset out would
    // move the measured area and show in the counts.
    int const ox = 2, oy = 3;
    for (auto const& [key, stage] : by_region) {
        Rect const& b = stage.correction_region;
        // The extra column and row make room for regions that reach one past the window. With a
        // 24-wide window the image has 2 + 24 + 1 = 27 columns, and region column 24 falls on the
        // last one, 26.
        Float_Matrix image(Rect{0, 0, ox + stage.region.width + 1, oy + stage.region.height + 1});
        for (int y = image.y_start(); y <= image.y_end(); ++y)
            for (int x = image.x_start(); x <= image.x_end(); ++x)
                image(y, x) = 20.0f;
        int inside = 0, outside = 0;
        for (int y = image.y_start(); y <= image.y_end(); ++y)
            for (int x = image.x_start(); x <= image.x_end(); ++x) {
                // One element at a time is raised to 255 over a background of 20 and put back
                // after the measurement, so a change in the result comes from that element alone.
                image(y, x) = 255.0f;
                lighting_correction::correction_t const c =
                    lighting_correction::compute_correction_values(image, ox, oy, stage);
                image(y, x) = 20.0f;
                // A factor of exactly 1 marks an element that was measured. Over plain 20s the
                // factor has to differ from 1, so a bright element outside the region is passed
                // over here.
                if (c.value[0] != 1.0f) continue;
                // Subtracting the offsets turns image positions into window positions, in which
                // the region is given. last_x() and last_y() belong to the region, hence the <=.
                bool const in_b =
                    x - ox >= b.x && x - ox <= b.last_x() && y - oy >= b.y && y - oy <= b.last_y();
                ++(in_b ? inside : outside);
            }
        // No more than width * height elements can count as inside, so reaching that number with
        // none outside proves that the measured area is the region itself, with no gap and no
        // overhang.
        EXPECT_EQ(inside, b.width * b.height)
            << "{" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << "}";
        EXPECT_EQ(outside, 0) << "{" << b.x << ", " << b.y << ", " << b.width << ", " << b.height << "}";
    }
}

} // namespace
