// The detection model catalogue: the record's lookups and every catalogue entry.
//
// The entries are static objects of this unit, so that C++'s own rules give the catalogue's order: they
// are constructed in the order of their definitions below (15 face detectors, pose record "4", 15 head
// detectors, pose record "5", 57 landmark detectors), each registers its address as the last step of its
// constructor, and at exit they are destroyed in the reverse order. A registry is a function-local static
// made during the first registration into it, so it is released only after every entry registered in it
// has been destroyed. The lookups live in this unit too: a program that looks a record up links the
// entries with it.
//
// Values are float literals, each the float nearest to the decimal the model's training gave.

#include "core/detection/models/detection_model_meta_data.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/detection/models/pose_model_meta_data.hpp"
#include "core/detection/models/src/catalogue_link.hpp"
#include "core/general/exception.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/image.hpp"

using Rect = Rect_Generic<int>;

// Maps a variance value to its enumerator's spelling. The parameter is a plain int, so a value
// outside the five cases reaches the default branch and gives "unknown" instead of failing. The
// results are string literals: they live for the whole program and the caller must not free them.
char const* lpf_variance_name(int variance) {
    switch (variance) {
    case VARIANCE_0_0:
        return "VARIANCE_0_0";
    case VARIANCE_0_5:
        return "VARIANCE_0_5";
    case VARIANCE_1_0:
        return "VARIANCE_1_0";
    case VARIANCE_2_0:
        return "VARIANCE_2_0";
    case VARIANCE_4_0:
        return "VARIANCE_4_0";
    default:
        return "unknown";
    }
}

// The list holds addresses, not records, so a registered entry must stay at the address it was
// constructed at. That is why the entry classes below delete copying and why their arrays are
// built in place.
Array_List<Detection_Model_Meta_Data*>& Detection_Model_Meta_Data::registry() {
    static Array_List<Detection_Model_Meta_Data*> list(0);
    return list;
}

// Scans linearly in registration order and returns the first record whose name, a dot and its
// version equal the text exactly. "face-y0-yi60-p0-pi45-r0-ri30.3" finds the first face detector;
// the same text without ".3" finds nothing. A second record with the same name and version would
// never be reached.
Detection_Model_Meta_Data* Detection_Model_Meta_Data::from_object_name(std::string const& object_name) {
    for (Detection_Model_Meta_Data* record : registry())
        if (record->name + "." + record->version == object_name) return record;
    // Reached only when no record matched, with the requested name as the message. No return
    // follows, so the function depends on the macro leaving it.
    VMK_RAISE(ERR_UNIMPLEMENTED, object_name.c_str());
}

namespace {

// Takes the largest sampling value among the stages whose normalized flag equals the argument. The
// comparison uses the enumerators' numeric values, so renumbering them changes the answer. A
// record without such a stage gives SAMPLING_NONE, the starting value.
int max_sampling(Detection_Model_Meta_Data const& record, bool normalized) {
    int best = SAMPLING_NONE;
    for (auto const& stage : record.stages)
        if (stage.normalized == normalized && stage.sampling > best) best = stage.sampling;
    return best;
}

} // namespace

// In this catalogue it looks at stages 3 to 5 of a face or head record and at stages 2 to 4 of a
// landmark record. The latter mix L2_OVERCOMPLETE and FULL_OVERCOMPLETE, so the greater of the two
// values decides.
int Detection_Model_Meta_Data::max_unnormalized_sampling(Detection_Model_Meta_Data const& record) {
    return max_sampling(record, false);
}

// Looks at stages 1 and 2 of a face or head record and at stage 1 of a landmark record, which are
// all critically sampled in this catalogue.
int Detection_Model_Meta_Data::max_normalized_sampling(Detection_Model_Meta_Data const& record) {
    return max_sampling(record, true);
}

// The body is empty because the reference is what counts: a call from another unit makes the
// linker take this unit out of a static library, and the entry objects come with it. Without any
// such reference the linker may leave the unit out, and none of these entries would register.
void detection_catalogue_detail::keep_catalogue_linked() {}

