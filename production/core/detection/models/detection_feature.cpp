/*
 * Turns a feature record read from a model file into the form the detection search evaluates, and
 * checks it before a search relies on it. The constructor takes the quantizer, makes one block of
 * extraction records and fills each with an offset suited to the sampling kind, refusing positions
 * too far from the window. check_searchable then takes the built feature together with its
 * descriptor: searched_codes tests the quantizer's parameters and yields the range of values they
 * can produce, and the log-likelihood table must cover that range.
 */
#include "core/detection/models/detection_feature.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "core/general/exception.hpp"
#include "core/image_transformation/lighting_correction.hpp"
#include "core/image_transformation/wavelets.hpp"

namespace {

constexpr char const feature_function[] = "Detection_Feature";
// Under either overcomplete kind a table step moves every level by the same number of samples (2
// or 4), so no scale per level is stored; level 1 and the other levels all get this one value.
constexpr int overcomplete_position_scale = -1000;

// The constructor passes an empty where, since it is not told which stage or feature it builds;
// check_searchable passes its context. The joined text is a named string so that the pointer given
// to the macro stays valid while the macro runs.
[[noreturn]] void reject(std::string const& where, std::string const& what) {
    std::string const detail = where.empty() ? what : where + ": " + what;
    VMK_RAISE_IN(ERR_IO_ERROR, feature_function, detail.c_str());
}

// Each call makes a new quantizer, so the one-cell features of a table should be given one made
// beforehand rather than come through here each time.
std::shared_ptr<Quantizer> quantizer_of(model_io::detection_feature_t const& d) {
    switch (d.quantizer_type) {
    case model_io::scalar_quantizer:
        return std::make_shared<Scalar_Quantizer>(d);
    case model_io::projected_scalar_quantizer:
        return std::make_shared<Projected_Scalar_Quantizer>(d);
    case model_io::integer_tree_2_quantizer:
        return std::make_shared<Integer_Tree_2_Quantizer>(d);
    default: {
        std::string const detail = "quantizer type " + std::to_string(d.quantizer_type);
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, feature_function, detail.c_str());
    }
    }
}

// A model's positions lie in its window; one farther than the window's size from the window's origin
// (either way, in pixels) is refused, so that the offsets formed from positions stay far inside int.
bool within_window(std::int64_t pixels, int extent) {
    // Both ends are inclusive: an extent of 24 accepts -24 to 24. The extent is widened before it
    // is negated, so the comparison is done in 64 bits throughout.
    return pixels >= -std::int64_t(extent) && pixels <= extent;
}

std::string window_text(Rect_Generic<int> const& window) {
    return std::to_string(window.width) + " x " + std::to_string(window.height);
}

// Both ends are inclusive. 64 bits leave room for a product with a list length taken from the
// file, and for the extreme starting values of the tree scan.
struct code_range {
    std::int64_t lo;
    std::int64_t hi;
};

// Only the first count lists are looked at, and longer lists or further ones are accepted. The
// number of lists is tested first because the loop indexes them.
void require_lists(std::string const& where, Array<Array<float>> const& lists, int count, int least,
                   char const* what) {
    if (lists.size() < count)
        reject(where, std::string(what) + ": " + std::to_string(lists.size()) + " lists, " +
                          std::to_string(count) + " needed");
    for (int k = 0; k < count; ++k)
        if (lists[k].size() < least)
            reject(where, std::string(what) + " " + std::to_string(k) + " holds " +
                              std::to_string(lists[k].size()) + " values, " + std::to_string(least) +
                              " needed");
}

void require_projections(std::string const& where, Array<Array<float>> const& projections, int n) {
    if (projections.size() < 3) reject(where, "fewer than three projections");
    for (int k = 0; k < 3; ++k)
        if (projections[k].size() < n)
            reject(where, "projection " + std::to_string(k) + " holds fewer factors than coefficients");
}

