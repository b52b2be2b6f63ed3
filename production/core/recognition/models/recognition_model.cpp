/*
 * Loads a recognition model, checks its features against the catalogue entry and scores blocks of
 * template pairs in stages. The constructor refuses feature data whose counts or indices do not
 * fit the recipes, then copies weights, thresholds and both sides' settings. compare_templates
 * creates a cascade_t for one call; its run picks an evaluation path for each stage and adds the
 * features' codes up in the score matrix itself. A marker value in that matrix stands for a
 * rejected pair, so the order of testing, adding and scaling matters.
 */
#include "core/recognition/models/recognition_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "core/general/exception.hpp"

using Meta = Recognition_Model_Meta_Data;
using side_t = Recognition_Feature::side_t;

// Each level starts from the ranges the level before left and adds three values per position, the
// third level four: areas of 100, 25 and 6 give 300 + 75 + 24 = 399. stage_list_problem takes the
// result as the bound for coefficient indices.
int stage_coefficient_count(Rect_Generic<int> const& region) {
    std::pair<int, int> x{region.x, region.last_x()};
    std::pair<int, int> y{region.y, region.last_y()};
    int count = 0;
    for (int level = 1; level <= 3; ++level) {
        x = subsample_range(x, 0);
        y = subsample_range(y, 0);
        // Range ends are inclusive. Clamping each length keeps two negative ones from multiplying
        // into a positive area.
        int const area = std::max(0, x.second - x.first + 1) * std::max(0, y.second - y.first + 1);
        count += (level == 3 ? 4 : 3) * area;
    }
    return count;
}

namespace {

// What extraction and comparison rely on in one side of a feature, for the recipe of its face.
char const* side_problem(Recognition_Feature const& f, side_t const& s, int coefficients, int gains) {
    // The other per-product arrays are measured against this count; they may be longer, not
    // shorter.
    int const products = s.coefficient_indices.size();
    if (products > max_feature_products) return "a feature has more than 45 products";
    if (s.gain_indices.size() < products) return "fewer gain indices than products";
    for (int i = 0; i < products; ++i) {
        std::int32_t const c = load(s.coefficient_indices, i);
        std::int32_t const g = load(s.gain_indices, i);
        if (c < 0 || c >= coefficients) return "a coefficient index outside the stage's coefficients";
        if (g < 0 || g >= gains) return "a gain index outside the stage's gains";
    }
    // Features that are not normalized may leave means and scales empty.
    if (f.normalized && (s.means.size() < products || s.scales.size() < products))
        return "fewer means or scales than products";
    Float_Matrix const& p = s.projection;
    int const components = p.height();
    if (p.y_start() != 0 || components < 1 || components > max_feature_components)
        return "a projection without rows 0 to d - 1, 1 <= d <= 12";
    // Columns may reach past the products on either side, and a feature without products passes
    // with any columns.
    if (products > 0 && (p.x_start() > 0 || p.x_end() < products - 1))
        return "a projection that does not cover the products";
    // This also bounds the stack buffers of cascade_t: 12 ordering codes fill 24 of the 32
    // interleaved bytes in direct and 12 of the 16 in specialised.
    if (s.num_magnitude_codes < 1 || s.num_magnitude_codes > s.num_ordering_codes ||
        s.num_ordering_codes > components)
        return "code counts outside 1 <= magnitude codes <= ordering codes <= components";
    if (s.magnitude_offsets.size() < s.num_magnitude_codes ||
        s.magnitude_scales.size() < s.num_magnitude_codes)
        return "fewer magnitude offsets or scales than magnitude codes";
    return nullptr;
}

char const* stage_list_problem(Recognition_Stage_List const& stages, Meta const& meta) {
    // With both counts equal, the loops here and in the constructor can index meta.stages by stage
    // number.
    if (stages.size() != meta.num_stages || meta.stages.count() != meta.num_stages)
        return "the file's stage count differs from the catalogue's";
    for (int i = 0; i < stages.size(); ++i)
        for (int k = 0; k < 2; ++k) {
            Meta::argument_meta_data_t const& recipe = meta.stages[i].arguments[k];
            // Tested before the coefficients are counted, because stage_coefficient_count is fixed
            // at three levels.
            if (recipe.num_levels != 3 || recipe.extraction_type != 0 ||
                (recipe.lighting_type != 5 && recipe.lighting_type != 6))
                return "a stage recipe extraction cannot follow";
            int const coefficients = stage_coefficient_count(recipe.feature_region);
            // Three levels give 24 gains, so valid gain indices are 0 to 23.
            int const gains = 8 * recipe.num_levels;
            for (Recognition_Feature const& f : stages[i])
                if (char const* problem = side_problem(f, f.sides[k], coefficients, gains)) return problem;
        }
    return nullptr;
}

Recognition_Model::stage_metadata_t stage_metadata(Meta::argument_meta_data_t const& a) {
    Recognition_Model::stage_metadata_t s;
    s.extraction_type = a.extraction_type;
    s.wavelet_type = a.wavelet_type;
    s.num_levels = a.num_levels;
    s.lighting_type = a.lighting_type;
    s.lighting_window = a.lighting_window;
    s.scaler_filter = a.scaler_filter;
    s.alignment_window = a.alignment_window;
    s.feature_region = a.feature_region;
    s.reference_points = a.reference_points;
    s.centre_weights = a.centre_weights;
    s.scale_weights = a.scale_weights;
    s.rotation_weights = a.rotation_weights;
    s.scale_factor = a.scale_factor;
    s.offset_x = a.offset_x;
    s.offset_y = a.offset_y;
    // Keeps the array size from going negative and the copy within ten weights; s.num_levels holds
    // the unclamped value.
    int const levels = std::clamp(a.num_levels, 0, 10);
    s.level_weights = Array<float>(levels);
    for (int k = 0; k < levels; ++k)
        s.level_weights[k] = a.level_weights[k];
    // The same values as in the separate fields, grouped in the form the landmark alignment
    // functions take.
    s.alignment =
        landmark_alignment_t{a.reference_points, a.centre_weights, a.scale_weights, a.rotation_weights,
                             a.scale_factor,     a.offset_x,       a.offset_y};
    return s;
}

} // namespace