namespace {

// Used by the face detectors and by the face pose record alike, so an edit here changes the family
// of both. The same holds for head_family and the head pose record.
constexpr char const face_family[] = "yaw_roll_face_detectors.2";
constexpr char const head_family[] = "yaw_roll_face_detectors.3";
constexpr char const landmark_family[] = "multi_pose_face_landmark_detectors.3";
// One version serves all landmark rows, so their object names end alike, for example
// "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2".
constexpr char const landmark_version[] = "2d_n2";

// ---------------------------------------------------------------------------------------------------------
// Face and head detectors: five stages. Stages 1 and 2 read the critically sampled normalised transform
// without lighting correction; stages 3 to 5 the l2-overcomplete plain transform with a correction.

struct stage_values {
    // These cells hold what varies from row to row within a stage. Sampling and normalisation are
    // not listed here; the entry constructor derives them from the stage's position and the
    // layout.
    float ll_scale;
    float ll_threshold;
    int lighting_correction;
    Rect correction_region;
};

struct yaw_roll_values {
    char const* name;
    // Part of the lookup key, and repeated in the versions list of the matching pose record. A
    // change here has to be made there too, or the pose record names a detector that
    // from_object_name cannot find.
    char const* version;
    int width;
    int height;
    float confidence_offset;
    float confidence_scale;
    // List all five stages in a row. C++ initialises omitted trailing elements from empty braces,
    // which gives ll_scale 0 and ll_threshold 0, and the constructor would append such a stage
    // like any other.
    stage_values stages[5];
};

// Bounds the constructor's loop over yaw_roll_values::stages, whose length is written there as a
// literal 5. The two must stay equal, or the loop skips stages or reads past the array.
constexpr int yaw_roll_stage_count = 5;
constexpr int yaw_roll_normalized_stages = 2;

// Correction regions of the face and head stages, {x, y, width, height} relative to the window origin.
constexpr Rect whole_tall{0, 0, 32, 40};
// The two numbers in a name are x and y; the size is not in the name. Many rows share these
// constants, so changing one moves the region of every stage that uses it.
constexpr Rect r_9_11{9, 11, 12, 22};
constexpr Rect r_10_10{10, 10, 12, 12};
constexpr Rect r_11_11{11, 11, 12, 22};
constexpr Rect r_13_11{13, 11, 12, 22};
constexpr Rect r_11_14{11, 14, 10, 19};
constexpr Rect r_7_11{7, 11, 14, 22};
constexpr Rect r_11_15{11, 15, 12, 18};
constexpr Rect r_8_11{8, 11, 15, 22};
constexpr Rect r_11_16{11, 16, 12, 17};
// Same origin and height as r_9_11 but 14 wide instead of 12, hence the suffix.
constexpr Rect r_9_11_wide{9, 11, 14, 22};
constexpr Rect r_11_18{11, 18, 10, 15};
constexpr Rect r_12_12{12, 12, 8, 11};

// Short aliases for the table cells, typed int like the lighting_correction fields they fill.
constexpr int nc = no_correction;
constexpr int gc1 = global_correction_1;
constexpr int gc2 = global_correction_2;
constexpr int gc3 = global_correction_3;
constexpr int gc4 = global_correction_4;

// Stage cells: ll_scale, ll_threshold, lighting correction, correction region.
constexpr yaw_roll_values face_rows[] = {
    {"face-y0-yi60-p0-pi45-r0-ri30",
     "3",
     24,
     32,
     1.31f,
     0.225734f,
     {{1.0f, 1.61129f, nc, whole_tall},
      {1.0f, 1.3675f, nc, whole_tall},
      {0.1225f, 2.72625f, gc1, r_9_11},
      {4.0f, 0.75f, gc1, r_9_11},
      {1.0f, -1.74f, gc1, r_9_11}}},
    {"face-y0-yi60-p0-pi45-rn30-ri30",
     "4",
     32,
     32,
     1.4f,
     0.303951f,
     {{0.98f, 1.6775f, nc, whole_tall},
      {0.49f, 2.11125f, nc, whole_tall},
      {1.0f, 1.4425f, gc2, r_10_10},
      {1.0f, 1.1775f, gc3, r_10_10},
      {1.0f, 0.76f, gc4, r_10_10}}},
    {"face-y0-yi60-p0-pi45-rp30-ri30",
     "4",
     32,
     32,
     2.16f,
     0.273224f,
     {{0.5f, 2.69f, nc, whole_tall},
      {1.96f, 2.4425f, nc, whole_tall},
      {0.25f, 4.01625f, gc2, r_10_10},
      {2.0f, 1.6375f, gc3, r_10_10},
      {1.0f, 1.53f, gc4, r_10_10}}},
    {"face-yn45-yi45-p0-pi45-r0-ri30",
     "3",
     32,
     40,
     -0.42f,
     0.202429f,
     {{0.5f, -0.03f, nc, whole_tall},
      {4.0f, -1.9375f, nc, whole_tall},
      {0.245f, -5.99f, gc2, r_9_11},
      {1.0f, 1.68f, gc2, r_9_11},
      {1.0f, -5.98f, gc3, r_9_11}}},
    {"face-yn45-yi45-p0-pi45-rn30-ri30",
     "4",
     32,
     40,
     6.15f,
     0.198807f,
     {{1.96f, 0.215f, nc, whole_tall},
      {4.0f, 2.73f, nc, whole_tall},
      {0.98f, 15.15f, gc2, r_11_11},
      {0.125f, 17.28f, gc3, r_11_11},
      {1.0f, -2.05f, gc4, r_11_11}}},
    {"face-yn45-yi45-p0-pi45-rp30-ri30",
     "4",
     32,
     40,
     0.78f,
     0.284091f,
     {{0.5f, 1.42f, nc, whole_tall},
      {2.0f, 0.785f, nc, whole_tall},
      {0.25f, -2.49f, gc2, r_11_11},
      {1.0f, -2.32f, gc3, r_11_11},
      {1.0f, -3.04f, gc4, r_11_11}}},
    {"face-yn90-yi45-p0-pi45-r0-ri30",
     "6",
     32,
     40,
     4.27f,
     0.181159f,
     {{3.92f, 0.7f, nc, whole_tall},
      {0.98f, 2.395f, nc, whole_tall},
      {0.25f, 2.24f, gc2, r_9_11},
      {2.0f, 1.61f, gc2, r_9_11},
      {1.0f, -0.97f, gc3, r_9_11}}},
    {"face-yn90-yi45-p0-pi45-rn30-ri30",
     "4",
     32,
     40,
     3.62f,
     0.353357f,
     {{1.96f, 2.89f, nc, whole_tall},
      {1.9616f, 5.54625f, nc, whole_tall},
      {0.1225f, 12.1325f, gc2, r_11_14},
      {1.0f, 2.03f, gc3, r_7_11},
      {1.0f, 0.7f, gc4, r_9_11}}},
    {"face-yn90-yi45-p0-pi45-rp30-ri30",
     "4",
     32,
     40,
     2.05f,
     0.371747f,
     {{3.9232f, 0.2775f, nc, whole_tall},
      {1.96f, 1.53f, nc, whole_tall},
      {0.125f, 2.38812f, gc2, r_11_14},
      {1.0f, 1.86f, gc3, r_7_11},
      {1.0f, -0.14f, gc4, r_9_11}}},
    {"face-yp45-yi45-p0-pi45-r0-ri30",
     "4",
     32,
     40,
     -0.65f,
     0.130548f,
     {{0.0612f, -1.37f, nc, whole_tall},
      {8.0f, -1.54f, nc, whole_tall},
      {0.125f, -1.3075f, gc2, r_11_11},
      {2.0f, -3.51f, gc2, r_13_11},
      {1.0f, -6.0f, gc3, r_13_11}}},
    {"face-yp45-yi45-p0-pi45-rn30-ri30",
     "3",
     32,
     40,
     -1.1f,
     0.134771f,
     {{2.0f, 2.9725f, nc, whole_tall},
      {0.25f, 8.365f, nc, whole_tall},
      {0.5f, -1.48f, gc2, r_9_11},
      {2.0f, -1.07f, gc2, r_9_11},
      {1.0f, -5.99f, gc3, r_13_11}}},
    {"face-yp45-yi45-p0-pi45-rp30-ri30",
     "3",
     32,
     40,
     0.15f,
     0.140056f,
     {{0.49f, 1.12f, nc, whole_tall},
      {2.0f, -1.01f, nc, whole_tall},
      {0.25f, 7.135f, gc2, r_9_11},
      {2.0f, 0.14f, gc2, r_9_11},
      {1.0f, -6.0f, gc3, r_13_11}}},
    {"face-yp90-yi45-p0-pi45-r0-ri30",
     "7",
     32,
     40,
     5.03f,
     0.166667f,
     {{1.96f, 0.75f, nc, whole_tall},
      {2.0f, 0.6625f, nc, whole_tall},
      {0.125f, 6.25f, gc2, r_11_11},
      {4.0f, 0.215f, gc2, r_11_11},
      {1.0f, -1.23f, gc3, r_11_11}}},
    {"face-yp90-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     40,
     2.65f,
     0.401606f,
     {{3.92f, 0.975f, nc, whole_tall},
      {1.0f, 0.6775f, nc, whole_tall},
      {0.25f, -1.40625f, gc2, r_11_15},
      {1.0f, 2.29f, gc3, r_8_11},
      {1.0f, 0.45f, gc4, r_11_11}}},
    {"face-yp90-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     40,
     9.35f,
     0.119048f,
     {{1.96f, 1.45f, nc, whole_tall},
      {1.0f, 2.2975f, nc, whole_tall},
      {0.25f, -1.33687f, gc2, r_11_16},
      {4.0f, 2.23375f, gc3, r_9_11_wide},
      {1.0f, 1.86f, gc4, r_11_11}}},
};

// Row order here is not the detector order of the pose record. "head-y0-yi45-p0-pi45-r0-ri30" is
// row 0 in this table but detector 7 in head_pose; the two are tied by name and version, never by
// index.
constexpr yaw_roll_values head_rows[] = {
    {"head-y0-yi45-p0-pi45-r0-ri30",
     "4a",
     32,
     40,
     -1.27f,
     0.20284f,
     {{1.0f, -3.33375f, nc, whole_tall},
      {1.0f, -5.6f, nc, whole_tall},
      {0.5f, -0.73f, gc2, r_11_18},
      {1.0f, 0.805f, gc2, r_11_18},
      {1.0f, -2.6f, gc3, r_11_18}}},
    {"head-y0-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     32,
     -2.31f,
     0.133869f,
     {{2.0f, -0.77f, nc, whole_tall},
      {0.5f, -3.14188f, nc, whole_tall},
      {0.25f, 1.15f, gc2, r_12_12},
      {4.0f, -0.26875f, gc3, r_12_12},
      {1.0f, -0.99f, gc4, r_12_12}}},
    {"head-y0-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     32,
     -8.49f,
     0.0870322f,
     {{0.5f, -0.6275f, nc, whole_tall},
      {2.0f, -0.44f, nc, whole_tall},
      {0.5f, 0.2525f, gc2, r_12_12},
      {1.0f, 0.24125f, gc3, r_12_12},
      {1.0f, -1.01f, gc4, r_12_12}}},
    {"head-yn45-yi45-p0-pi45-r0-ri30",
     "5",
     32,
     40,
     -3.89f,
     0.139276f,
     {{0.98f, 0.2475f, nc, whole_tall},
      {0.5f, -0.6525f, nc, whole_tall},
      {0.25f, 0.785f, gc2, r_9_11},
      {4.0f, -0.623125f, gc2, r_9_11},
      {1.0f, -6.0f, gc3, r_9_11}}},
    {"head-yn45-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     40,
     0.36f,
     0.15083f,
     {{7.84f, 0.95f, nc, whole_tall},
      {0.1225f, 0.871875f, nc, whole_tall},
      {1.0f, 1.085f, gc2, r_11_11},
      {2.0f, 0.32f, gc3, r_9_11},
      {1.0f, -2.37f, gc4, r_9_11}}},
    {"head-yn45-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     40,
     -4.99f,
     0.101215f,
     {{0.245f, 1.6125f, nc, whole_tall},
      {1.0f, -1.37375f, nc, whole_tall},
      {1.0f, -1.56f, gc2, r_11_11},
      {1.0f, 2.3275f, gc3, r_11_11},
      {1.0f, -2.75f, gc4, r_11_11}}},
    {"head-yn90-yi45-p0-pi45-r0-ri30",
     "5",
     32,
     40,
     1.34f,
     0.373134f,
     {{0.98f, -0.0325f, nc, whole_tall},
      {1.0f, 1.15375f, nc, whole_tall},
      {0.25f, 3.68f, gc2, r_9_11},
      {1.0f, 1.69f, gc2, r_9_11},
      {1.0f, 0.51f, gc3, r_9_11}}},
    {"head-yn90-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     40,
     1.11f,
     0.4329f,
     {{1.9616f, 0.085f, nc, whole_tall},
      {0.49f, 5.5625f, nc, whole_tall},
      {1.0f, 5.4f, gc2, r_9_11},
      {0.125f, 6.94375f, gc2, r_9_11},
      {1.0f, -0.29f, gc3, r_9_11}}},
    {"head-yn90-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     40,
     0.48f,
     0.198807f,
     {{1.96f, -0.305f, nc, whole_tall},
      {0.1225f, 0.2725f, nc, whole_tall},
      {1.0f, 0.66f, gc2, r_9_11},
      {2.0f, 1.425f, gc2, r_9_11},
      {1.0f, 1.51f, gc3, r_9_11}}},
    {"head-yp45-yi45-p0-pi45-r0-ri30",
     "5",
     32,
     40,
     -9.87f,
     0.0535046f,
     {{1.96f, 0.355f, nc, whole_tall},
      {0.25f, -0.955f, nc, whole_tall},
      {4.0f, 0.00999999f, gc2, r_9_11},
      {2.0f, -0.678125f, gc2, r_13_11},
      {1.0f, -6.0f, gc3, r_13_11}}},
    {"head-yp45-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     40,
     -0.4f,
     0.454545f,
     {{0.98f, 0.72f, nc, r_13_11},
      {0.5f, 0.65125f, nc, whole_tall},
      {0.25f, -3.4375f, gc2, r_9_11},
      {1.0f, -0.793125f, gc2, r_9_11},
      {1.0f, -1.71f, gc3, r_13_11}}},
    {"head-yp45-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     40,
     -0.21f,
     0.526316f,
     {{0.245f, 3.3225f, nc, r_13_11},
      {4.0f, 1.37f, nc, whole_tall},
      {0.25f, 7.05f, gc2, r_9_11},
      {0.5f, 0.569375f, gc2, r_9_11},
      {1.0f, -0.74f, gc3, r_13_11}}},
    {"head-yp90-yi45-p0-pi45-r0-ri30",
     "5",
     32,
     40,
     1.74f,
     0.306748f,
     {{0.49f, 0.075f, nc, whole_tall},
      {8.0f, 2.88f, nc, whole_tall},
      {0.0625f, 23.915f, gc2, r_11_11},
      {1.0f, 1.9575f, gc2, r_11_11},
      {1.0f, 0.33f, gc3, r_11_11}}},
    {"head-yp90-yi45-p0-pi45-rn30-ri30",
     "5",
     32,
     40,
     -2.24f,
     0.19685f,
     {{0.245f, -0.593125f, nc, whole_tall},
      {0.49f, 2.0775f, nc, whole_tall},
      {0.125f, 0.905f, gc2, r_11_11},
      {1.0f, 1.28f, gc2, r_11_11},
      {1.0f, 0.16f, gc3, r_11_11}}},
    {"head-yp90-yi45-p0-pi45-rp30-ri30",
     "5",
     32,
     40,
     5.89f,
     0.176367f,
     {{0.4896f, 2.29f, nc, whole_tall},
      {0.1225f, 1.17f, nc, whole_tall},
      {2.0f, 0.38375f, gc2, r_11_11},
      {2.0f, 2.34313f, gc2, r_11_11},
      {1.0f, 3.12f, gc3, r_11_11}}},
};

// ---------------------------------------------------------------------------------------------------------
// Landmark detectors: a 24 x 24 window and four stages over the whole window. Stage 1 reads the
// critically sampled normalised transform (normalisation 2) without correction; stage 2 the
// l2-overcomplete plain transform with correction 3; stages 3 and 4 the fully overcomplete plain
// transform with corrections 2 and 4. The last stage's ll_scale is 1.

struct landmark_values {
    // Only these nine numbers differ between landmark detectors. Window size, corrections,
    // sampling and normalisation come from landmark_window and landmark_stages.
    float confidence_offset;
    float confidence_scale;
    // One element shorter than ll_threshold because the last stage's scale is fixed. Index i
    // belongs to stage i + 1, and index 3 must not be read.
    float ll_scale[3];     // stages 1 to 3
    float ll_threshold[4]; // stages 1 to 4
};

struct landmark_row {
    // The name without version; the constructor adds landmark_version and landmark_family, which
    // the rows share.
    char const* name;
    landmark_values values;
};

// Sizes landmark_stages and bounds the constructor's loop. ll_threshold needs this many elements
// and ll_scale one fewer; both lengths are literals and have to be changed by hand along with it.
constexpr int landmark_stage_count = 4;
constexpr int landmark_window = 24;

struct landmark_stage_layout {
    // Settings of one stage position that hold for all landmark detectors. An edit to one of these
    // cells therefore changes that stage in all 57 records.
    int lighting_correction;
    int sampling;
    bool normalized;
    // Is 0 in the stages that are not normalised, the same convention the face and head
    // constructor follows.
    int normalization;
};

// The position in this table selects the matching trained values. Index 1, for example, is stage 2
// and is paired with ll_scale[1] and ll_threshold[1]; swapping two rows here would pair settings
// with another stage's numbers.
constexpr landmark_stage_layout landmark_stages[landmark_stage_count] = {
    {nc, CRITICAL_SAMPLING, true, 2},
    {gc3, L2_OVERCOMPLETE, false, 0},
    {gc2, FULL_OVERCOMPLETE, false, 0},
    {gc4, FULL_OVERCOMPLETE, false, 0},
};

// The 36 landmark detectors whose trained values are not known here carry the values of
// "left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20", which lie within the ranges of the trained ones. They are
// stand-ins: the trained values belong with the trained model files of those detectors.
constexpr landmark_values stand_in{
    1.98f, 0.15748f, {0.245f, 2.0f, 0.98f}, {2.79125f, 0.525f, 1.09938f, -1.59f}};

// The row index is not the manager's landmark model number. Rows are ordered by landmark name,
// then yaw, then roll as r0, rn7, rp7, while the manager numbers by yaw sector first and counts
// rolls as rn7, r0, rp7. An added row gets an entry without further edits, because
// landmark_entries takes its length from this table, but the manager's range 0 to 56 does not grow
// with it.
constexpr landmark_row landmark_rows[] = {
    {"eye_nose-yn90-yi45-p0-pi45-r0-ri20",
     {13.57f, 0.023015f, {0.1225f, 0.5f, 16.0f}, {0.59625f, 2.04f, 0.6975f, -6.0f}}},
    {"eye_nose-yn90-yi45-p0-pi45-rn7-ri20",
     {0.26f, 0.373134f, {0.98f, 0.125f, 1.0f}, {4.25125f, 2.855f, 0.745f, -1.36f}}},
    {"eye_nose-yn90-yi45-p0-pi45-rp7-ri20",
     {5.78f, 0.0821693f, {1.96f, 1.0f, 2.0f}, {1.14812f, 3.055f, 4.0475f, -2.13f}}},
    {"eye_nose-yp90-yi45-p0-pi45-r0-ri20",
     {0.68f, 0.236967f, {0.2452f, 4.0f, 0.1225f}, {4.05f, -1.33f, -3.54375f, -1.75f}}},
    {"eye_nose-yp90-yi45-p0-pi45-rn7-ri20",
     {3.84f, 0.0672495f, {3.92f, 0.5f, 4.0f}, {0.3275f, 1.825f, 1.0275f, -4.36f}}},
    {"eye_nose-yp90-yi45-p0-pi45-rp7-ri20",
     {-0.46f, 0.185874f, {0.98f, 0.25f, 2.0f}, {1.04f, -1.50125f, 1.31f, -4.0f}}},
    {"left_eye-y0-yi45-p0-pi45-r0-ri20",
     {-0.06f, 0.298507f, {0.2452f, 0.5f, 2.0f}, {1.0675f, 1.35f, 0.41625f, -2.13f}}},
    {"left_eye-y0-yi45-p0-pi45-rn7-ri20",
     {-0.34f, 0.242718f, {0.49f, 0.5f, 2.0f}, {0.6825f, 0.9575f, 0.5f, -2.62f}}},
    {"left_eye-y0-yi45-p0-pi45-rp7-ri20",
     {0.13f, 0.662252f, {0.245f, 1.0f, 0.25f}, {0.77f, 0.14f, -0.536875f, -0.84f}}},
    {"left_eye-yn45-yi45-p0-pi45-r0-ri20",
     {-2.14f, 0.204918f, {0.49f, 0.5f, 1.0f}, {0.31f, -3.96062f, -0.305f, -4.89f}}},
    {"left_eye-yn45-yi45-p0-pi45-rn7-ri20",
     {-2.55f, 0.236967f, {0.49f, 0.5f, 1.0f}, {1.00437f, -4.09312f, -1.945f, -6.0f}}},
    {"left_eye-yn45-yi45-p0-pi45-rp7-ri20",
     {-1.42f, 0.306748f, {0.4904f, 0.5f, 1.0f}, {0.20875f, -1.82875f, -0.7225f, -2.95f}}},
    {"left_eye-yn90-yi45-p0-pi45-r0-ri20",
     {-0.15f, 0.241546f, {0.0612f, 0.25f, 1.0f}, {0.62625f, -2.675f, 0.00749999f, -2.73f}}},
    {"left_eye-yn90-yi45-p0-pi45-rn7-ri20",
     {-0.94f, 0.381679f, {0.0306f, 0.125f, 1.0f}, {0.69125f, -1.095f, -1.65125f, -3.12f}}},
    {"left_eye-yn90-yi45-p0-pi45-rp7-ri20",
     {-2.96f, 0.0809717f, {0.1225f, 0.5f, 2.0f}, {1.75f, -4.60125f, 1.24f, -5.99f}}},
    {"left_eye-yp45-yi45-p0-pi45-r0-ri20",
     {0.14f, 0.257069f, {0.49f, 0.25f, 1.0f}, {2.805f, 3.655f, -0.525625f, -1.94f}}},
    {"left_eye-yp45-yi45-p0-pi45-rn7-ri20",
     {1.48f, 0.181159f, {0.98f, 0.25f, 2.0f}, {1.16688f, 0.415f, 0.98f, -0.85f}}},
    {"left_eye-yp45-yi45-p0-pi45-rp7-ri20",
     {3.96f, 0.154559f, {7.84f, 0.25f, 2.0f}, {0.7975f, 6.8575f, 2.2225f, 1.3f}}},
    {"left_lower_cheek-yn90-yi45-p0-pi45-r0-ri20",
     {1.98f, 0.15748f, {0.245f, 2.0f, 0.98f}, {2.79125f, 0.525f, 1.09938f, -1.59f}}},
    {"left_lower_cheek-yn90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"left_lower_cheek-yn90-yi45-p0-pi45-rp7-ri20", stand_in},
    {"left_upper_cheek-yn90-yi45-p0-pi45-r0-ri20", stand_in},
    {"left_upper_cheek-yn90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"left_upper_cheek-yn90-yi45-p0-pi45-rp7-ri20",
     {75.38f, 0.0122339f, {7.8464f, 1.0f, 16.0f}, {0.29f, 5.69f, 7.0975f, 37.22f}}},
    {"nose_base-y0-yi45-p0-pi45-r0-ri20", stand_in},
    {"nose_base-y0-yi45-p0-pi45-rn7-ri20", stand_in},
    {"nose_base-y0-yi45-p0-pi45-rp7-ri20", stand_in},
    {"nose_base-yn45-yi45-p0-pi45-r0-ri20", stand_in},
    {"nose_base-yn45-yi45-p0-pi45-rn7-ri20", stand_in},
    {"nose_base-yn45-yi45-p0-pi45-rp7-ri20", stand_in},
    {"nose_base-yp45-yi45-p0-pi45-r0-ri20", stand_in},
    {"nose_base-yp45-yi45-p0-pi45-rn7-ri20", stand_in},
    {"nose_base-yp45-yi45-p0-pi45-rp7-ri20", stand_in},
    {"nose_bridge-yn90-yi45-p0-pi45-r0-ri20", stand_in},
    {"nose_bridge-yn90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"nose_bridge-yn90-yi45-p0-pi45-rp7-ri20", stand_in},
    {"nose_bridge-yp90-yi45-p0-pi45-r0-ri20", stand_in},
    {"nose_bridge-yp90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"nose_bridge-yp90-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_eye-y0-yi45-p0-pi45-r0-ri20",
     {-0.07f, 0.847458f, {0.0613f, 1.0f, 0.25f}, {0.250625f, -1.1425f, 0.26f, -0.73f}}},
    {"right_eye-y0-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_eye-y0-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_eye-yn45-yi45-p0-pi45-r0-ri20", stand_in},
    {"right_eye-yn45-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_eye-yn45-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_eye-yp45-yi45-p0-pi45-r0-ri20", stand_in},
    {"right_eye-yp45-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_eye-yp45-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_eye-yp90-yi45-p0-pi45-r0-ri20", stand_in},
    {"right_eye-yp90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_eye-yp90-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_lower_cheek-yp90-yi45-p0-pi45-r0-ri20", stand_in},
    {"right_lower_cheek-yp90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_lower_cheek-yp90-yi45-p0-pi45-rp7-ri20", stand_in},
    {"right_upper_cheek-yp90-yi45-p0-pi45-r0-ri20", stand_in},
    {"right_upper_cheek-yp90-yi45-p0-pi45-rn7-ri20", stand_in},
    {"right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20", stand_in},
};

// ---------------------------------------------------------------------------------------------------------
// Entry objects. The base part makes the empty record; the entry's constructor fills it and registers it
// as its last step. A constructor that fails after the base part is complete leaves through the record's
// destructor, and nothing is registered.

struct yaw_roll_layout {
    // Settings shared by a whole table of face or head detectors, passed next to the row so that
    // one constructor can serve both tables.
    char const* family;
    int normalization; // of the two normalised stages
};

// Adds no data of its own to the record. It exists to fill the base part during construction, so
// that a registered pointer to the base sees a complete record.
class detection_entry : public Detection_Model_Meta_Data {
  public:
    detection_entry(yaw_roll_values const& row, yaw_roll_layout const& layout) {
        set_identity(row.name, row.version, layout.family);
        // Must come before the stage loop, because append_stage copies the window set here into
        // each stage's region. For the first face row the window becomes {0, 0, 24, 32}.
        set_scalars(row.confidence_offset, row.confidence_scale, row.width, row.height);
        for (int i = 0; i < yaw_roll_stage_count; ++i) {
            // True for i = 0 and 1, that is stages 1 and 2, and false for stages 3 to 5.
            bool const normalized = i < yaw_roll_normalized_stages;
            stage_values const& v = row.stages[i];
            // Stage numbers start at 1 while the table index starts at 0. A head row's stage 1
            // gets CRITICAL_SAMPLING, true and normalisation 2; its stage 3 gets L2_OVERCOMPLETE,
            // false and 0, whatever the layout says.
            append_stage(i + 1, v.correction_region, v.lighting_correction,
                         normalized ? CRITICAL_SAMPLING : L2_OVERCOMPLETE, normalized,
                         normalized ? layout.normalization : 0, v.ll_scale, v.ll_threshold);
        }
        registry().append(this);
    }

    // Does the same work as the constructor above for landmark rows, but takes the per-stage
    // settings from landmark_stages instead of computing them from the stage's position.
    explicit detection_entry(landmark_row const& row) {
        set_identity(row.name, landmark_version, landmark_family);
        landmark_values const& v = row.values;
        // The window is square, so landmark_window is passed for both width and height.
        set_scalars(v.confidence_offset, v.confidence_scale, landmark_window, landmark_window);
        for (int i = 0; i < landmark_stage_count; ++i) {
            landmark_stage_layout const& s = landmark_stages[i];
            // The condition keeps the index inside ll_scale: i = 2 reads its last element, and i =
            // 3 takes 1.0 without touching the array.
            float const ll_scale = i + 1 < landmark_stage_count ? v.ll_scale[i] : 1.0f;
            // Passes the member window, {0, 0, 24, 24}, as the correction region. It is valid only
            // because set_scalars has already run.
            append_stage(i + 1, window, s.lighting_correction, s.sampling, s.normalized, s.normalization,
                         ll_scale, v.ll_threshold[i]);
        }
        registry().append(this);
    }

    // A copy would live at another address than the one registered, so lookups would keep
    // returning the original. Deleting the copy operations also leaves the class without move
    // operations.
    detection_entry(detection_entry const&) = delete;
    detection_entry& operator=(detection_entry const&) = delete;

  private:
    // Name and version together form the key that from_object_name compares, so the pair must be
    // unique within the catalogue.
    void set_identity(char const* entry_name, char const* entry_version, char const* entry_family) {
        name = entry_name;
        version = entry_version;
        family = entry_family;
    }

    // Sets the fields that belong to the record as a whole. Centre offsets and both filter
    // variances are the same for all entries here and therefore have no column in the tables.
    void set_scalars(float offset, float scale, int width, int height) {
        confidence_offset = offset;
        confidence_scale = scale;
        center_offset_x = 0.0f;
        center_offset_y = 0.0f;
        // The origin is 0, 0, so a correction region relative to the window can be stored without
        // any shift.
        window = Rect{0, 0, width, height};
        initial_lpf = VARIANCE_0_5;
        down_lpf = VARIANCE_1_0;
    }

    // Fills one stage and appends it. Callers must set the window first and call in ascending
    // stage order: the position in the list follows from the order of calls, while number is
    // stored as given, and nothing here checks that the two agree.
    void append_stage(int number, Rect const& correction_region, int lighting, int sampling, bool normalized,
                      int normalization, float ll_scale, float ll_threshold) {
        stage_meta_data_t stage;
        stage.number = number;
        // Each stage covers the whole window; only the correction region may be smaller.
        stage.region = window;
        stage.correction_region = correction_region;
        // Colour, wavelet and number of wavelet levels are fixed for all detectors in this
        // catalogue, so they are set here and not passed in.
        stage.color = GRAY;
        stage.lighting_correction = lighting;
        stage.wavelet_levels = 2;
        stage.wavelet = SYMMETRIC_4_4;
        stage.sampling = sampling;
        stage.normalized = normalized;
        stage.normalization = normalization;
        stage.ll_scale = ll_scale;
        stage.ll_threshold = ll_threshold;
        stages.append(stage);
    }
};

template <std::size_t N, std::size_t... I>
std::array<detection_entry, N> build_entries(yaw_roll_values const (&rows)[N], yaw_roll_layout const& layout,
                                             std::index_sequence<I...>) {
    // Elements of a braced list are initialised in order, in place (no copy is ever made).
    return {{detection_entry(rows[I], layout)...}};
}

// Overload for landmark rows; the row type selects it, and with it the other entry constructor.
template <std::size_t N, std::size_t... I>
std::array<detection_entry, N> build_entries(landmark_row const (&rows)[N], std::index_sequence<I...>) {
    // The braces fix the evaluation order from left to right, so the rows register in table order.
    // Plain function arguments would give no such guarantee.
    return {{detection_entry(rows[I])...}};
}

template <std::size_t N>
std::array<detection_entry, N> build_entries(yaw_roll_values const (&rows)[N],
                                             yaw_roll_layout const& layout) {
    // Returns the inner call's result directly, so the array is constructed in its final place and
    // the addresses registered by the constructors stay right. Putting it in a named local first
    // would not compile, since the entries can be neither copied nor moved.
    return build_entries(rows, layout, std::make_index_sequence<N>());
}

// Front for landmark tables; it needs no layout because the stage settings are the same for all of
// them.
template <std::size_t N> std::array<detection_entry, N> build_entries(landmark_row const (&rows)[N]) {
    return build_entries(rows, std::make_index_sequence<N>());
}

// ---------------------------------------------------------------------------------------------------------
// Pose records. Detector k = 3 * yaw position + roll position, yaws yp90, yp45, y0, yn45, yn90 and rolls
// rp30, r0, rn30. Of the three pair tables, the trained row of the frontal roll-0 detector (k = 7) is
// given; the other rows follow from it:
//   positional_offsets(a, b) = (X_b - X_a) / s_a and scale_offsets(a, b) = s_b / s_a,
// with X_k and s_k row 7's entries, which keeps row 7, the diagonal ((0, 0) and exactly 1) and the
// reciprocity of the scale table. Positions are clamped to the bounds the trained tables keep within.

constexpr int pose_detector_count = 15;
// Follows from k = 3 * yaw position + roll position: y0 is at yaw position 2 and r0 at roll
// position 1, so 3 * 2 + 1 = 7.
constexpr int frontal_detector = 7;

// The arrays have a fixed capacity and the counts say how much of it is used. landmark_yaw_shape
// lists {3} with count 1, so the four zeros behind it are padding and are not copied into the
// record.
struct regression_values {
    std::array<int, 5> constant_indices;
    int constant_count;
    std::array<int, 12> numerator_indices;
    int numerator_count;
    float min_value;
    float max_value;
};

// Indices are detector positions counted from 1, that is k + 1. The constant ones, 2, 5, 8, 11 and
// 14, are k = 1, 4, 7, 10 and 13, the r0 detectors; the numerator lists the ten rp30 and rn30
// detectors.
constexpr regression_values roll_shape{
    {2, 5, 8, 11, 14}, 5, {1, 3, 4, 6, 7, 9, 10, 12, 13, 15}, 10, -45.0f, 45.0f};
// Here the constant positions 7, 8 and 9 are k = 6, 7 and 8, the three y0 detectors, and the
// numerator lists the twelve detectors turned to a side.
constexpr regression_values yaw_shape{{7, 8, 9}, 3,      {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15},
                                      12,        -90.0f, 90.0f};
// Works on five positions instead of fifteen; the middle one is constant and the four others each
// have a parameter.
constexpr regression_values landmark_yaw_shape{{3}, 1, {1, 2, 4, 5}, 4, -90.0f, 90.0f};

// This default and the denominator constant below go into all three regression blocks of both pose
// records, so a change reaches six blocks.
constexpr float regression_default_value = 0.0f;
constexpr float regression_denominator_constant = 0.2f;

struct pose_values {
    // The two pose records share the name "pose-y-r" and differ in this version, so it alone
    // separates "pose-y-r.4" from "pose-y-r.5".
    char const* version;
    char const* family;
    char const* detector_prefix; // "face" or "head"
    // Used only in the names of the three y0 detectors; the names of the other yaws have "yi45"
    // written in the constructor.
    char const* detector_yaw_interval_frontal;
    // Indexed by k, not by the row order of the detector tables.
    char const* versions[pose_detector_count];
    // The lengths 10, 12 and 4 must equal the numerator_count of the matching shape, because
    // fill_regression reads that many values through a bare pointer.
    float roll_parameters[10];
    float yaw_parameters[12];
    float landmark_yaw_parameters[4];
    // The trained overlap of detector 7 with each detector k. Entry 7 is the frontal detector's
    // own diagonal value: 0.736032 for faces, 1 for heads.
    float frontal_overlap[pose_detector_count];
    // Used as a divisor when the other rows are derived, so no entry may be 0.
    float frontal_scale[pose_detector_count];
    Point_Generic<float> frontal_position[pose_detector_count];
    float position_min;
    float position_max;
    bool symmetric_overlap; // head table: min of the two frontal entries; face table: rows copy row 7
};

// The lists run in the order of k. Version "7" at k = 1, for instance, belongs to
// "face-yp90-yi45-p0-pi45-r0-ri30" and must equal the version in that row of face_rows.
constexpr pose_values face_pose{
    "4",
    face_family,
    "face",
    "yi60",
    {"5", "7", "5", "3", "4", "3", "4", "3", "4", "4", "3", "4", "4", "6", "4"},
    {22.8864f, -21.5619f, 15.8489f, -43.2065f, 36.933f, -31.6053f, 37.4643f, -17.7848f, 30.627f, -24.6949f},
    {81.0887f, 82.2281f, 69.2505f, -1.97632f, -2.01016f, 5.23756f, -6.29352f, -0.112574f, -8.88626f,
     -69.3043f, -73.7168f, -71.2313f},
    {-91.859f, -11.3976f, 15.8895f, 75.2933f},
    {0.59245f, 0.70863f, 0.700241f, 0.761668f, 0.768569f, 0.700272f, 0.799613f, 0.736032f, 0.796221f,
     0.741374f, 0.788174f, 0.791536f, 0.732889f, 0.761252f, 0.643455f},
    {0.679836f, 0.70703f, 0.737461f, 0.708628f, 0.721803f, 0.699446f, 1.00238f, 1.0f, 0.994235f, 0.715094f,
     0.708062f, 0.696161f, 0.747166f, 0.704265f, 0.638606f},
    {{-4.45393f, 2.31148f},
     {-5.98345f, 1.13358f},
     {-2.99804f, -0.352023f},
     {-5.10119f, 1.12323f},
     {-4.84698f, -0.310093f},
     {-3.85933f, -2.35281f},
     {0.41303f, -0.228973f},
     {0.0f, 0.0f},
     {-0.444525f, -0.603625f},
     {3.51735f, -2.3241f},
     {4.68582f, -0.419887f},
     {4.91672f, 1.0044f},
     {3.17164f, -0.482505f},
     {5.80891f, 1.10532f},
     {4.23053f, 3.22575f}},
    -15.31f,
    15.39f,
    false,
};

// The only version that differs is "4a" at k = 7, the frontal roll-0 detector, as in head_rows.
constexpr pose_values head_pose{
    "5",
    head_family,
    "head",
    "yi45",
    {"5", "5", "5", "5", "5", "5", "5", "4a", "5", "5", "5", "5", "5", "5", "5"},
    {4.80357f, -24.5489f, 21.0393f, -43.7496f, 46.1399f, -36.7051f, 46.7814f, -16.4948f, 34.1174f, -3.2832f},
    {22.3509f, 88.2103f, 92.9712f, 30.8388f, 0.403074f, 3.60904f, -4.14427f, -10.4927f, -33.7922f, -79.3513f,
     -70.7598f, -24.4026f},
    {-91.3658f, -11.1493f, 12.9222f, 81.5857f},
    {0.22682f, 0.292659f, 0.57493f, 0.582772f, 0.593636f, 0.629137f, 0.786838f, 1.0f, 0.78477f, 0.653687f,
     0.596535f, 0.578213f, 0.620726f, 0.291643f, 0.23706f},
    {0.870055f, 0.900451f, 0.886978f, 1.00052f, 0.982198f, 0.992417f, 1.0398f, 1.0f, 1.04765f, 1.0083f,
     0.981961f, 1.02011f, 0.906923f, 0.887988f, 0.85429f},
    {{-9.13082f, 4.5606f},
     {-9.03605f, 1.90086f},
     {-3.30062f, 0.12593f},
     {-2.90922f, -0.924012f},
     {-4.13583f, 0.749349f},
     {-0.547799f, -1.96839f},
     {0.32048f, 1.62909f},
     {0.0f, 0.0f},
     {-0.397491f, 1.50624f},
     {0.419132f, -1.84611f},
     {4.04658f, 0.71488f},
     {2.75996f, -1.04101f},
     {2.85206f, -0.256647f},
     {9.00772f, 1.79827f},
     {8.91056f, 4.30818f}},
    -21.23f,
    21.25f,
    true,
};

// Off the diagonal of the face table every row repeats the frontal row; its own diagonal entry is this.
constexpr float face_overlap_diagonal = 0.6f;

// Pairs (1-based positions) whose head overlap ratio is exactly 0; their mirrors are 0 too.
constexpr std::pair<int, int> head_overlap_zeros[] = {{3, 15}, {7, 9}, {7, 15}, {10, 15}};

// Indexed by k / 3, with pose_rolls indexed by k % 3: k = 5 gives "yp45" and "rn30". The
// regression indices, versions and frontal rows all assume this order, so it cannot be changed on
// its own.
constexpr char const* const pose_yaws[] = {"yp90", "yp45", "y0", "yn45", "yn90"};
constexpr char const* const pose_rolls[] = {"rp30", "r0", "rn30"};

// Expects lo <= hi. A NaN fails both comparisons and is returned unchanged.
float clamp(float v, float lo, float hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Copies a shape and its parameters into one block of the record. The pointer carries no length,
// so the caller must supply at least shape.numerator_count values; yaw_shape reads 12.
void fill_regression(Pose_Model_Meta_Data::regression_meta_data_t& block, regression_values const& shape,
                     float const* parameters) {
    // Each array is sized to its count before elements are assigned by index, and only the used
    // part of the shape's fixed arrays is copied.
    block.constant_indices.resize(shape.constant_count);
    for (int i = 0; i < shape.constant_count; ++i)
        block.constant_indices[i] = shape.constant_indices[i];
    block.default_value = regression_default_value;
    block.denominator_constant = regression_denominator_constant;
    block.max_value = shape.max_value;
    block.min_value = shape.min_value;
    block.numerator_indices.resize(shape.numerator_count);
    for (int i = 0; i < shape.numerator_count; ++i)
        block.numerator_indices[i] = shape.numerator_indices[i];
    // Sized like numerator_indices because parameters[i] belongs to numerator_indices[i].
    // Reordering one list without the other would give a detector another one's parameter.
    block.parameters.resize(shape.numerator_count);
    for (int i = 0; i < shape.numerator_count; ++i)
        block.parameters[i] = parameters[i];
}

class pose_entry : public Pose_Model_Meta_Data {
  public:
    // Expands the compact rows of pose_values into full 15 by 15 tables and detector names, and
    // registers the record once everything is filled.
    explicit pose_entry(pose_values const& v) {
        name = "pose-y-r";
        version = v.version;
        family = v.family;

        detector_names.resize(pose_detector_count);
        for (int k = 0; k < pose_detector_count; ++k) {
            char const* yaw = pose_yaws[k / 3];
            // The conversion to std::string makes this a comparison of text; comparing the two
            // char pointers would compare addresses.
            bool const frontal = std::string(yaw) == "y0";
            // Rebuilds the name the detector has in the catalogue. For faces k = 7 gives
            // "face-y0-yi60-p0-pi45-r0-ri30"; for heads k = 0 gives
            // "head-yp90-yi45-p0-pi45-rp30-ri30". The first operand is a std::string so that +
            // joins text and does not add pointers.
            detector_names[k].name = std::string(v.detector_prefix) + "-" + yaw + "-" +
                                     (frontal ? v.detector_yaw_interval_frontal : "yi45") + "-p0-pi45-" +
                                     pose_rolls[k % 3] + "-ri30";
            detector_names[k].version = v.versions[k];
        }

        // The origin is 0, so the tables are addressed directly by the zero-based k of the two
        // detectors.
        Rect const square{0, 0, pose_detector_count, pose_detector_count};
        average_overlap_ratio.resize(square);
        for (int a = 0; a < pose_detector_count; ++a)
            for (int b = 0; b < pose_detector_count; ++b)
                average_overlap_ratio(a, b) = overlap(v, a, b);

        fill_regression(face_roll_regression, roll_shape, v.roll_parameters);
        fill_regression(face_yaw_regression, yaw_shape, v.yaw_parameters);
        fill_regression(landmark_yaw_regression, landmark_yaw_shape, v.landmark_yaw_parameters);

        positional_offsets.resize(square);
        scale_offsets.resize(square);
        for (int a = 0; a < pose_detector_count; ++a)
            for (int b = 0; b < pose_detector_count; ++b) {
                // Double precision, rounded once: row 7 (s = 1, X = 0) comes out exactly as given.
                double const s_a = v.frontal_scale[a];
                // The offset leads from detector a to detector b and is measured in units of a's
                // scale, so entry (b, a) is in general not just the negative of (a, b).
                Point_Generic<float> const& from = v.frontal_position[a];
                Point_Generic<float> const& to = v.frontal_position[b];
                // Can leave the bounds, which is why the result is clamped below. For faces a = 14
                // and b = 1 give (-5.98345 - 4.23053) / 0.638606, about -15.99, which is stored as
                // -15.31.
                float const dx = float((double(to.x) - double(from.x)) / s_a);
                float const dy = float((double(to.y) - double(from.y)) / s_a);
                positional_offsets(a, b) = Point_Generic<float>{clamp(dx, v.position_min, v.position_max),
                                                                clamp(dy, v.position_min, v.position_max)};
                // For faces (7, 0) is 0.679836 / 1 and (0, 7) is 1 / 0.679836, about 1.47094, so
                // the two are reciprocal up to rounding.
                scale_offsets(a, b) = a == b ? 1.0f : float(double(v.frontal_scale[b]) / s_a);
            }

        registry().append(this);
    }

    // The registry holds this object's address, so a copy would be a second record that no lookup
    // returns.
    pose_entry(pose_entry const&) = delete;
    pose_entry& operator=(pose_entry const&) = delete;

  private:
    // Gives the overlap ratio of a pair of zero-based detectors by one of two rules, chosen by the
    // record's symmetric_overlap flag. The order of the tests matters, since the special cases
    // must be answered before the general value.
    static float overlap(pose_values const& v, int a, int b) {
        if (!v.symmetric_overlap) {
            // The frontal detector is left out so that its trained diagonal value survives: (7, 7)
            // gives 0.736032, while (3, 3) gives 0.6.
            if (a == b && a != frontal_detector) return face_overlap_diagonal;
            // Depends on b alone, so the face table is not symmetric: (0, 1) gives 0.70863 and (1,
            // 0) gives 0.59245.
            return v.frontal_overlap[b];
        }
        // Has to precede the minimum below, which would give a detector's overlap with itself as
        // its frontal entry, for example 0.22682 for k = 0.
        if (a == b) return 1.0f;
        // The listed pairs count from 1, hence the - 1, and both orders are tested so that the
        // table stays symmetric. {7, 9} means k = 6 and 8; without this test the minimum would
        // give 0.78477 instead of 0.
        for (auto const& [p, q] : head_overlap_zeros)
            if ((a == p - 1 && b == q - 1) || (a == q - 1 && b == p - 1)) return 0.0f;
        float const fa = v.frontal_overlap[a];
        float const fb = v.frontal_overlap[b];
        // In row 7 the frontal entry is 1 and no other entry exceeds it, so the minimum returns
        // the other detector's value and the trained row is kept.
        return fa < fb ? fa : fb;
    }
};

// ---------------------------------------------------------------------------------------------------------
// The catalogue, in the order of construction. The objects are not const: the registries hand out
// pointers through which nothing writes, but which are not pointers to const.

std::array<detection_entry, std::size(face_rows)> face_entries =
    build_entries(face_rows, yaw_roll_layout{face_family, 1});
// Refers to its detectors by name and version text only and looks none of them up while it is
// constructed.
pose_entry face_pose_entry(face_pose);
// The temporary layout lasts until this initialiser ends. That is long enough, because the entries
// read it only inside their constructors and keep no reference to it.
std::array<detection_entry, std::size(head_rows)> head_entries =
    build_entries(head_rows, yaw_roll_layout{head_family, 2});
pose_entry head_pose_entry(head_pose);
// The array length and the number of constructor calls both come from landmark_rows, so they
// cannot drift apart.
std::array<detection_entry, std::size(landmark_rows)> landmark_entries = build_entries(landmark_rows);

} // namespace