// The quantized values the search can produce for the feature, or nothing for a shape it skips.
bool searched_codes(model_io::detection_feature_t const& d, int n, feature_context const& c,
                    code_range& codes) {
    // codes is set only when the result is true. A false result means the shape is skipped, not
    // that it is faulty; missing parameters of a searched shape do not return at all but end in
    // reject.
    switch (d.quantizer_type) {
    case model_io::scalar_quantizer:
        if (n == 3 && c.first_stage) {
            require_lists(c.where, d.scalar_thresholds, 3, 4, "scalar threshold list");
            // Four thresholds split a coefficient's values into five bins, and three coefficients
            // combine to 5 * 5 * 5 = 125 values, numbered from 1.
            codes = {1, 125};
        } else {
            if (n < 1) reject(c.where, "a scalar feature without coefficients");
            require_lists(c.where, d.scalar_thresholds, 1, 12, "scalar threshold list");
            // One list of twelve thresholds gives thirteen bins. Three coefficients outside stage
            // 1 also come here and need only that first list.
            codes = {1, 13};
        }
        return true;
    case model_io::projected_scalar_quantizer:
        if (n == 3) {
            require_projections(c.where, d.projections, n);
            require_lists(c.where, d.projected_thresholds, 3, 4, "projected threshold list");
            codes = {1, 125};
            return true;
        }
        if (n == 6 || n == 7 || n == 12 || n == 14) {
            require_projections(c.where, d.projections, n);
            require_lists(c.where, d.projected_thresholds, 3, 6, "projected threshold list");
            if (d.projected_thresholds.size() < 4) reject(c.where, "no residual threshold list");
            // Six thresholds give seven bins for each of three projections, 7 * 7 * 7 = 343
            // combinations, and the fourth list multiplies them by its own bin count. With 2
            // residual thresholds the highest value is 343 * 3 = 1029; with an empty list it is
            // 343.
            codes = {1, 343 * (1 + std::int64_t(d.projected_thresholds[3].size()))};
            return true;
        }
        return false;
    default:
        break;
    }
    if (n != 8 && n != 10 && n != 16 && n != 20) return false;
    if (d.normalize && (d.means.size() < n || d.scales.size() < n))
        reject(c.where, "fewer means or scales than coefficients");
    Float_Matrix const& p = d.projection;
    // The matrix ends are inclusive, hence n - 1. A larger matrix passes as long as it starts at
    // 0.
    if (p.x_start() != 0 || p.y_start() != 0 || p.x_end() < n - 1 || p.y_end() < n - 1)
        reject(c.where, "the projection is not " + std::to_string(n) + " x " + std::to_string(n) + " from 0");
    int const count = d.tree_nodes.size();
    if (count < 1) reject(c.where, "an empty tree");
    // The range starts inverted so that the first value found sets both ends. An accepted list
    // always sets it: its last node cannot be a threshold node, whose two children would lie past
    // the end, so it is a leaf or code node and carries a value.
    codes = {INT64_MAX, INT64_MIN};
    for (int i = 0; i < count; ++i) {
        quantization::it2_node_t const& node = d.tree_nodes[i];
        std::string const at = "tree node " + std::to_string(i);
        if (node.type > quantization::threshold_node)
            reject(c.where, at + " of type " + std::to_string(node.type));
        if (node.type == quantization::leaf_node || node.type == quantization::code_node) {
            codes.lo = std::min<std::int64_t>(codes.lo, node.value);
            codes.hi = std::max<std::int64_t>(codes.hi, node.value);
        }
        if (node.type == quantization::leaf_node) continue;
        if (node.rank >= n) reject(c.where, at + " tests rank " + std::to_string(node.rank));
        int const children = node.type == quantization::threshold_node ? 2 : node.child_count;
        if (children == 0) continue;
        // Child offsets count from the node itself, so an offset of at least 1 puts children after
        // their parent, and a walk down the tree always moves forward and ends.
        if (node.child_offset < 1) reject(c.where, at + " has children at offset 0");
        // The children fill consecutive places. For node 4 with offset 3 and two children they are
        // nodes 7 and 8, so the list needs at least 4 + 3 + 2 = 9 nodes.
        if (std::int64_t(i) + node.child_offset + children > count)
            reject(c.where, at + " has children beyond the node list");
    }
    return true;
}

} // namespace

Array<Detection_Feature::wavelet_extraction_t>
Detection_Feature::extraction_block(model_io::detection_feature_t const& descriptor) {
    int const n = descriptor.coefficients.size();
    if (descriptor.weights.size() < n)
        reject("", std::to_string(descriptor.weights.size()) + " weights for " + std::to_string(n) +
                       " coefficients");
    // One allocation for the elements and their shared count.
    std::shared_ptr<wavelet_extraction_t[]> block = std::make_shared<wavelet_extraction_t[]>(std::size_t(n));
    return Array<wavelet_extraction_t>(n, block.get(), block);
}

std::shared_ptr<Quantizer>
Detection_Feature::make_quantizer(model_io::detection_feature_t const& descriptor) {
    return quantizer_of(descriptor);
}

// The quantizer is made as an argument of the delegated call, before any member is built, so an
// unsupported type is reported ahead of missing weights.
Detection_Feature::Detection_Feature(model_io::detection_feature_t const& descriptor,
                                     model_io::log_likelihood_table const& table, int sampling_kind,
                                     Rect_Generic<int> const& region, int lighting_correction)
    : Detection_Feature(descriptor, table, sampling_kind, region, lighting_correction,
                        quantizer_of(descriptor)) {}