Recognition_Model::Recognition_Model(Meta const& meta, std::string const& models_directory,
                                     std::string const& subdirectory) {
    std::string const folder = models_directory + "/" + subdirectory + "/" + meta.name;
    // An Exception from the reader or from the check leads to the second file, which must pass the
    // same check. A failure there goes to the caller.
    try {
        features = reader.mmap_read((folder + "/full_model.bin").c_str());
        if (char const* problem = stage_list_problem(features, meta))
            VMK_RAISE_IN(ERR_IO_ERROR, "mmap_read", problem);
    } catch (Exception const&) {
        features = reader.read((folder + "/feature_log_likelihood.bin").c_str());
        if (char const* problem = stage_list_problem(features, meta)) VMK_RAISE(ERR_IO_ERROR, problem);
    }
    stage_weights = Array<float>(features.size());
    stage_thresholds = Array<float>(features.size());
    for (int i = 0; i < features.size(); ++i) {
        stage_weights[i] = meta.stages[i].score_weight;
        stage_thresholds[i] = meta.stages[i].rejection_threshold;
    }
    score_scale = meta.score_scale;
    score_offset = meta.score_offset;
    rejected_score = meta.rejected_score;
    // Used only while scores add up; a pair that ends with it is given rejected_score. Real scores
    // have to stay more than 1 away from it, see live.
    rejected_marker = -99999.8984375f;
    symmetric = meta.is_symmetric;
    name = meta.name;
    object_t* const objects[2] = {&m_object1, &m_object2};
    for (int k = 0; k < 2; ++k) {
        objects[k]->yaw_category = meta.yaw_categories[k];
        objects[k]->reflected = meta.reflected[k];
        for (int s = 0; s < meta.stages.count(); ++s)
            objects[k]->stage_metadata.append(stage_metadata(meta.stages[s].arguments[k]));
    }
}

Recognition_Model::~Recognition_Model() = default;

// Bounds are inclusive: a range of -15 to 15 with tolerance 5 admits 20 but not 21. Where the two
// ranges overlap both bits are set, and a NaN yaw sets none.
int Recognition_Model::arguments_for_yaw(float yaw, float tolerance) const {
    std::pair<float, float> const r1 = yaw_range_from_category(m_object1.yaw_category);
    std::pair<float, float> const r2 = yaw_range_from_category(m_object2.yaw_category);
    int mask = ARG_NONE;
    if (r1.first - tolerance <= yaw && yaw <= r1.second + tolerance) mask |= ARG_1;
    if (r2.first - tolerance <= yaw && yaw <= r2.second + tolerance) mask |= ARG_2;
    return mask;
}

