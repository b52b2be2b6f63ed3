// The template extractor's data path: quantisation against the numpy reference, precode lengths, the
// mirror property for models whose first face is and is not mirrored, and the refusals of the landmarks.

#include <cmath>
#include <fstream>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object.hpp"
#include "core/general/exception.hpp"
#include "core/recognition/models/tests/facegen.hpp"
#include "core/recognition/recognizer.hpp"
#include "core/recognition/template_extractor.hpp"
#include "core/types/image.hpp"
#include "core/types/sparse_matrix.hpp"

namespace template_extractor_test_cases {

namespace {

using Meta = Recognition_Model_Meta_Data;
using Point = Point_Generic<float>;
using bytes = std::vector<unsigned char>;

constexpr char frontal[] = "face.face.y0-y0-22-b-N";
constexpr char mirrored_first[] = "face.face.yn18-yp30-25-N"; // object 1 is reflected

// Writes a model description, has the generator turn it into model files in the scratch directory,
// and loads both models from there. The directory is declared first, so it exists before the
// models are built and is destroyed after them.
struct two_models {
    facegen::scratch dir{"extractor"};
    std::unique_ptr<Recognition_Model> plain, reflected;
    two_models() {
        // The first model fixes its component and code counts; the second gives just a name and a
        // family and leaves the counts to the generator.
        facegen::write_text(dir / "two.json",
                            std::string(R"({"models": [{"name": ")") + frontal +
                                R"(", "family": "lookup", "components": 6, "ordering_codes": 4,
            "magnitude_codes": 3}, {"name": ")" +
                                mirrored_first + R"(", "family": "lookup"}]})");
        // A constructor cannot use the ASSERT macros, which return from the enclosing function, so
        // a failed generator run ends the program here instead of letting the loads below run on
        // absent files.
        if (facegen::run("describe " + (dir / "two.json") + " " + dir.str()) != 0) std::abort();
        plain = std::make_unique<Recognition_Model>(*Meta::from_name(frontal), dir.str(), "recognition");
        reflected =
            std::make_unique<Recognition_Model>(*Meta::from_name(mirrored_first), dir.str(), "recognition");
    }
};

// The models are built on the first call and then shared by the tests that ask for them, so the
// generator runs once per process. Pointers taken from the result stay valid until the program
// exits.
two_models& models() {
    static two_models m;
    return m;
}

// Reinterprets the 32 bits instead of converting the number: 1065353216, which is 0x3F800000,
// gives 1.0f. The reference's floats travel through text this way without any rounding.
float from_bits(std::uint32_t b) {
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Reads n unsigned decimal words and takes each as the bit pattern of a float. The stream is left
// just behind the last one, so consecutive calls read consecutive arrays of a record.
Array<float> floats(std::istream& in, int n) {
    Array<float> a(n);
    for (int i = 0; i < n; ++i) {
        std::uint32_t b;
        in >> b;
        a[i] = from_bits(b);
    }
    return a;
}

// A smooth photo with texture, 200 x 180, and landmarks where a face would have them (the left eye lies
// at the larger x, as in the reference points).
Float_Matrix photo() {
    // Cells are addressed row first, m(y, x), while the rectangle gives the width before the
    // height. The sum stays between 48 and 224, and it is not symmetric from left to right, which
    // the mirror test depends on.
    Float_Matrix m(Rect_Generic<int>{0, 0, 200, 180});
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 200; ++x)
            m(y, x) = 128.0f + 50.0f * std::sin(0.11f * x + 0.05f * y) +
                      30.0f * std::cos(0.07f * x * y / 40.0f) + float((x * 7 + y * 13) % 17);
    return m;
}

// Keeps the order of the points, because the extractor tells the landmarks apart by their position
// in the list.
Array_List<Point> landmarks(std::vector<Point> const& points) {
    Array_List<Point> list;
    for (Point const& p : points)
        list.append(p);
    return list;
}

// The group holds pointers to models that models() owns, so the returned extractor stays usable
// for the whole run. The tests built on it pass the model to extract_precodes() themselves and do
// not go through plan().
Template_Extractor extractor() {
    Array<Recognition_Model const*> group(2);
    group[0] = models().plain.get();
    group[1] = models().reflected.get();
    return Template_Extractor(Recognition_Model_Group(group, TEMPLATE_TYPE_MULTI_POSE4), 5.99f, 1, 0, false);
}

