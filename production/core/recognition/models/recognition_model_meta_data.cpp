/*
 * Expands compact constant tables into full model records during static initialisation and finds
 * them by name. Each catalogue_row combines its own row with the stage, landmark and level tables
 * shared by every model, then registers the address of its record; from_name hands out that same
 * address. The registry owns nothing: the records live in the static array of rows and must stay
 * there.
 */
#include "core/recognition/models/recognition_model_meta_data.hpp"

#include "core/general/exception.hpp"

using Meta = Recognition_Model_Meta_Data;

namespace {

// Every value is the float nearest the decimal written here, level weights included (64^-(k+1) to six
// significant digits, not the exact powers of two).
struct row_values {
    char const* name;
    int yaw_categories[2];
    bool reflected[2];
    bool is_symmetric;
    // In the first row an accumulated score of 10 becomes 0.265252 x 10 - 0.832891 = 1.819629; a
    // negative offset, as in the yn18-yp30 row, raises the result instead.
    float score_scale;
    float score_offset;
    float thresholds[2]; // stages 1 and 2; stage 3 is -1.0e8
    float weights[2];    // stages 1 and 2; stage 3 is 1.0
};

// Values are positional and follow the field order of row_values. Two rules hold across the rows:
// a face is reflected exactly when its yaw category is below 2, and a model is symmetric exactly
// when its two categories are equal.
constexpr row_values catalogue_table[] = {
    {"face.face.y0-y0-22-b-N",
     {2, 2},
     {false, false},
     true,
     0.265252f,
     0.832891f,
     {-2.25f, -2.64f},
     {1.0f, 1.0f}},
    {"face.face.y0-yp18-25-N",
     {2, 3},
     {false, false},
     false,
     0.364964f,
     0.656934f,
     {-4.4f, -6.0f},
     {1.0f, 0.5f}},
    {"face.face.y0-yp30-25-N",
     {2, 4},
     {false, false},
     false,
     0.347222f,
     0.680556f,
     {-4.5f, -6.15f},
     {1.0f, 0.5f}},
    {"face.face.yn18-yp30-25-N",
     {1, 4},
     {true, false},
     false,
     0.203252f,
     -0.71748f,
     {-9.0f, -8.0f},
     {0.5f, 1.0f}},
    {"face.face.yp18-yp30-25-N",
     {3, 4},
     {false, false},
     false,
     0.16129f,
     -0.567742f,
     {-6.0f, -9.75f},
     {1.0f, 1.0f}},
    {"face.face.yn18-yp18-25-N",
     {1, 3},
     {true, false},
     false,
     0.140252f,
     -0.380084f,
     {-7.5f, -10.5f},
     {1.0f, 1.0f}},
    {"face.face.yp18-yp18-25-N",
     {3, 3},
     {false, false},
     true,
     0.124688f,
     -0.662095f,
     {-7.9f, -12.0f},
     {1.0f, 1.0f}},
    {"face.face.yn30-yp30-25-N",
     {0, 4},
     {true, false},
     false,
     0.225734f,
     -0.862302f,
     {-8.25f, -7.8f},
     {0.5f, 1.0f}},
    {"face.face.yp30-yp30-25-N",
     {4, 4},
     {false, false},
     true,
     0.116959f,
     -0.794152f,
     {-9.0f, -15.0f},
     {1.0f, 1.0f}},
};

constexpr float rejected_score = -1.5f;
constexpr float last_stage_threshold = -1.0e8f;
constexpr float last_stage_weight = 1.0f;

// What differs between the three stages' argument blocks; the rest is common to every block.
struct stage_values {
    float scale_factor;
    float offset_y;
    int lighting_type;
    Rect_Generic<int> lighting_window;
};

constexpr stage_values stage_table[3] = {
    {0.04f, -0.5f, 6, {9, 11, 22, 27}},
    {0.064f, 7.0f, 6, {1, 0, 38, 29}},
    {0.08f, 2.5f, 5, {0, 0, 40, 48}},
};

// With every weight at 1 the weighted centre is the plain mean, about (583.909, 792.321), and each
// stage's offset_y is relative to it.
constexpr Point_Generic<float> reference_points[3] = {
    {733.344f, 722.269f}, {436.674f, 724.295f}, {581.709f, 930.398f}};

constexpr float level_weights[10] = {0.015625f,    0.000244141f, 3.8147e-06f,  5.96046e-08f, 9.31323e-10f,
                                     1.45519e-11f, 2.27374e-13f, 3.55271e-15f, 5.55112e-17f, 8.67362e-19f};

// A block with lists of its own.
Meta::argument_meta_data_t argument_block(stage_values const& stage) {
    Meta::argument_meta_data_t block;
    block.extraction_type = 0;
    block.wavelet_type = 0;
    block.num_levels = 3;
    block.scale_factor = stage.scale_factor;
    block.offset_x = 0.0f;
    block.offset_y = stage.offset_y;
    block.scaler_filter = 1;
    block.lighting_type = stage.lighting_type;
    block.lighting_window = stage.lighting_window;
    // The feature region grown by 48 on each side: 48 + 40 + 48 = 136 wide and 48 + 48 + 48 = 144
    // high, starting at -48.
    block.alignment_window = Rect_Generic<int>{-48, -48, 136, 144};
    block.feature_region = Rect_Generic<int>{0, 0, 40, 48};
    // All ten weights are copied, though with num_levels at 3 only the first three count: about
    // 1/64, 1/4096 and 1/262144.
    for (int k = 0; k < 10; ++k)
        block.level_weights[k] = level_weights[k];
    for (Point_Generic<float> const& p : reference_points) {
        block.reference_points.append(p);
        block.centre_weights.append(1.0f);
        block.scale_weights.append(1.0f);
        block.rotation_weights.append(1.0f);
    }
    return block;
}

// One catalogue row: fills its record and registers it.
struct catalogue_row {
    Meta record;