namespace {

// One comparison call: the block, its templates and the scratch it reuses between features.
class cascade_t {
  public:
    // Holds references, so the arguments must outlive the object; compare_templates uses it within
    // one expression.
    cascade_t(Recognition_Model const& model, Array<Recognition_Template> const& rows,
              Array<Recognition_Template> const& columns, Float_Matrix const& scores, bool upper)
        : model_(model), rows_(rows), columns_(columns), scores_(scores), upper_(upper) {}

    void run(bool early_exit);

  private:
    // With upper_ set, row y starts at column y + 1, which leaves out the diagonal. The result can
    // lie past x_end, and the row is then empty.
    int first_column(int y) const { return upper_ ? std::max(scores_.x_start(), y + 1) : scores_.x_start(); }
    // Compares with a margin of 1 instead of for equality, so a score that close to the marker
    // counts as rejected too.
    bool live(float v) const { return std::fabs(v - model_.rejected_marker) > 1.0f; }
    int live_cells_up_to(int limit) const;

    // One feature's test-and-add for one cell, given its code.
    void step(float& v, float threshold, Recognition_Feature const& f, std::uint16_t code) const {
        // A score equal to the threshold goes on. The test comes before the add, so the sum a
        // feature leaves is first judged at the next feature.
        if (threshold > v)
            v = model_.rejected_marker;
        else
            v += float(code) * f.scale + f.offset;
    }
    bool row_rejected(int y, float threshold) const;

    void direct(int stage, Recognition_Feature const& f, int o, int m, float threshold, bool gathered);
    void specialised(int stage, Recognition_Feature const& f, int o, int m, float threshold, bool gathered);
    void gather(int stage, side_t const& s, int o, int m);

    Recognition_Model const& model_;
    Array<Recognition_Template> const& rows_;
    Array<Recognition_Template> const& columns_;
    // Its index ranges define the block: y picks the template in rows_, x the one in columns_.
    Float_Matrix const& scores_;
    bool upper_;
    // The block's columns' precode bytes of the stage running, resolved once per stage.
    void resolve_columns(int stage);
    // Entry c belongs to column x_start + c. The pointers lead to the start of the stage's bytes,
    // so each use adds the feature's offset.
    std::vector<unsigned char const*> column_ordering_;
    std::vector<unsigned char const*> column_magnitude_;