// Serves the failure messages; the comparisons themselves go through same().
std::string text(Array<Integer_Tree_6::precode_t> const& p) {
    std::ostringstream os;
    for (Integer_Tree_6::precode_t const& s : p)
        os << s << "\n";
    return os.str();
}

// Equal means the same number of stages and, stage by stage, the same ordering and magnitude
// bytes. Comparing vectors also compares their lengths, so a shorter code string counts as a
// difference and is not read past its end.
bool same(Array<Integer_Tree_6::precode_t> const& a, Array<Integer_Tree_6::precode_t> const& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (bytes(a[i].ordering.begin(), a[i].ordering.end()) !=
                bytes(b[i].ordering.begin(), b[i].ordering.end()) ||
            bytes(a[i].magnitude.begin(), a[i].magnitude.end()) !=
                bytes(b[i].magnitude.begin(), b[i].magnitude.end()))
            return false;
    return true;
}

// Replays random cases computed by the reference. A record is a leading word, the dimension, the
// two code counts, the feature values, the offsets, the scales and the two expected byte strings
// in hex; the reads below must keep that order.
TEST(TemplateExtractor, QuantisationAgreesWithTheReference) {
    std::string const file = models().dir / "quantize.txt";
    ASSERT_EQ(facegen::run("quantize " + file + " 48 400"), 0);
    std::ifstream in(file);
    std::string word;
    int cases = 0;
    // The leading word just marks that another record follows; its text is not used. The loop ends
    // when no further word can be read.
    while (in >> word) {
        int d, k_o, k_m;
        in >> d >> k_o >> k_m;
        // The values come before the offsets and scales in the record, so this has to be read
        // before the side is filled in.
        Array<float> const y = floats(in, d);
        Recognition_Feature::side_t side;
        side.magnitude_offsets = floats(in, k_m);
        side.magnitude_scales = floats(in, k_m);
        side.num_ordering_codes = k_o;
        side.num_magnitude_codes = k_m;
        std::string ordering_hex, magnitude_hex;
        in >> ordering_hex >> magnitude_hex;
        // quantize_feature() writes through bare pointers, so both buffers must already have the
        // lengths the side announces: k_o ordering bytes and k_m magnitude bytes.
        bytes ordering(static_cast<std::size_t>(k_o)), magnitude(static_cast<std::size_t>(k_m), 0);
        Template_Extractor::quantize_feature(y.data(), d, side, ordering.data(), magnitude.data());
        EXPECT_EQ(ordering, facegen::from_hex(ordering_hex)) << "case " << cases << ", d " << d;
        EXPECT_EQ(magnitude, facegen::from_hex(magnitude_hex)) << "case " << cases << ", d " << d;
        ++cases;
    }
    // Without this count a missing, empty or cut-off file would pass, since the loop would simply
    // compare fewer cases. It must match the 400 given to the generator.
    EXPECT_EQ(cases, 400);
}

// Small cases that can be checked by hand. With offsets of 0 and scales of 100, a magnitude byte
// is a ratio in percent, rounded and kept within 1 to 255.
TEST(TemplateExtractor, QuantisationCases) {
    Recognition_Feature::side_t side;
    side.magnitude_offsets = Array<float>(2);
    side.magnitude_scales = Array<float>(2);
    side.magnitude_offsets.fill(0.0f);
    side.magnitude_scales.fill(100.0f);
    side.num_ordering_codes = 2;
    side.num_magnitude_codes = 2;
    // The text in what labels a failure; y is the feature vector, and its length is the dimension
    // d passed on.
    struct case_t {
        char const* what;
        std::vector<float> y;
        bytes ordering, magnitude;
    };
    // The ordering bytes expected here are index + 1 for a positive component and index + 1 + 2d
    // for a negative one: -3 at index 0 with d = 4 gives 0 + 1 + 8 = 9, and -2 at index 3 gives 3
    // + 1 + 8 = 12. The byte 67 is 100 * 2 / 3 rounded, and 11 is 100 * 0.1 / 0.9 rounded. A ratio
    // of 0 gives the byte 1, not 0.
    case_t const cases[] = {
        {"a negative top component of four gives 9", {-3.0f, 1.0f, 0.5f, 2.0f}, {9, 4}, {255, 67}},
        {"a positive one gives 1", {3.0f, 1.0f, 0.5f, -2.0f}, {1, 12}, {255, 67}},
        {"two components stay in index order", {0.1f, -0.9f}, {1, 6}, {11, 255}},
        {"zero after zero gives the ratio 0", {0.0f, 0.0f, 0.0f}, {1, 2}, {1, 1}},
    };
    for (case_t const& c : cases) {
        // Two bytes each, to match the two ordering and two magnitude codes set on the side above.
        bytes ordering(2), magnitude(2);
        Template_Extractor::quantize_feature(c.y.data(), int(c.y.size()), side, ordering.data(),
                                             magnitude.data());
        EXPECT_EQ(ordering, c.ordering) << c.what;
        EXPECT_EQ(magnitude, c.magnitude) << c.what;
    }
}