    explicit catalogue_row(row_values const& row) {
        record.name = row.name;
        record.score_scale = row.score_scale;
        record.score_offset = row.score_offset;
        record.rejected_score = rejected_score;
        record.yaw_categories[0] = row.yaw_categories[0];
        record.yaw_categories[1] = row.yaw_categories[1];
        record.reflected[0] = row.reflected[0];
        record.reflected[1] = row.reflected[1];
        record.is_symmetric = row.is_symmetric;
        record.num_stages = 3;
        for (int s = 0; s < 3; ++s) {
            Meta::stage_meta_data_t stage;
            stage.rejection_threshold = s < 2 ? row.thresholds[s] : last_stage_threshold;
            stage.score_weight = s < 2 ? row.weights[s] : last_stage_weight;
            // One call per object keeps their lists separate; the recipe values are identical, so
            // a model's two faces differ only in yaw category and reflection.
            stage.arguments[0] = argument_block(stage_table[s]);
            stage.arguments[1] = argument_block(stage_table[s]);
            record.stages.append(stage);
        }
        // Registers a pointer into this very object, so a copied row would leave the registry
        // pointing at the source. The array's initialisers construct each row in place.
        Meta::add_to_catalogue(&record);
    }
};

// In registration order; destroyed in reverse at exit, before the registry.
catalogue_row catalogue_rows[] = {
    catalogue_row(catalogue_table[0]), catalogue_row(catalogue_table[1]), catalogue_row(catalogue_table[2]),
    catalogue_row(catalogue_table[3]), catalogue_row(catalogue_table[4]), catalogue_row(catalogue_table[5]),
    catalogue_row(catalogue_table[6]), catalogue_row(catalogue_table[7]), catalogue_row(catalogue_table[8]),
};

} // namespace

Array_List<Meta*>& Meta::get_catalogue() {
    // Made on first use, so it exists whatever the initialisation order; being complete before the
    // row array is, it is destroyed after it.
    static Array_List<Meta*> catalogue;
    return catalogue;
}

void Meta::add_to_catalogue(Meta* record) {
    get_catalogue().append(record);
}

Meta const* Meta::from_name(std::string const& name) {
    for (Meta const* record : get_catalogue())
        if (record->name == name) return record;
    VMK_RAISE(ERR_UNIMPLEMENTED);
}
