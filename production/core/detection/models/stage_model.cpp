/*
 * Builds the features of one detection stage from the descriptors and log-likelihood tables of a
 * model file. Stage 1 gets one feature per table, each holding the whole table; every other stage
 * gets one feature per table cell, and the cells of a table share one quantizer. When a context is
 * given, shapes are checked while building, and a mismatch raises an error that names the stage
 * and, where it applies, the feature. The features member receives its final array only after all
 * of them have been built.
 */
#include "core/detection/models/stage_model.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>

#include "core/general/exception.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelets.hpp"
#include "core/types/array_list.hpp"

namespace {

// The first-stage shapes the search evaluates: a grid 4 to 8 columns wide and 5, 6, 8, 9 or 10 rows high
// starting at column 0 and row 0, under critical sampling, with a first feature of 1 or 3 coefficients.
bool first_stage_grid(Rect_Generic<int> const& r) {
    bool const width_ok = r.width >= 4 && r.width <= 8;
    bool const height_ok = r.height == 5 || r.height == 6 || r.height == 8 || r.height == 9 || r.height == 10;
    return r.x == 0 && r.y == 0 && width_ok && height_ok;
}

// Raises under the name Stage_Model, so the error points at the constructor and not at this
// helper.
[[noreturn]] void refuse(std::string const& where, std::string const& what) {
    std::string const detail = where + ": " + what;
    VMK_RAISE_IN(ERR_IO_ERROR, "Stage_Model", detail.c_str());
}

} // namespace

Stage_Model::Stage_Model(Detection_Model_Meta_Data::stage_meta_data_t const& meta,
                         Array<model_io::detection_feature_t> const& descriptors,
                         Array<model_io::log_likelihood_table> const& tables, int sampling_kind,
                         std::string const& context)
    : number(meta.number), normalized(meta.normalized), normalization(meta.normalization),
      sampling(meta.sampling), wavelet_levels(meta.wavelet_levels), ll_threshold(meta.ll_threshold),
      ll_scale(meta.ll_scale), region(meta.region), lighting_correction(meta.lighting_correction),
      correction_region(meta.correction_region) {
    // An empty context turns off the shape checks. The loops below index descriptors by table
    // number, so the caller must then pass at least as many descriptors as tables.
    bool const checked = !context.empty();
    std::string const stage_where = context + ": stage " + std::to_string(meta.number);
    if (checked && descriptors.size() != tables.size())
        refuse(stage_where, std::to_string(descriptors.size()) + " features and " +
                                std::to_string(tables.size()) + " tables");
    // The feature's constructor reads one weight per coefficient: checked here first, with the folder named.
    auto check_weights = [&](int i) {
        model_io::detection_feature_t const& d = descriptors[i];
        if (checked && d.weights.size() < d.coefficients.size())
            refuse(stage_where + " feature " + std::to_string(i),
                   std::to_string(d.weights.size()) + " weights for " +
                       std::to_string(d.coefficients.size()) + " coefficients");
    };
    // These two settings hold for the whole stage; where is set again before each check so that a
    // failure names the right feature.
    feature_context fc;
    fc.first_stage = meta.number == 1;
    fc.normalized = meta.normalized;
    if (meta.number == 1) {
        if (checked) {
            // The sizes are already known to be equal, so one table is enough to make index 0
            // valid in both arrays below.
            if (tables.size() < 1) refuse(stage_where, "no features");
            int const first_count = descriptors[0].coefficients.size();
            if (first_count != 1 && first_count != 3)
                refuse(stage_where, "a first feature of " + std::to_string(first_count) + " coefficients");
            if (sampling_kind != CRITICAL_SAMPLING)
                refuse(stage_where, "a first stage without critical sampling");
            Rect_Generic<int> const grid = tables[0].get_rect();
            if (!first_stage_grid(grid))
                refuse(stage_where, "a first-stage grid of " + std::to_string(grid.width) + " x " +
                                        std::to_string(grid.height) + " at (" + std::to_string(grid.x) +
                                        ", " + std::to_string(grid.y) + ")");
        }
        features = Array<Detection_Feature>();
        Array_List<Detection_Feature> built(0);
        for (int i = 0; i < tables.size(); ++i) {
            check_weights(i);
            built.append(Detection_Feature(descriptors[i], tables[i], sampling_kind, meta.region,
                                           meta.lighting_correction));
            if (checked) {
                // The check runs after the append because it examines the finished feature, which
                // sits at index i as one is appended per table.
                fc.where = stage_where + " feature " + std::to_string(i);
                check_searchable(built[i], descriptors[i], fc);
            }
        }
        features = built.to_array();
        return;
    }
    // One feature per cell, built in place in an array sized for all cells.
    std::int64_t cells = 0;
    // Widened to 64 bits before multiplying, since 65536 x 65536 no longer fits an int. The clamp
    // to 0 matters for empty tables, where a negative width times a negative height would count as
    // positive.
    for (int i = 0; i < tables.size(); ++i)
        cells += std::int64_t(std::max(tables[i].width(), 0)) * std::max(tables[i].height(), 0);
    // Tested even without a context, because the cast to int below relies on it.
    if (cells > std::numeric_limits<int>::max()) refuse(stage_where, "more than 2^31 - 1 table cells");
    // The array is sized once, so the loops below must visit exactly the cells counted above.
    Array<Detection_Feature> built(static_cast<int>(cells));
    int k = 0;
    for (int i = 0; i < tables.size(); ++i) {
        model_io::log_likelihood_table const& table = tables[i];
        check_weights(i);
        // One quantizer for all cells of the table; every cell shares the table's value range, so the
        // first cell's feature stands for all of them in the check.
        std::shared_ptr<Quantizer> quantizer;
        bool first_cell = true;
        // k runs on across tables, row by row within each. A table 3 wide and 2 high followed by
        // one of 2 x 2, both starting at 0, fills 0 to 5 and 6 to 9; column 1, row 1 of the first
        // lands at 3 + 1 = 4. Code that maps a feature back to its cell depends on this order.
        for (int y = table.y_start(); y <= table.y_end(); ++y)
            for (int x = table.x_start(); x <= table.x_end(); ++x) {
                // Made at the first cell, so a table without cells creates no quantizer.
                if (!quantizer) quantizer = Detection_Feature::make_quantizer(descriptors[i]);
                model_io::log_likelihood_table const cell(table, Rect_Generic<int>{x, y, 1, 1});
                built[k] = Detection_Feature(descriptors[i], cell, sampling_kind, meta.region,
                                             meta.lighting_correction, quantizer);
                if (checked && first_cell) {
                    fc.where = stage_where + " feature " + std::to_string(i);
                    check_searchable(built[k], descriptors[i], fc);
                }
                // Cleared whether or not checks are on; the flag restarts with each table, so each
                // non-empty table gets one check.
                first_cell = false;
                ++k;
            }
    }
    features = built;
}

// Past stage 1 the printed feature count is the number of table cells, not of descriptors.
std::ostream& operator<<(std::ostream& os, Stage_Model const& s) {
    return os << "stage " << s.number << ": " << sampling_kind_name(s.sampling)
              << (s.normalized ? "(norm)" : "(unnorm)") << "  " << s.features.size()
              << " feature(s)  lc: " << lighting_correction_type_name(s.lighting_correction);
}