// Runs both models with both of their faces, four combinations, and compares the precodes of a
// photo with those of its mirror image. The comparison is exact, byte for byte, so reflection may
// not introduce even a rounding difference that changes a symbol.
TEST(TemplateExtractor, PrecodesHaveTheModelsLengthsAndMirrorExactly) {
    Template_Extractor const e = extractor();
    Float_Matrix const image = photo();
    Array_List<Point> const face = landmarks({{125.0f, 80.0f}, {78.0f, 82.0f}, {101.0f, 112.0f}});
    Float_Matrix const mirror_image = Template_Extractor::mirrored(image);
    // Mirroring maps x to 199 - x in this 200 pixel wide photo and also swaps the two eyes: the
    // eyes at 125 and 78 land at 74 and 121, and the one at 121 goes first. The left eye thus
    // still lies at the larger x.
    Array_List<Point> const mirror_face = Template_Extractor::mirrored(face, image);
    EXPECT_EQ(mirror_face[0].x, 199.0f - 78.0f); // the old right eye is the new left eye
    for (Recognition_Model const* model : {models().plain.get(), models().reflected.get()})
        for (int a : {0, 1}) {
            // Adds the model and the face number to any failure in this pass, as the checks below
            // do not name them.
            SCOPED_TRACE(model->name + " face " + std::to_string(a));
            Array<Integer_Tree_6::precode_t> const p = e.extract_precodes(*model, image, face, a, false);
            // Fatal on purpose: the loop below indexes three stages, and a shorter array would be
            // read out of range.
            ASSERT_EQ(p.size(), 3);
            for (int s = 0; s < 3; ++s) {
                // The expected lengths are the sums of the code counts over the stage's features,
                // taken from the side that belongs to face a, since the two sides of a feature may
                // have different counts.
                int o = 0, m = 0;
                for (Recognition_Feature const& f : model->features[s]) {
                    o += f.sides[a].num_ordering_codes;
                    m += f.sides[a].num_magnitude_codes;
                }
                EXPECT_EQ(p[s].ordering.size(), o);
                EXPECT_EQ(p[s].magnitude.size(), m);
            }
            // The reflected template of a face is the plain template of its mirror image, and back.
            Array<Integer_Tree_6::precode_t> const r = e.extract_precodes(*model, image, face, a, true);
            Array<Integer_Tree_6::precode_t> const mp =
                e.extract_precodes(*model, mirror_image, mirror_face, a, false);
            Array<Integer_Tree_6::precode_t> const mr =
                e.extract_precodes(*model, mirror_image, mirror_face, a, true);
            EXPECT_TRUE(same(r, mp)) << text(r) << "\n" << text(mp);
            EXPECT_TRUE(same(p, mr)) << text(p) << "\n" << text(mr);
            // The two equalities above would also hold if the precodes did not depend on the
            // picture at all; this check rules that out.
            EXPECT_FALSE(same(p, r)) << "a face and its mirror image gave the same precodes";
        }
}