Detection_Feature::Detection_Feature(model_io::detection_feature_t const& descriptor,
                                     model_io::log_likelihood_table const& table, int sampling_kind,
                                     Rect_Generic<int> const& region, int lighting_correction,
                                     std::shared_ptr<Quantizer> shared_quantizer)
    // Every member is made in place: a table has thousands of one-cell features, and a default member
    // replaced afterwards would cost an allocation and a release of its own.
    : extractions(extraction_block(descriptor)), sampling(sampling_kind),
      quantizer(std::move(shared_quantizer)), position_range(table.get_rect()), log_likelihood(table) {
    int const n = descriptor.coefficients.size();
    int const x0 = table.x_start();
    int const y0 = table.y_start();
    for (int h = 0; h < n; ++h) {
        wavelet_extraction_t& e = extractions[h];
        model_io::wavelet_coefficient_t const& c = descriptor.coefficients[h];
        // The arguments do not depend on h, so all coefficients of a feature share one index.
        e.lighting_index = lighting_correction::choose_lighting_correction_index(
            lighting_correction, region, x0 + descriptor.x_offset, y0 + descriptor.y_offset);
        e.level = static_cast<std::uint16_t>(c.level);
        e.band = c.band;
        e.weight = descriptor.weights[h];
        bool const level_1 = e.level == 1;
        // Formed in 64 bits from the file's 32-bit positions, then checked against the window below.
        std::int64_t const cx = c.x, cy = c.y, X = x0, Y = y0;
        std::int64_t ox = 0, oy = 0;
        // A table step is 4 pixels, which is two level-1 samples or one sample of another level.
        // For cx = 3 and X = 5, critical sampling gives 3 + 10 = 13 at level 1 and 3 + 5 = 8 at
        // level 2. The l2 kind counts both levels in 2-pixel units, giving 13 and 6 + 10 = 16; the
        // full kind counts in pixels, giving 6 + 20 = 26 and 12 + 20 = 32.
        switch (sampling_kind) {
        case CRITICAL_SAMPLING:
            ox = level_1 ? cx + 2 * X : cx + X;
            oy = level_1 ? cy + 2 * Y : cy + Y;
            e.position_scale = level_1 ? 2 : 1;
            break;
        case L2_OVERCOMPLETE:
            ox = level_1 ? cx + 2 * X : 2 * cx + 2 * X;
            oy = level_1 ? cy + 2 * Y : 2 * cy + 2 * Y;
            e.position_scale = overcomplete_position_scale;
            break;
        case FULL_OVERCOMPLETE:
            ox = level_1 ? 2 * cx + 4 * X : 4 * cx + 4 * X;
            oy = level_1 ? 2 * cy + 4 * Y : 4 * cy + 4 * Y;
            e.position_scale = overcomplete_position_scale;
            break;
        default: {
            std::string const detail = "sampling " + std::to_string(sampling_kind);
            VMK_RAISE_IN(ERR_UNIMPLEMENTED, feature_function, detail.c_str());
        }
        }
        // A level-1 sample spans 2 pixels, a table position and a sample of any other level 4.
        std::int64_t const step = level_1 ? 2 : 4;
        // In a window 24 pixels wide a level-1 coefficient may have cx up to 12, and one of
        // another level up to 6; a level-2 cx of 7 would mean 28 pixels and is refused.
        if (!within_window(cx * step, region.width) || !within_window(cy * step, region.height))
            reject("", "coefficient " + std::to_string(h) + " at (" + std::to_string(c.x) + ", " +
                           std::to_string(c.y) + ") lies outside the " + window_text(region) + " window");
        if (!within_window(X * 4, region.width) || !within_window(Y * 4, region.height))
            reject("", "the table at (" + std::to_string(x0) + ", " + std::to_string(y0) +
                           ") lies outside the " + window_text(region) + " window");
        // The narrowing is sound only after both checks above. They hold each term of the sum to
        // at most the window's size in pixels, so an offset is at most twice that size.
        e.offset = Point_Generic<int>{static_cast<int>(ox), static_cast<int>(oy)};
    }
}

// Levels and bands are checked for every shape, before searched_codes decides whether the shape is
// searched. They are read from the descriptor, so f and d must belong together.
void check_searchable(Detection_Feature const& f, model_io::detection_feature_t const& d,
                      feature_context const& c) {
    int const n = d.coefficients.size();
    for (int h = 0; h < n; ++h) {
        model_io::wavelet_coefficient_t const& coefficient = d.coefficients[h];
        if ((coefficient.level != 1 && coefficient.level != 2) || coefficient.band < 0 ||
            coefficient.band > 3)
            reject(c.where, "coefficient " + std::to_string(h) + " at level " +
                                std::to_string(coefficient.level) + " band " +
                                std::to_string(coefficient.band));
        // The normalised transform leaves the low-pass band of level 1 empty.
        if (c.normalized && coefficient.level == 1 && coefficient.band == 3)
            reject(c.where,
                   "coefficient " + std::to_string(h) + " reads level 1 band 3 of a normalised stage");
    }
    code_range codes{};
    if (!searched_codes(d, n, c, codes)) return;
    model_io::log_likelihood_table const& t = f.log_likelihood;
    // A table without cells has no first cell to take the value range from.
    if (t.width() <= 0 || t.height() <= 0) return;
    // The row comes first in the index. A feature with values 1 .. 125 needs a cell that starts at
    // 1 or lower and ends at 125 or higher.
    Ranged_Array<float> const& cell = t(t.y_start(), t.x_start());
    // All cells of a table share one value range.
    if (cell.size() == 0 || codes.lo < cell.start() || codes.hi > cell.end())
        reject(c.where, "table values " + std::to_string(cell.start()) + " .. " + std::to_string(cell.end()) +
                            " do not cover the quantized values " + std::to_string(codes.lo) + " .. " +
                            std::to_string(codes.hi));
}
