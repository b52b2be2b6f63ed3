// The built-in recognition model catalogue: every value against numpy.float32 of the printed decimal
// (through the generator's catalogue table), the registry's order and lookups, and the rules the rows
// follow.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/general/exception.hpp"
#include "core/recognition/models/recognition_model_meta_data.hpp"
#include "core/recognition/models/tests/facegen.hpp"

namespace {

using Meta = Recognition_Model_Meta_Data;

// Written as an array in the fixed order x, y, width, height, so the reader of the JSON depends on
// position, not on keys.
void json_rect(std::ostream& os, Rect_Generic<int> const& r) {
    os << "[" << r.x << "," << r.y << "," << r.width << "," << r.height << "]";
}

// Floats pass through facegen::bits instead of being streamed directly, because a stream rounds to
// six significant digits by default, too few to tell neighbouring floats apart. An empty list
// gives [].
void json_floats(std::ostream& os, Array_List<float> const& list) {
    os << "[";
    for (int i = 0; i < list.count(); ++i)
        os << (i ? "," : "") << facegen::bits(list[i]);
    os << "]";
}

// The keys are spelled out by hand, so a field added to the struct is not compared until it is
// written here too.
void json_block(std::ostream& os, Meta::argument_meta_data_t const& a) {
    os << "{\"extraction_type\":" << a.extraction_type << ",\"wavelet_type\":" << a.wavelet_type
       << ",\"num_levels\":" << a.num_levels << ",\"reference_points\":[";
    for (int i = 0; i < a.reference_points.count(); ++i)
        os << (i ? "," : "") << "[" << facegen::bits(a.reference_points[i].x) << ","
           << facegen::bits(a.reference_points[i].y) << "]";
    os << "],\"centre_weights\":";
    json_floats(os, a.centre_weights);
    os << ",\"scale_weights\":";
    json_floats(os, a.scale_weights);
    os << ",\"rotation_weights\":";
    json_floats(os, a.rotation_weights);
    os << ",\"scale_factor\":" << facegen::bits(a.scale_factor)
       << ",\"offset_x\":" << facegen::bits(a.offset_x) << ",\"offset_y\":" << facegen::bits(a.offset_y)
       << ",\"scaler_filter\":" << a.scaler_filter << ",\"lighting_type\":" << a.lighting_type
       << ",\"lighting_window\":";
    json_rect(os, a.lighting_window);
    os << ",\"alignment_window\":";
    json_rect(os, a.alignment_window);
    os << ",\"feature_region\":";
    json_rect(os, a.feature_region);
    os << ",\"level_weights\":[";
    // Ten weights are written whatever num_levels says, so entries beyond the levels in use are
    // compared as well.
    for (int k = 0; k < 10; ++k)
        os << (k ? "," : "") << facegen::bits(a.level_weights[k]);
    os << "]}";
}

// Rows are written in registry order. Names go between the quotes without escaping, which works
// while they hold no quote or backslash.
std::string catalogue_json() {
    std::ostringstream os;
    os << "[";
    Array_List<Meta*> const& registry = Meta::get_catalogue();
    for (int i = 0; i < registry.count(); ++i) {
        Meta const& r = *registry[i];
        // The casts to int make the flags print as numbers whatever small type holds them.
        // num_stages is written beside the stage list itself, so the stated count and the real
        // rows are both open to comparison.
        os << (i ? "," : "") << "{\"name\":\"" << r.name
           << "\",\"score_scale\":" << facegen::bits(r.score_scale)
           << ",\"score_offset\":" << facegen::bits(r.score_offset)
           << ",\"rejected_score\":" << facegen::bits(r.rejected_score) << ",\"yaw_categories\":["
           << r.yaw_categories[0] << "," << r.yaw_categories[1] << "],\"reflected\":[" << int(r.reflected[0])
           << "," << int(r.reflected[1]) << "],\"is_symmetric\":" << int(r.is_symmetric)
           << ",\"num_stages\":" << r.num_stages << ",\"stages\":[";
        for (int s = 0; s < r.stages.count(); ++s) {
            Meta::stage_meta_data_t const& st = r.stages[s];
            os << (s ? "," : "") << "{\"rejection_threshold\":" << facegen::bits(st.rejection_threshold)
               << ",\"score_weight\":" << facegen::bits(st.score_weight) << ",\"arguments\":[";
            json_block(os, st.arguments[0]);
            os << ",";
            json_block(os, st.arguments[1]);
            os << "]}";
        }
        os << "]}";
    }
    os << "]";
    return os.str();
}

// The comparison itself runs outside this process: the catalogue goes to a scratch file, and the
// test sees just the exit status of the facegen command, where 0 means agreement.
TEST(RecognitionCatalogue, EveryValueIsTheFloatNearestThePrintedDecimal) {
    facegen::scratch dir("catalogue");
    facegen::write_text(dir / "catalogue.json", catalogue_json());
    EXPECT_EQ(facegen::run("catalogue " + (dir / "catalogue.json")), 0) << "see the differences above";
}

TEST(RecognitionCatalogue, RegistryHoldsTheNineRowsInOrder) {
    char const* const order[] = {
        "face.face.y0-y0-22-b-N",   "face.face.y0-yp18-25-N",   "face.face.y0-yp30-25-N",
        "face.face.yn18-yp30-25-N", "face.face.yp18-yp30-25-N", "face.face.yn18-yp18-25-N",
        "face.face.yp18-yp18-25-N", "face.face.yn30-yp30-25-N", "face.face.yp30-yp30-25-N"};
    Array_List<Meta*> const& registry = Meta::get_catalogue();
    // An ASSERT, because the loop below indexes nine rows and must not run on a shorter registry.
    // The stage count is asserted for the same reason.
    ASSERT_EQ(registry.count(), 9);
    std::set<std::string> names;
    // Collects list addresses across the whole registry, so sharing is caught between rows and
    // stages as well as inside one block.
    std::set<void const*> buffers;
    for (int i = 0; i < 9; ++i) {
        Meta const& r = *registry[i];
        EXPECT_EQ(r.name, order[i]);
        names.insert(r.name);
        EXPECT_EQ(r.is_symmetric, r.yaw_categories[0] == r.yaw_categories[1]) << r.name;
        // rfind with start 0 can match only at the beginning, which makes it a prefix test:
        // face.face.yn18-yp30-25-N must be reflected on side 0 and face.face.yp18-yp30-25-N must
        // not.
        EXPECT_EQ(r.reflected[0], r.name.rfind("face.face.yn", 0) == 0) << r.name;
        EXPECT_FALSE(r.reflected[1]) << r.name;
        ASSERT_EQ(r.stages.count(), 3) << r.name;
        // Index 2 is the last stage. Its threshold and weight are the same in every row, while the
        // values of the earlier stages are left to the comparison test above.
        EXPECT_EQ(r.stages[2].rejection_threshold, -1.0e8f) << r.name;
        EXPECT_EQ(r.stages[2].score_weight, 1.0f) << r.name;
        for (int s = 0; s < 3; ++s)
            for (Meta::argument_meta_data_t const& a : r.stages[s].arguments) {
                EXPECT_EQ(a.reference_points.count(), 3);
                // insert reports false for an address already seen, so a list shared by two blocks
                // fails here. Two null buffers would collide in the same way.
                for (void const* b : {static_cast<void const*>(a.reference_points.buffer().get()),
                                      static_cast<void const*>(a.centre_weights.buffer().get()),
                                      static_cast<void const*>(a.scale_weights.buffer().get()),
                                      static_cast<void const*>(a.rotation_weights.buffer().get())})
                    EXPECT_TRUE(buffers.insert(b).second) << r.name << ": two blocks share a list";
            }
    }
    EXPECT_EQ(names.size(), 9u);
}

// Compares pointers, not contents: a lookup must return the registry's own entry, and the same one
// on a repeated call.
TEST(RecognitionCatalogue, FromNameMatchesWholeNamesOnly) {
    Meta const* first = Meta::from_name("face.face.y0-y0-22-b-N");
    EXPECT_EQ(first, Meta::get_catalogue()[0]);
    EXPECT_EQ(Meta::from_name("face.face.y0-y0-22-b-N"), first);
    EXPECT_EQ(Meta::from_name("face.face.yp30-yp30-25-N"), Meta::get_catalogue()[8]);
    // These names differ from a real one by a missing prefix, by letter case, or by a trailing
    // space, so a substring, case-blind or trimming lookup would be noticed.
    for (char const* name : {"y0-y0-22-b-N", "FACE.FACE.Y0-Y0-22-B-N", "face.face.y0-y0-22-b-N ", ""}) {
        try {
            Meta::from_name(name);
            // Reached only when from_name returns instead of throwing. It records the failure
            // without ending the test, so the remaining names are still tried.
            ADD_FAILURE() << "'" << name << "' was found";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), ERR_UNIMPLEMENTED) << name;
            // The message has to name the function that raised it, in addition to carrying the
            // right code.
            EXPECT_NE(std::string(e.what()).find("from_name()"), std::string::npos) << e.what();
        }
    }
}

} // namespace