// Checks that unusable landmarks and an unsupported template type raise ERR_UNIMPLEMENTED with a
// message that names the function, and for the landmarks also the cause and the source path.
TEST(TemplateExtractor, LandmarksThatCannotBeAligned) {
    Template_Extractor const e = extractor();
    Float_Matrix const image = photo();
    struct case_t {
        char const* what;
        std::vector<Point> points;
        char const* expected;
    };
    // Three coincident points have no spread, so no scale or rotation can be derived from them.
    // The four-point case fails on its count, although its first three points are the good ones
    // used elsewhere.
    case_t const cases[] = {
        {"four landmarks", {{125, 80}, {78, 82}, {101, 112}, {100, 140}}, ":514"},
        {"coincident landmarks", {{100, 100}, {100, 100}, {100, 100}}, "the landmarks give no alignment"},
    };
    // Reaching ADD_FAILURE means nothing was thrown. It is not fatal, so the remaining cases still
    // run.
    for (case_t const& c : cases) {
        try {
            e.extract_precodes(*models().plain, image, landmarks(c.points), 0, false);
            ADD_FAILURE() << c.what << " gave precodes";
        } catch (Exception const& x) {
            EXPECT_EQ(x.code(), ERR_UNIMPLEMENTED) << c.what;
            std::string const message = x.what();
            EXPECT_NE(message.find("extract_precodes()"), std::string::npos) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
            EXPECT_NE(message.find("production/core/recognition/template_extractor"), std::string::npos)
                << message;
        }
    }
    // An array without models is enough here, because the constructor is tested on the template
    // type alone.
    Array<Recognition_Model const*> none;
    try {
        Template_Extractor(Recognition_Model_Group(none, TEMPLATE_TYPE_CUSTOM), 0.0f, 1, 0, false);
        ADD_FAILURE() << "type 1 made an extractor";
    } catch (Exception const& x) {
        EXPECT_EQ(x.code(), ERR_UNIMPLEMENTED);
        EXPECT_NE(std::string(x.what()).find("Template_Extractor()"), std::string::npos) << x.what();
    }
    // The fast type is accepted with no models in the group, in contrast to the custom type above.
    Template_Extractor const fast(Recognition_Model_Group(none, TEMPLATE_TYPE_FAST_MULTI_POSE4), 5.99f, 1, 0,
                                  false);
    // 5.99 was passed to the constructor, yet an extractor of the fast type must end up with a yaw
    // tolerance of 0. The reflect value of 1 is kept as passed.
    EXPECT_EQ(fast.yaw_tolerance, 0.0f);
    EXPECT_EQ(fast.reflect, 1);
}

} // namespace

namespace {

// The order is part of the test: plan() answers with indexes into this list, which are compared
// with the indexes the generator prints, and group() relies on the frontal model being entry 0.
char const* const nine[] = {
    "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"};

// Loads one constant-family model per catalogue name and hands out groups over them. The groups
// hold plain pointers, so this object must outlive the extractors built from it.
struct nine_constant_models {
    facegen::scratch dir{"extractor_nine"};
    // A list keeps its elements in place while it grows. In a vector, a later emplace_back could
    // move the models and leave the addresses stored in pointers dangling.
    std::list<Recognition_Model> models;
    Array<Recognition_Model const*> pointers{9};
    nine_constant_models() {
        std::string d = R"({"models": [)";
        // The comma goes before each entry except the first, which keeps the JSON array well
        // formed.
        for (int i = 0; i < 9; ++i)
            d += std::string(i ? "," : "") + R"({"name": ")" + nine[i] + R"(", "family": "constant"})";
        facegen::write_text(dir / "nine.json", d + "]}");
        if (facegen::run("describe " + (dir / "nine.json") + " " + dir.str()) != 0) std::abort();
        for (int i = 0; i < 9; ++i) {
            models.emplace_back(*Meta::from_name(nine[i]), dir.str(), "recognition");
            pointers[i] = &models.back();
        }
    }
    // The frontal type gets a group of just model 0, so its plans can name no index but 0. Other
    // types get all nine models in catalogue order.
    Recognition_Model_Group group(Recognition_Template_Type type) const {
        if (type != TEMPLATE_TYPE_FRONTAL_22_B) return Recognition_Model_Group(pointers, type);
        Array<Recognition_Model const*> one(1);
        one[0] = pointers[0];
        return Recognition_Model_Group(one, type);
    }
};

// Built once on first use and shared by the tests below, for the same reason as models().
nine_constant_models& nine_models() {
    static nine_constant_models m;
    return m;
}

// Compares plan() with the generator's table. A line holds a leading word, the extractor kind, the
// yaw and then the expected entries, possibly none.
TEST(TemplateExtractor, TheTemplatesAFaceGetsFollowTheCatalogue) {
    std::string const file = nine_models().dir / "plans.txt";
    ASSERT_EQ(facegen::run("plans " + file), 0);
    Template_Extractor const frontal(nine_models().group(TEMPLATE_TYPE_FRONTAL_22_B), 5.99f, 1, 0, false);
    Template_Extractor const multi(nine_models().group(TEMPLATE_TYPE_MULTI_POSE4), 5.99f, 1, 0, false);
    Template_Extractor const fast(nine_models().group(TEMPLATE_TYPE_FAST_MULTI_POSE4), 5.99f, 1, 0, false);
    std::ifstream in(file);
    std::string line;
    int yaws = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word, kind;
        float yaw;
        words >> word >> kind >> yaw;
        // The entries are joined again with one blank after each, the same form got is built in,
        // so that the two strings can be compared directly. A yaw without templates gives two
        // empty strings.
        std::string expected, entry;
        while (words >> entry)
            expected += entry + " ";
        Template_Extractor const& e = kind == "frontal" ? frontal : kind == "multi" ? multi : fast;
        std::string got;
        // An entry is model index, argument, face index and reflection flag, joined by colons. The
        // order of the planned templates counts too, since the strings are compared as a whole.
        for (Template_Extractor::planned_t const& p : e.plan(yaw))
            got += std::to_string(p.model) + ":" + std::to_string(int(p.argument)) + ":" +
                   std::to_string(p.face_index) + ":" + std::to_string(int(p.is_reflected)) + " ";
        EXPECT_EQ(got, expected) << kind << " at yaw " << yaw;
        // The categories and the pose mark are set to acceptable values, which leaves the yaw as
        // the deciding input: the face must be recognizable exactly when the plan has an entry.
        Template_Extractor::face_view_t face;
        for (int c : {3, 4, 5})
            face.landmark_categories.append(c);
        face.used_landmark_pose_determination = true;
        face.yaw = yaw;
        EXPECT_EQ(e.is_recognizable_object(face), !expected.empty()) << kind << " at yaw " << yaw;
        ++yaws;
    }
    // The file covers 161 yaws for each of the three kinds, 483 lines; a shorter file must not
    // pass unnoticed.
    EXPECT_EQ(yaws, 3 * 161);
}