    // A member so that its build list is reused from row to row.
    Integer_Tree_6 specialised_;
    // Per column of the block (from x_start), the feature's symbols with the code offset added and its
    // magnitudes.
    std::vector<unsigned char> gathered_ordering_;
    std::vector<unsigned char> gathered_magnitude_;
};

// Stops at limit, so run can learn whether 100 cells are left without counting a large block to
// its end.
int cascade_t::live_cells_up_to(int limit) const {
    int n = 0;
    for (int y = scores_.y_start(); y <= scores_.y_end(); ++y)
        for (int x = first_column(y); x <= scores_.x_end(); ++x)
            if (live(scores_(y, x)) && ++n >= limit) return n;
    return n;
}

// Also true for a row without columns, for which specialised then builds nothing. A NaN score
// counts as not rejected, as in the per-cell test.
bool cascade_t::row_rejected(int y, float threshold) const {
    for (int x = first_column(y); x <= scores_.x_end(); ++x)
        if (!(threshold > scores_(y, x))) return false;
    return true;
}

void cascade_t::resolve_columns(int stage) {
    column_ordering_.clear();
    column_magnitude_.clear();
    // Covers the full width, including columns that first_column skips, so x - x_start is a valid
    // position for each cell.
    for (int x = scores_.x_start(); x <= scores_.x_end(); ++x) {
        Integer_Tree_6::precode_t const& b = columns_[x].precodes[stage];
        column_ordering_.push_back(b.ordering.data());
        column_magnitude_.push_back(b.magnitude.data());
    }
}

// Packs one feature's bytes side by side: with 8 ordering codes, column c's symbols start at c *
// 8. The code offset goes to the column symbols only, and the sum wraps at 256.
void cascade_t::gather(int stage, side_t const& s, int o, int m) {
    int const columns = scores_.x_end() - scores_.x_start() + 1;
    gathered_ordering_.resize(std::size_t(columns) * s.num_ordering_codes);
    gathered_magnitude_.resize(std::size_t(columns) * s.num_magnitude_codes);
    unsigned char* go = gathered_ordering_.data();
    unsigned char* gm = gathered_magnitude_.data();
    for (std::size_t c = 0; c < column_ordering_.size(); ++c) {
        for (int j = 0; j < s.num_ordering_codes; ++j)
            *go++ = static_cast<unsigned char>(column_ordering_[c][o + j] + s.code_offset);
        for (int j = 0; j < s.num_magnitude_codes; ++j)
            *gm++ = column_magnitude_[c][m + j];
    }
}

// Interleaves both templates' bytes for each cell and walks the feature's full tree. Three codes
// give the sequence a0 b0 a1 b1 a2 b2, with the row's template in the even positions that
// Integer_Tree_6 assigns to the first template.
void cascade_t::direct(int stage, Recognition_Feature const& f, int o, int m, float threshold,
                       bool gathered) {
    side_t const& s = f.sides[0];
    int const k_o = s.num_ordering_codes;
    int const k_m = s.num_magnitude_codes;
    if (gathered) gather(stage, s, o, m);
    unsigned char ordering[32];
    unsigned char magnitude[32];
    for (int y = scores_.y_start(); y <= scores_.y_end(); ++y) {
        Integer_Tree_6::precode_t const& a = rows_[y].precodes[stage];
        unsigned char const* ao = a.ordering.data() + o;
        unsigned char const* am = a.magnitude.data() + m;
        for (int x = first_column(y); x <= scores_.x_end(); ++x) {
            float& v = scores_(y, x);
            // Tested before any bytes are put together, so a rejected cell costs no tree walk. The
            // marker keeps failing this test as long as the threshold lies above it.
            if (threshold > v) {
                v = model_.rejected_marker;
                continue;
            }
            if (gathered) {
                std::size_t const c = std::size_t(x - scores_.x_start());
                unsigned char const* bo = gathered_ordering_.data() + c * k_o;
                unsigned char const* bm = gathered_magnitude_.data() + c * k_m;
                for (int j = 0; j < k_o; ++j) {
                    ordering[2 * j] = ao[j];
                    ordering[2 * j + 1] = bo[j];
                }
                for (int j = 0; j < k_m; ++j) {
                    magnitude[2 * j] = am[j];
                    magnitude[2 * j + 1] = bm[j];
                }
            } else {
                std::size_t const c = std::size_t(x - scores_.x_start());
                unsigned char const* bo = column_ordering_[c] + o;
                unsigned char const* bm = column_magnitude_[c] + m;
                for (int j = 0; j < k_o; ++j) {
                    ordering[2 * j] = ao[j];
                    ordering[2 * j + 1] = static_cast<unsigned char>(bo[j] + s.code_offset);
                }
                for (int j = 0; j < k_m; ++j) {
                    magnitude[2 * j] = am[j];
                    magnitude[2 * j + 1] = bm[j];
                }
            }
            step(v, threshold, f, f.tree.quantize(magnitude, ordering));
        }
    }
}

// Gives the same codes as direct, but works the row's template into the tree once, after which
// each column supplies only its own bytes. The build pays off when a row has many columns to share
// it.
void cascade_t::specialised(int stage, Recognition_Feature const& f, int o, int m, float threshold,
                            bool gathered) {
    side_t const& s = f.sides[0];
    int const k_o = s.num_ordering_codes;
    int const k_m = s.num_magnitude_codes;
    if (gathered) gather(stage, s, o, m);
    unsigned char ordering[16];
    for (int y = scores_.y_start(); y <= scores_.y_end(); ++y) {
        if (row_rejected(y, threshold)) {
            // Every cell of the row is rejected before this feature: no code is needed.
            for (int x = first_column(y); x <= scores_.x_end(); ++x)
                scores_(y, x) = model_.rejected_marker;
            continue;
        }
        Integer_Tree_6::precode_t const& a = rows_[y].precodes[stage];
        // Replaces the previous row's tree. Magnitudes go first; both arguments have the same
        // type, so a swap would still compile.
        specialised_.build(f.tree, a.magnitude.data() + m, a.ordering.data() + o);
        for (int x = first_column(y); x <= scores_.x_end(); ++x) {
            float& v = scores_(y, x);
            if (threshold > v) {
                v = model_.rejected_marker;
                continue;
            }
            std::uint16_t code;
            if (gathered) {
                std::size_t const c = std::size_t(x - scores_.x_start());
                code = specialised_.quantize(gathered_magnitude_.data() + c * k_m,
                                             gathered_ordering_.data() + c * k_o);
            } else {
                std::size_t const c = std::size_t(x - scores_.x_start());
                unsigned char const* bo = column_ordering_[c] + o;
                for (int j = 0; j < k_o; ++j)
                    ordering[j] = static_cast<unsigned char>(bo[j] + s.code_offset);
                // Magnitudes carry no offset and are read in place, while the symbols had to be
                // copied to add theirs.
                code = specialised_.quantize(column_magnitude_[c] + m, ordering);
            }
            step(v, threshold, f, code);
        }
    }
}

void cascade_t::run(bool early_exit) {
    // Starts at x_start, not first_column, so the cells that upper_ leaves out end up as 0: no
    // later loop touches them.
    for (int y = scores_.y_start(); y <= scores_.y_end(); ++y)
        for (int x = scores_.x_start(); x <= scores_.x_end(); ++x)
            scores_(y, x) = 0.0f;
    int const rows = scores_.y_end() - scores_.y_start() + 1;
    int const columns = scores_.x_end() - scores_.x_start() + 1;
    if (rows <= 0 || columns <= 0) return;
    // Scores start at 0, so with early exit a positive first threshold rejects each cell before
    // its first feature.
    float threshold = model_.stage_thresholds[0];
    for (int i = 0; i < model_.features.size(); ++i) {
        // No finite score lies below this value, so none is rejected. It is set in each round
        // because the end of the loop overwrites threshold.
        if (!early_exit) threshold = std::numeric_limits<float>::lowest();
        enum class strategy_t { direct, specialised, gathered_specialised, gathered_direct };
        strategy_t strategy;
        // Chosen anew for each stage, as rejections thin the block out. 10 x 50 goes direct; with
        // 100 live cells, 10 x 200 goes specialised, 50 x 200 gathered_specialised and 50 x 60
        // gathered_direct. The choice changes the work done, not the codes.
        if ((rows < 30 && columns < 100) || live_cells_up_to(100) < 100)
            strategy = strategy_t::direct;
        else if (rows < 30)
            strategy = strategy_t::specialised;
        else if (columns >= 100)
            strategy = strategy_t::gathered_specialised;
        else
            strategy = strategy_t::gathered_direct;
        resolve_columns(i);
        // Offsets into the stage's bytes, which hold feature after feature: after one with 8
        // ordering codes the next starts at o = 8. Both advance even when a feature's cells were
        // all rejected, or later features would read the wrong bytes.
        int o = 0, m = 0;
        for (Recognition_Feature const& f : model_.features[i]) {
            switch (strategy) {
            case strategy_t::direct:
                direct(i, f, o, m, threshold, false);
                break;
            case strategy_t::specialised:
                specialised(i, f, o, m, threshold, false);
                break;
            case strategy_t::gathered_specialised:
                specialised(i, f, o, m, threshold, true);
                break;
            case strategy_t::gathered_direct:
                direct(i, f, o, m, threshold, true);
                break;
            }
            o += f.sides[0].num_ordering_codes;
            m += f.sides[0].num_magnitude_codes;
        }
        // Applied once the stage's features are all added. Rejected cells are left out, because
        // scaling the marker would move it away from the value live looks for.
        float const weight = model_.stage_weights[i];
        for (int y = scores_.y_start(); y <= scores_.y_end(); ++y)
            for (int x = first_column(y); x <= scores_.x_end(); ++x) {
                float& v = scores_(y, x);
                if (live(v)) v *= weight;
            }
        // Scaled like the scores, so the next stage tests this stage's limit in matching units:
        // score 3 and threshold 2 with weight 0.5 become 1.5 and 1.
        threshold = weight * model_.stage_thresholds[i];
    }
    for (int y = scores_.y_start(); y <= scores_.y_end(); ++y)
        for (int x = first_column(y); x <= scores_.x_end(); ++x) {
            float& v = scores_(y, x);
            // The offset is subtracted: scale 2, offset 1 and sum 3 give 5. Without early exit
            // live is not consulted, and each cell gets this mapping.
            v = !early_exit || live(v) ? model_.score_scale * v - model_.score_offset : model_.rejected_score;
        }
}

} // namespace

// The index ranges of scores must lie within rows and columns, and the templates they select need
// precodes for each stage of the model. Results are written through the const reference.
void Recognition_Model::compare_templates(Array<Recognition_Template> const& rows,
                                          Array<Recognition_Template> const& columns,
                                          Float_Matrix const& scores, bool upper_triangle_only,
                                          bool early_exit) const {
    cascade_t(*this, rows, columns, scores, upper_triangle_only).run(early_exit);
}

// Prints the name and both yaw categories on one line, without ending it.
std::ostream& operator<<(std::ostream& os, Recognition_Model const& model) {
    os << model.name << " ( "
       << "m_object1"
       << " ";
    os << to_string(model.m_object1.yaw_category);
    os << " / "
       << "m_object2"
       << " ";
    os << to_string(model.m_object2.yaw_category);
    return os << " )";
}
