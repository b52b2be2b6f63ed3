/*
 * Decodes the two files of an older detection model into arrays in memory, field by field in
 * stream order. read_features_file and read_log_likelihood_file each open their own reader and
 * loop over stages; for a feature, the type byte picks one of three quantizer block readers, whose
 * fields are then copied into the record. The stream carries no field markers, so a value that is
 * later dropped must still be read, and reordering two reads shifts everything after them. Sizes
 * are compared with the bytes left before arrays are made from them, and failures leave as raised
 * errors.
 */
#include "core/detection/models/legacy_model_io.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/general/exception.hpp"
#include "core/general/io/checked_size.hpp"

namespace legacy_model_io {

namespace {

// Bytes that one element of a counted list takes at least, so that a count can be checked against the
// rest of the file before anything is sized from it.
constexpr std::int64_t int_bytes = 4;
constexpr std::int64_t list_bytes = 4;                    // a list's own count
// Level 4, orientation 1, y 4, x 4 and level_pad 4 make 17, matching the reads in
// read_wavelet_coef; change both together.
constexpr std::int64_t coefficient_bytes = 17;            // the coefficient block
// A lower bound only: the quantizer block and the fields after it come on top, and their own reads
// check them.
constexpr std::int64_t feature_bytes = 4 + 4 + 4 + 4 + 1; // id, two list counts, extra value, type byte
// The value takes 2 bytes, the other three 1 each. A threshold or a child count comes on top for
// nodes that have them.
constexpr std::int64_t node_bytes = 5;                    // value, rank, kind, leaf
// A child costs one code byte in its parent's record and later at least a bare node record, so 6
// bytes.
constexpr std::int64_t child_bytes = 1 + node_bytes;
constexpr std::int64_t largest_child_offset = std::numeric_limits<std::uint16_t>::max();

// Copies the file's bytes straight into the value, so T must be trivially copyable and the host
// must be little-endian like the file.
template <class T> T read_raw(IO::Reader& reader) {
    T value;
    reader.raw_read(&value, sizeof value);
    return value;
}

std::int32_t read_int(IO::Reader& reader) {
    return read_raw<std::int32_t>(reader);
}

// Takes the name of the calling reader so that the error is reported under it. Being noreturn, it
// can end a branch without a return after it.
[[noreturn]] void malformed(char const* function, std::string const& what) {
    VMK_RAISE_IN(ERR_READ_ERROR, function, what.c_str());
}

// A count that is not negative and whose elements, each of at least element_bytes, fit in what is left.
int read_count(IO::Reader& reader, char const* function, char const* field, std::int64_t element_bytes) {
    std::int32_t const n = read_int(reader);
    if (n < 0) malformed(function, std::string("negative ") + field + " count " + std::to_string(n));
    // The product is formed in 64 bits, since a large count times 17 would not fit an int. For
    // example, 1000 features need at least 17000 bytes left.
    IO::require_available(reader, std::int64_t(n) * element_bytes);
    return n;
}

Array<int> read_int_list(IO::Reader& reader, char const* function, char const* field) {
    int const n = read_count(reader, function, field, int_bytes);
    Array<int> out(n);
    if (n > 0) reader.raw_read(out.data(), int(n * int_bytes));
    return out;
}

Array<float> read_float_list(IO::Reader& reader, char const* function, char const* field) {
    int const n = read_count(reader, function, field, 4);
    Array<float> out(n);
    if (n > 0) reader.raw_read(out.data(), n * 4);
    return out;
}

// The outer count is checked at 4 bytes a list, the least an empty inner list takes: 3 lists need
// 12 bytes. Each inner count is then checked on its own before its floats are read.
Array<Array<float>> read_list_of_lists(IO::Reader& reader, char const* function, char const* field) {
    int const n = read_count(reader, function, field, list_bytes);
    Array<Array<float>> out(n);
    for (int i = 0; i < n; ++i)
        out[i] = read_float_list(reader, function, field);
    return out;
}

// Reads the fields of node i; appends its children (codes only) when it has any. Returns its child count.
int read_node_fields(Array_List<quantization::it2_node_t>& nodes, IO::Reader& reader, int i) {
    std::uint16_t const value = read_raw<std::uint16_t>(reader);
    std::uint8_t const rank = read_raw<std::uint8_t>(reader);
    std::uint8_t const kind = read_raw<std::uint8_t>(reader);
    std::uint8_t const leaf = read_raw<std::uint8_t>(reader);
    // A non-zero leaf byte settles the type by itself; the kind byte is looked at, and can be
    // refused, only when leaf is 0.
    std::uint8_t type = quantization::leaf_node;
    if (leaf == 0) {
        if (kind == 0) {
            type = quantization::code_node;
        } else if (kind == 1) {
            type = quantization::threshold_node;
        } else {
            std::string const detail = "node kind " + std::to_string(kind);
            VMK_RAISE_IN(ERR_UNIMPLEMENTED, "read_it2_node", detail.c_str());
        }
    }
    // The node's code is left alone, because the parent set it when it appended this entry.
    // Neither this reference nor nodes[i] is used after the appends below, so it does not matter
    // whether growing the list moves its elements.
    quantization::it2_node_t& node = nodes[i];
    node.value = value;
    // Stored one higher than kept: 1 becomes 0, and 0 wraps to 255. The child codes below are
    // treated the same way.
    node.rank = std::uint8_t(rank - 1);
    node.type = type;
    // Only threshold nodes have these 4 bytes in the stream; reading them for another type would
    // misplace everything that follows.
    node.threshold = type == quantization::threshold_node ? read_raw<float>(reader) : no_threshold;
    if (type == quantization::leaf_node) {
        nodes[i].child_count = 0;
        nodes[i].child_offset = 0;
        return 0;
    }
    std::uint8_t const c = read_raw<std::uint8_t>(reader);
    IO::require_available(reader, std::int64_t(c) * child_bytes);
    // The children will start at the current end of the list, and the node keeps the distance to
    // the first of them. With a root and its three children at 0 to 3, the first child's own
    // children start at 4, so its distance is 4 - 1 = 3.
    std::int64_t const offset = std::int64_t(nodes.count()) - i;
    if (c > 0 && offset > largest_child_offset)
        malformed("read_it2_node", "child distance " + std::to_string(offset) + " beyond 16 bits");
    nodes[i].child_count = c;
    nodes[i].child_offset = c > 0 ? std::uint16_t(offset) : 0;
    // The codes of all children stand together ahead of the first child's record. Appending the
    // children now keeps siblings adjacent, which the index sum in read_it2_node relies on; their
    // other fields stay zero until their records are read.
    std::vector<std::uint8_t> codes(c);
    if (c > 0) reader.raw_read(codes.data(), c);
    for (std::uint8_t code : codes) {
        quantization::it2_node_t child{};
        child.code = std::uint8_t(code - 1);
        nodes.append(child);
    }
    return c;
}

} // namespace

model_io::wavelet_coefficient_t read_wavelet_coef(IO::Reader& reader) {
    std::int32_t const level = read_int(reader);
    std::uint8_t const orientation = read_raw<std::uint8_t>(reader);
    std::int32_t const y = read_int(reader);
    std::int32_t const x = read_int(reader);
    std::int32_t const level_pad = read_int(reader);
    if (orientation > 3) {
        std::string const detail = "orientation " + std::to_string(orientation);
        VMK_RAISE(ERR_UNIMPLEMENTED, detail.c_str());
    }
    model_io::wavelet_coefficient_t c{};
    // Masking keeps the result within 0 to 255: 257 becomes 1 and -1 becomes 255.
    c.level = std::int16_t(level & 0xff);
    c.level_pad = std::int16_t(level_pad & 0xff);
    c.band = 3 - orientation;
    c.x = x;
    c.y = y;
    return c;
}

// The entry at index must exist before the call. For a root with children A and B the list becomes
// root, A, B; then A's record is read and its children go after B, A's subtree is finished, and
// only then is B's record read.
void read_it2_node(Array_List<quantization::it2_node_t>& nodes, IO::Reader& reader, int index) {
    // Pre-order with an explicit stack: a node's children are appended when it is read, then each child's
    // subtree is read in turn.
    struct pending {
        // An index into nodes rather than a pointer, so that it stays valid while the list grows.
        int node;
        int next_child;
    };
    std::vector<pending> stack;
    if (read_node_fields(nodes, reader, index) > 0) stack.push_back({index, 0});
    while (!stack.empty()) {
        pending& top = stack.back();
        // A copy, because reading a child below may append to nodes.
        quantization::it2_node_t const parent = nodes[top.node];
        if (top.next_child >= parent.child_count) {
            stack.pop_back();
            continue;
        }
        int const child = top.node + parent.child_offset + top.next_child;
        // Advanced before the push below, since push_back may move the stack's elements and leave
        // top dangling.
        ++top.next_child;
        if (read_node_fields(nodes, reader, child) > 0) {
            // The stack holds the open inner nodes from the root down, at most 4096 of them.
            // Leaves and nodes without children are not pushed and do not count.
            if (int(stack.size()) >= max_tree_depth)
                malformed("read_it2_node", "tree nested deeper than " + std::to_string(max_tree_depth));
            stack.push_back({child, 0});
        }
    }
}

quantizer_parameters read_scalar_quantizer_parameters(IO::Reader& reader) {
    quantizer_parameters p;
    p.scalar_thresholds = read_list_of_lists(reader, "read_scalar_quantizer_parameters", "threshold list");
    p.scalar_parameters = read_int_list(reader, "read_scalar_quantizer_parameters", "parameter");
    return p;
}

quantizer_parameters read_projected_scalar_quantizer_parameters(IO::Reader& reader) {
    char const* const function = "read_projected_scalar_quantizer_parameters";
    quantizer_parameters p;
    p.projected_thresholds = read_list_of_lists(reader, function, "threshold list");
    p.projected_parameters = read_int_list(reader, function, "parameter");
    p.projections = read_list_of_lists(reader, function, "projection");
    return p;
}

quantizer_parameters read_integer_tree_2_quantizer_parameters(IO::Reader& reader) {
    char const* const function = "read_integer_tree_2_quantizer_parameters";
    quantizer_parameters p;
    // This byte is not kept, but must be consumed to reach the root node's record.
    read_raw<std::uint8_t>(reader);
    Array_List<quantization::it2_node_t> nodes(0);
    // The root has no parent to give it a code, so it starts as a zeroed entry for read_it2_node
    // to fill.
    nodes.append(quantization::it2_node_t{});
    read_it2_node(nodes, reader, 0);
    p.tree_nodes = nodes.deep_copy().to_array();
    p.normalize = read_raw<std::uint8_t>(reader);
    if (p.normalize) {
        // One count serves both arrays, hence 8 bytes an entry: 10 entries need 80 bytes, all
        // means first and then all scales.
        int const m = read_count(reader, function, "mean", 8);
        p.means = Array<float>(m);
        p.scales = Array<float>(m);
        if (m > 0) {
            reader.raw_read(p.means.data(), m * 4);
            reader.raw_read(p.scales.data(), m * 4);
        }
    }
    p.project = read_raw<std::uint8_t>(reader);
    int width = 0;
    if (p.project) {
        // Each count is checked as if the other were at least 1, so that rows of no columns (or columns of
        // no rows) cannot be counted beyond what the file holds; a matrix of any cells holds at least as
        // many floats as it has rows, and as many as it has columns.
        int const h = read_count(reader, function, "projection row", 4);
        int const w = read_count(reader, function, "projection column", 4);
        std::int64_t const cells = std::int64_t(h) * w;
        if (cells > std::numeric_limits<int>::max())
            malformed(function, "projection of more than 2^31 - 1 elements");
        IO::require_available(reader, checked_size::product(cells, 4));
        Float_Matrix m(Rect_Generic<int>{0, 0, w, h});
        // With no cells the loop is skipped altogether, so a projection of zero columns makes no
        // empty row reads.
        for (int r = 0; cells > 0 && r < h; ++r)
            reader.raw_read(m.row(r), w * 4);
        p.projection = m;
        width = w;
    }
    p.tree_flag_1 = read_raw<std::uint8_t>(reader);
    p.tree_value_1 = read_int(reader);
    // tree_flag_2 and tree_value_2 are not in the stream but derived: the flag is 1 when
    // tree_value_1 is 0 or more, and the value is the projection's column count, or 0 without a
    // projection.
    p.tree_flag_2 = p.tree_value_1 >= 0 ? 1 : 0;
    p.tree_value_2 = p.project ? width : 0;
    return p;
}

ada_detection_feature_t read_next_feature(IO::Reader& reader) {
    char const* const function = "read_next_feature";
    ada_detection_feature_t f;
    f.feature_id = read_int(reader);
    f.extra_list_a = read_int_list(reader, function, "list");
    f.extra_list_b = read_int_list(reader, function, "list");
    f.extra_value = read_int(reader);
    f.quantizer_type = read_raw<std::uint8_t>(reader);
    // Only the chosen type's fields are copied from p, so those of the other types keep their
    // defaults.
    quantizer_parameters p;
    switch (f.quantizer_type) {
    case model_io::scalar_quantizer:
        p = read_scalar_quantizer_parameters(reader);
        f.scalar_thresholds = p.scalar_thresholds;
        f.scalar_parameters = p.scalar_parameters;
        break;
    case model_io::projected_scalar_quantizer:
        p = read_projected_scalar_quantizer_parameters(reader);
        f.projected_thresholds = p.projected_thresholds;
        f.projected_parameters = p.projected_parameters;
        f.projections = p.projections;
        break;
    case model_io::integer_tree_2_quantizer:
        p = read_integer_tree_2_quantizer_parameters(reader);
        f.tree_nodes = p.tree_nodes;
        f.normalize = p.normalize;
        f.means = p.means;
        f.scales = p.scales;
        f.project = p.project;
        f.projection = p.projection;
        f.tree_flag_1 = p.tree_flag_1;
        f.tree_flag_2 = p.tree_flag_2;
        f.tree_value_1 = p.tree_value_1;
        f.tree_value_2 = p.tree_value_2;
        break;
    default: {
        std::string const detail = "quantizer type " + std::to_string(f.quantizer_type);
        VMK_RAISE(ERR_UNIMPLEMENTED, detail.c_str());
    }
    }
    std::int32_t const first = read_int(reader);
    std::int32_t const second = read_int(reader);
    f.extra_pair[0] = second;
    f.extra_pair[1] = first;
    f.coefficient = read_wavelet_coef(reader);
    f.y_offset = read_int(reader);
    f.x_offset = read_int(reader);
    int const flags = read_count(reader, function, "flag", 1);
    // Read a byte at a time through a comparison, because a bool may not hold a raw byte other
    // than 0 or 1.
    f.extra_flags = Array<bool>(flags);
    for (int i = 0; i < flags; ++i)
        f.extra_flags[i] = read_raw<std::uint8_t>(reader) != 0;
    f.weights = read_float_list(reader, function, "weight");
    int const n = read_count(reader, function, "coefficient", coefficient_bytes);
    // The 17-byte file form differs from the struct in field order and widths, so each coefficient
    // is decoded rather than read in bulk.
    f.coefficients = Array<model_io::wavelet_coefficient_t>(n);
    for (int i = 0; i < n; ++i)
        f.coefficients[i] = read_wavelet_coef(reader);
    return f;
}

Array<Array<ada_detection_feature_t>> read_features_file(std::string const& path) {
    IO::File_Reader reader(path.c_str());
    // Four bytes per stage cover its feature count, which is present even for a stage without
    // features.
    int const stages = read_count(reader, "read_features_file", "stage", 4);
    Array<Array<ada_detection_feature_t>> out(stages);
    for (int s = 0; s < stages; ++s) {
        int const n = read_count(reader, "read_features_file", "feature", feature_bytes);
        Array<ada_detection_feature_t> features(n);
        for (int j = 0; j < n; ++j)
            features[j] = read_next_feature(reader);
        out[s] = features;
    }
    return out;
}

Array<Array<model_io::log_likelihood_table>> read_log_likelihood_file(std::string const& path) {
    char const* const function = "read_log_likelihood_file";
    IO::File_Reader reader(path.c_str());
    // Counts of zero or below give no stages or tables.
    std::int32_t const stages = read_int(reader);
    IO::require_available(reader, std::int64_t(std::max(stages, 0)) * 4);
    Array<Array<model_io::log_likelihood_table>> out(std::max(stages, 0));
    for (int s = 0; s < out.size(); ++s) {
        std::int32_t const count = read_int(reader);
        // Six int32 corners make 24 bytes, the least a table takes.
        IO::require_available(reader, std::int64_t(std::max(count, 0)) * 24);
        Array<model_io::log_likelihood_table> tables(std::max(count, 0));
        for (int t = 0; t < tables.size(); ++t) {
            // Declarators in one declaration are evaluated left to right, so the reads follow the
            // file's order: the lows of y, x and q, then the highs.
            std::int32_t const y_lo = read_int(reader), x_lo = read_int(reader), q_lo = read_int(reader);
            std::int32_t const y_hi = read_int(reader), x_hi = read_int(reader), q_hi = read_int(reader);
            // Both ends belong to the range: 0 to 9 gives 10, 0 to -1 gives 0, and 0 to -2 is
            // negative and refused below.
            std::int64_t const rows = checked_size::range_count(y_lo, y_hi);
            std::int64_t const columns = checked_size::range_count(x_lo, x_hi);
            std::int64_t const values = checked_size::range_count(q_lo, q_hi);
            if (rows < 0 || columns < 0 || values < 0)
                malformed(function, "table range with a last index below its first minus one");
            std::optional<std::int64_t> const cells_or_none = checked_size::product(rows, columns);
            // A table whose cells hold no values may have no more cells than the file has bytes left.
            IO::require_available(reader, values > 0 && cells_or_none
                                              ? checked_size::product(*cells_or_none, values, 4)
                                              : cells_or_none);
            // A product that did not fit has already failed in the call above, so the optional
            // holds a value here. A 10 x 10 table with 5 values a cell needed 2000 bytes to get
            // this far.
            std::int64_t const cells = *cells_or_none;
            if (cells > std::numeric_limits<int>::max())
                malformed(function, "table of more than 2^31 - 1 cells");
            // Without cells the table stays the default one, and the ranges read for it are
            // dropped.
            model_io::log_likelihood_table table;
            if (cells > 0)
                table =
                    model_io::log_likelihood_table(Rect_Generic<int>{x_lo, y_lo, int(columns), int(rows)});
            for (int y = y_lo; cells > 0 && y <= y_hi; ++y)
                for (int x = x_lo; x <= x_hi; ++x) {
                    // Made anew for each cell, so that no two cells end up on one buffer.
                    Ranged_Array<float> cell(q_lo, q_hi);
                    if (values > 0) reader.raw_read(cell.data(), int(values * 4));
                    table(y, x) = cell;
                }
            tables[t] = table;
        }
        out[s] = tables;
    }
    return out;
}

} // namespace legacy_model_io