// Varies the landmark categories and the pose mark. A face the extractor does not recognize must
// also give no template, and without an exception.
TEST(TemplateExtractor, FacesThatGiveNoTemplate) {
    Template_Extractor const multi(nine_models().group(TEMPLATE_TYPE_MULTI_POSE4), 5.99f, 1, 0, false);
    Template_Extractor const frontal(nine_models().group(TEMPLATE_TYPE_FRONTAL_22_B), 5.99f, 1, 0, false);
    struct case_t {
        char const* what;
        std::vector<int> categories;
        bool pose_mark;
        // A reference, so the cases share the two extractors above, which are declared earlier and
        // therefore outlive the table.
        Template_Extractor const& extractor;
        bool recognizable;
    };
    // The first three categories must be 3, 4, 5 in that order; further ones are ignored. The
    // missing pose mark rules a face out for the multi-pose extractor but not for the frontal one.
    case_t const cases[] = {
        {"two landmarks", {3, 4}, true, multi, false},
        {"the wrong landmark order", {4, 3, 5}, true, multi, false},
        {"a multi-pose face without the pose mark", {3, 4, 5}, false, multi, false},
        {"a frontal face needs no pose mark", {3, 4, 5}, false, frontal, true},
        {"more landmarks after the three", {3, 4, 5, 6}, true, multi, true},
    };
    for (case_t const& c : cases) {
        Template_Extractor::face_view_t face;
        for (int k : c.categories) {
            face.landmark_categories.append(k);
            // Gives each category a point of its own, so an empty result comes from the refusal
            // and not from a missing position. Categories 3, 4 and 5 lie at x 130, 140 and 150.
            face.landmarks.append(Point{100.0f + 10.0f * k, 100.0f});
        }
        face.used_landmark_pose_determination = c.pose_mark;
        EXPECT_EQ(c.extractor.is_recognizable_object(face), c.recognizable) << c.what;
        if (!c.recognizable) {
            Array_List<Recognition_Template> list;
            c.extractor.append_templates(photo(), face, list);
            EXPECT_EQ(list.count(), 0) << c.what;
        }
    }
}

} // namespace

namespace {

// Checks that append_templates() carries out plan(): one template per planned entry, in the same
// order, with precodes equal to a direct extract_precodes() call for that entry.
TEST(TemplateExtractor, AppendsThePlannedTemplates) {
    Template_Extractor const multi(nine_models().group(TEMPLATE_TYPE_MULTI_POSE4), 5.99f, 1, 0, false);
    Template_Extractor::face_view_t face;
    for (int c : {3, 4, 5})
        face.landmark_categories.append(c);
    face.landmarks = landmarks({{125.0f, 80.0f}, {78.0f, 82.0f}, {101.0f, 112.0f}});
    face.used_landmark_pose_determination = true;
    face.yaw = -15.0f;
    Array_List<Recognition_Template> list;
    multi.append_templates(photo(), face, list);
    Array_List<Template_Extractor::planned_t> const plan = multi.plan(-15.0f);
    // Has to be fatal, because the loop uses the index of list for plan as well.
    ASSERT_EQ(list.count(), plan.count());
    for (int i = 0; i < list.count(); ++i) {
        // The planned model is an index into the group's models. For this type the group was made
        // from pointers unchanged, so the same index finds the model here.
        Recognition_Model const& model = *nine_models().pointers[plan[i].model];
        EXPECT_EQ(list[i].model, model.name);
        EXPECT_EQ(list[i].argument, plan[i].argument);
        EXPECT_EQ(list[i].is_reflected, plan[i].is_reflected);
        EXPECT_TRUE(same(list[i].precodes, multi.extract_precodes(model, photo(), face.landmarks,
                                                                  plan[i].face_index, plan[i].is_reflected)));
    }
}

// A face record at yaw -15 with the three landmarks of the test photo and the pose mark.
Object face_record() {
    Object face;
    face.detection.yaw = -15.0f;
    Point const points[] = {{125.0f, 80.0f}, {78.0f, 82.0f}, {101.0f, 112.0f}};
    for (int i = 0; i < 3; ++i) {
        Detected_Object landmark;
        // The categories run 3, 4, 5 along with the points, the order the extractor accepts.
        landmark.model_category = 3 + i;
        landmark.x = points[i].x;
        landmark.y = points[i].y;
        face.landmarks.append(landmark);
    }
    face.used_landmark_pose_determination = true;
    return face;
}

// Compares the templates pairwise in list order, so the same templates in another order count as
// different. The precodes go through the overload for arrays above.
bool same(Array_List<Recognition_Template> const& a, Array_List<Recognition_Template> const& b) {
    if (a.count() != b.count()) return false;
    for (int i = 0; i < a.count(); ++i)
        if (a[i].model != b[i].model || a[i].argument != b[i].argument ||
            a[i].is_reflected != b[i].is_reflected || !same(a[i].precodes, b[i].precodes))
            return false;
    return true;
}

// Follows extract() through its outcomes: filling a fresh record, keeping a list of the same type,
// refusing a gallery's face, replacing templates of another type, making thumbnails and emptying a
// face that cannot be used.
TEST(TemplateExtractor, ExtractFillsTheFaceRecord) {
    Template_Extractor const multi(nine_models().group(TEMPLATE_TYPE_MULTI_POSE4), 5.99f, 1, 0, false);
    Template_Extractor const frontal(nine_models().group(TEMPLATE_TYPE_FRONTAL_22_B), 5.99f, 1, 0, false);
    // The manager's group of type "none" holds no model.
    Template_Extractor const none(
        Recognition_Model_Group(Array<Recognition_Model const*>(), TEMPLATE_TYPE_NONE), 5.99f, 1, 0, false);
    boost::shared_ptr<Image> const image = Image::from_float_matrix(photo());

    // The face's templates are the ones appended from its view, with the extractor's type.
    Object face = face_record();
    EXPECT_TRUE(multi.is_recognizable_object(face));
    multi.extract(image, face);
    Array_List<Recognition_Template> expected;
    multi.append_templates(photo(), Template_Extractor::view(face), expected);
    // More than one template is required, so that the comparison below also covers their order.
    ASSERT_GT(expected.count(), 1);
    EXPECT_TRUE(same(face.templates, expected));
    EXPECT_EQ(face.template_type, TEMPLATE_TYPE_MULTI_POSE4);

    // A second extraction of the same type keeps the very list.
    Recognition_Template const* const list = face.templates.begin();
    multi.extract(image, face);
    EXPECT_EQ(face.templates.begin(), list);
    EXPECT_TRUE(same(face.templates, expected));

    // A gallery's face is refused and keeps its templates, even for another type.
    Object gallery_face = face;
    gallery_face.id = 7;
    // multi has the type the face already holds, so the refusal must come before the shortcut that
    // keeps an existing list. The other two would otherwise have replaced it.
    for (Template_Extractor const* e : {&multi, &frontal, &none}) {
        try {
            e->extract(image, gallery_face);
            ADD_FAILURE() << "a gallery's face got templates";
        } catch (Exception const& x) {
            EXPECT_EQ(x.code(), ERR_CANNOT_MODIFY_TEMPLATES);
            EXPECT_NE(std::string(x.what()).find("extract()"), std::string::npos) << x.what();
            EXPECT_NE(std::string(x.what()).find(":121"), std::string::npos) << x.what();
        }
        EXPECT_EQ(gallery_face.templates.begin(), list);
        EXPECT_EQ(gallery_face.template_type, TEMPLATE_TYPE_MULTI_POSE4);
    }

    // "frontal_22_b" templates, then a "none" extractor: an empty list of type "none"; a copy taken before
    // keeps the frontal templates.
    Object frontal_face = face_record();
    frontal.extract(image, frontal_face);
    ASSERT_EQ(frontal_face.template_type, TEMPLATE_TYPE_FRONTAL_22_B);
    ASSERT_EQ(frontal_face.templates.count(), 1);
    // This copy shares the template list at first. extract() must therefore give the record a new
    // list and not empty the shared one in place, or the count of 1 checked below would drop to 0.
    Object const before = frontal_face;
    none.extract(image, frontal_face);
    EXPECT_EQ(frontal_face.template_type, TEMPLATE_TYPE_NONE);
    EXPECT_EQ(frontal_face.templates.count(), 0);
    EXPECT_EQ(before.templates.count(), 1);
    EXPECT_EQ(before.template_type, TEMPLATE_TYPE_FRONTAL_22_B);

    // With thumbnails on, every type but "none" makes the face's thumbnail first, also for a face that
    // already holds the type's templates.
    Template_Extractor const frontal_thumbnails(nine_models().group(TEMPLATE_TYPE_FRONTAL_22_B), 5.99f, 1, 0,
                                                true);
    Template_Extractor const none_thumbnails(
        Recognition_Model_Group(Array<Recognition_Model const*>(), TEMPLATE_TYPE_NONE), 5.99f, 1, 0, true);
    Object framed = face_record();
    // face_record() sets no model name, position or size on the detection, so they are filled in
    // here for the thumbnail.
    framed.detection.set_model_name("face-y0-yi60-p0-pi45-r0-ri30.3");
    framed.detection.x = 100, framed.detection.y = 95, framed.detection.scale_factor = 2.0f;
    framed.detection.width = 64, framed.detection.height = 80;
    framed.detection.yaw = -15.0f;
    none_thumbnails.extract(image, framed);
    EXPECT_FALSE(framed.has_thumbnail());
    // An extractor without thumbnails stores the frontal templates first. The next call then finds
    // its type already present and must add the thumbnail while leaving the list alone.
    frontal.extract(image, framed);
    Recognition_Template const* const frontal_list = framed.templates.begin();
    frontal_thumbnails.extract(image, framed);
    EXPECT_TRUE(framed.has_thumbnail());
    EXPECT_EQ(framed.templates.begin(), frontal_list);

    // Faces that cannot give a template: an empty list with the extractor's type, no error.
    Object two_landmarks = face_record();
    two_landmarks.landmarks = Array_List<Detected_Object>();
    two_landmarks.landmarks.append(face.landmarks[0]);
    two_landmarks.landmarks.append(face.landmarks[1]);
    Object unmarked = face_record();
    unmarked.used_landmark_pose_determination = false;
    for (Object* f : {&two_landmarks, &unmarked}) {
        // The record starts with a type and a template left from an earlier extraction, so the
        // checks show that extract() really replaces both and does not merely leave an empty
        // record empty.
        f->template_type = TEMPLATE_TYPE_FRONTAL_22_B;
        f->templates.append(expected[0]);
        EXPECT_FALSE(multi.is_recognizable_object(*f));
        multi.extract(image, *f);
        EXPECT_EQ(f->template_type, TEMPLATE_TYPE_MULTI_POSE4);
        EXPECT_EQ(f->templates.count(), 0);
    }
}

} // namespace

namespace {

// Synthetic face photos of the generator's pattern family: a bright block in one of K cells of the
// aligned face gives that cell's index + 1 as the top symbol of stage 3, also after the photo and its
// landmarks are turned, scaled and moved; two faces of one pattern score what the reference predicts for
// equal symbols, two of different patterns what it predicts for unequal ones.
TEST(TemplateExtractor, PatternPhotosGiveTheirTopSymbolAndScores) {
    facegen::scratch dir("patterns");
    facegen::write_text(dir / "pattern.json",
                        R"({"models": [{"name": "face.face.y0-y0-22-b-N", "family": "pattern"}]})");
    ASSERT_EQ(facegen::run("describe " + (dir / "pattern.json") + " " + dir.str()), 0);
    ASSERT_EQ(facegen::run("patterns " + dir.str() + " " + (dir / "photos")), 0);
    // Declared before the extractor, whose group points to it, and thus destroyed after it.
    Recognition_Model const model(*Meta::from_name("face.face.y0-y0-22-b-N"), dir.str(), "recognition");
    Array<Recognition_Model const*> one(1);
    one[0] = &model;
    Template_Extractor const e(Recognition_Model_Group(one, TEMPLATE_TYPE_FRONTAL_22_B), 5.99f, 1, 0, false);

    std::ifstream in(dir / "photos/photos.txt");
    std::string kind;
    std::vector<std::pair<int, Recognition_Template>> faces; // cell, template
    // Filled from the score lines of the photo list, as float bit patterns.
    std::uint32_t equal_bits = 0, unequal_bits = 0;
    while (in >> kind) {
        // A score line carries a word and the bits of one predicted score. Any other line
        // describes a photo: number, side length, cell, expected symbol and three landmark
        // positions.
        if (kind == "score") {
            std::string which;
            std::uint32_t bits;
            in >> which >> bits;
            (which == "equal" ? equal_bits : unequal_bits) = bits;
            continue;
        }
        int n, size, cell, symbol;
        in >> n >> size >> cell >> symbol;
        std::vector<Point> points(3);
        for (Point& p : points)
            in >> p.x >> p.y;
        // The photos are square raw files of 32-bit floats, row after row without a header, so
        // size * size values of 4 bytes are read.
        std::vector<float> pixels(std::size_t(size) * size);
        std::ifstream raw(dir / ("photos/" + std::to_string(n) + ".raw"), std::ios::binary);
        raw.read(reinterpret_cast<char*>(pixels.data()), std::streamsize(pixels.size() * 4));
        Float_Matrix image(Rect_Generic<int>{0, 0, size, size});
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                image(y, x) = pixels[std::size_t(y) * size + x];
        // Assembled by hand from one direct extract_precodes() call, with the model name and
        // argument the recognizer gets to match templates by.
        Recognition_Template t;
        t.precodes = e.extract_precodes(model, image, landmarks(points), 0, false);
        t.model = model.name;
        t.argument = ARG_EITHER;
        // Stage 3 is index 2 here, and its first ordering byte is the top symbol.
        EXPECT_EQ(int(t.precodes[2].ordering[0]), symbol) << "photo " << n << " (cell " << cell << ")";
        faces.emplace_back(cell, t);
    }
    // Fatal, because the scores below index faces 0, 4 and 5.
    ASSERT_EQ(faces.size(), 30u);

    Recognizer const recognizer(Recognition_Model_Group(one, TEMPLATE_TYPE_FRONTAL_22_B), 0, false);
    // Scores the two faces as a set of two against itself and reads the cell in row 0, column 1,
    // which is face a against face b.
    auto score = [&](std::size_t a, std::size_t b) {
        Array<Recognizer::face_templates_t> pair(2);
        pair[0].append(faces[a].second);
        pair[1].append(faces[b].second);
        Sparse_Matrix m({0, 1}, {0, 1}, true, -1.5001f, -1.4999f, -1.5f);
        recognizer.compute_similarity_scores(pair, pair, m, true, false);
        return m.get_value(0, 1);
    };
    // The conversion to int cuts toward zero, as the comparison needs: 0.7 * 1024 is 716.8, which
    // becomes 716 and gives 0.69921875. Both sides are then exact multiples of 1/1024 and can be
    // compared with EXPECT_EQ.
    auto stored = [](std::uint32_t bits) {
        float v;
        std::memcpy(&v, &bits, 4);
        return float(int(v * 1024.0f)) / 1024.0f; // the score matrix keeps multiples of 1/1024
    };
    EXPECT_EQ(score(0, 4), stored(equal_bits)) << "one pattern, turned and scaled";
    EXPECT_EQ(score(0, 5), stored(unequal_bits)) << "two patterns";
}

} // namespace

} // namespace template_extractor_test_cases
