/*
 * Turns two on-disk forms of a model into a Recognition_Stage_List, and writes the first form back
 * out. mmap_read walks a table at the front of a mapped file and makes views into the data block
 * behind it, while read works through a stream in order and copies what it finds. Both descend
 * from stages to features to the two sides, and end a feature with codes_fit and then check_tree.
 * The result of mmap_read points into the mapping held by reader, so that mapping has to outlive
 * it. The write helpers at the end mirror the table readers field by field, so a change of layout
 * has to be made in both.
 */
#include "core/recognition/models/recognition_model_reader.hpp"

#include <climits>
#include <string>

#include "core/general/exception.hpp"
#include "core/general/io/checked_size.hpp"
#include "core/general/io/memory_io.hpp"

using node_t = Integer_Tree_6::node_t;
using side_t = Recognition_Feature::side_t;

Recognition_Model_Reader::~Recognition_Model_Reader() = default;

namespace {

// Matrix bounds beyond this are refused in both formats: no model file comes near them, and within them
// every range and stride computation stays inside 32 bits.
constexpr std::int32_t max_matrix_bound = 1 << 28;

// Fewest bytes of one feature record in feature_log_likelihood.bin (empty arrays, no normalisation, no
// projection, a one-byte tree).
constexpr int min_fallback_feature_bytes = 81;

// Runs before check_tree in both formats, because the counts it accepts are the limits the tree's
// codes are tested against.
bool codes_fit(side_t const& side) {
    return side.num_ordering_codes >= 0 && side.num_ordering_codes <= max_feature_codes &&
           side.num_magnitude_codes >= 0 && side.num_magnitude_codes <= max_feature_codes;
}

// With both ends inside the bound, last - first + 1 is at most 2^29 + 1 = 536870913, which still
// fits an int.
bool bound_fits(std::int32_t b) {
    return b >= -max_matrix_bound && b <= max_matrix_bound;
}

// ---- full_model.bin: every read of the table is tested against the mapping first

[[noreturn]] void refuse_main(char const* what) {
    VMK_RAISE_IN(ERR_IO_ERROR, "mmap_read", what);
}

// Copies the bytes out because table fields are not aligned: the two flag bytes of a feature leave
// the floats after them off a 4-byte boundary.
template <class T> T table_value(Memory_Reader& in) {
    if (in.remaining() < std::int64_t(sizeof(T))) refuse_main("the table ends early");
    T value;
    in.raw_read(&value, sizeof(T));
    return value;
}

std::int32_t table_int(Memory_Reader& in) {
    return table_value<std::int32_t>(in);
}

// Bytes from data_block to the end of the mapping.
std::int64_t block_length(Memory_Reader const& in, unsigned char const* data_block) {
    // The result is 64 bits wide, so callers can subtract a 32-bit offset from it without
    // wrapping.
    return (in.data() + in.length()) - data_block;
}

// The calls follow the table's layout, and each one moves the cursor, so their order is part of
// the format. They take 12 bytes of integers, 16 for means and scales, 20 for the projection, 32
// for four more arrays and 4 for magnitude_aux: the 84 of full_model_side_entry.
void read_main_side(Recognition_Model_Reader& r, Memory_Reader& in, unsigned char const* block,
                    side_t& side) {
    side.code_offset = table_int(in);
    side.num_ordering_codes = table_int(in);
    side.num_magnitude_codes = table_int(in);
    side.means = r.read_array_view<float>(in, block);
    side.scales = r.read_array_view<float>(in, block);
    side.projection = r.read_matrix_view(in, block);
    side.coefficient_indices = r.read_array_view<std::int32_t>(in, block);
    side.gain_indices = r.read_array_view<std::int32_t>(in, block);
    side.magnitude_offsets = r.read_array_view<float>(in, block);
    side.magnitude_scales = r.read_array_view<float>(in, block);
    side.magnitude_aux = table_int(in);
}

// Takes 18 bytes of scalars and flags, two sides of 84 and an 8-byte tree reference, 194 in all.
// mmap_read relies on that total when it tests a feature count, so full_model_feature_entry must
// change with this function.
void read_main_feature(Recognition_Model_Reader& r, Memory_Reader& in, unsigned char const* block,
                       Recognition_Feature& feature) {
    feature.aux_a = table_int(in);
    feature.aux_b = table_int(in);
    feature.normalized = table_value<unsigned char>(in) != 0;
    feature.projected = table_value<unsigned char>(in) != 0;
    feature.offset = table_value<float>(in);
    feature.scale = table_value<float>(in);
    read_main_side(r, in, block, feature.sides[0]);
    read_main_side(r, in, block, feature.sides[1]);
    feature.tree.nodes = r.read_array_view<node_t>(in, block);
    if (!codes_fit(feature.sides[0]) || !codes_fit(feature.sides[1]))
        refuse_main("a code count outside 0 to 16");
    // check_tree hands back null for a tree it accepts, otherwise the text for the exception. The
    // limits come from side 0, whose counts the comparison uses.
    if (char const* problem = check_tree(feature.tree.nodes, feature.sides[0].num_ordering_codes,
                                         feature.sides[0].num_magnitude_codes))
        refuse_main(problem);
}

// ---- feature_log_likelihood.bin: every count is tested against the bytes left before anything is
// allocated for it

[[noreturn]] void refuse_fallback(char const* what) {
    VMK_RAISE_IN(ERR_READ_ERROR, "read_feature", what);
}

template <class T> T next(IO::Reader& in) {
    T value;
    in.raw_read(&value, sizeof(T));
    return value;
}

std::int32_t next_int(IO::Reader& in) {
    return next<std::int32_t>(in);
}

// count elements of 4 bytes follow; a negative count or one past the end is refused.
void require_elements(IO::Reader& in, std::int64_t count) {
    // The count is 64 bits wide because callers pass last - first + 1 of two stored ints, which
    // can reach 2^32.
    if (count < 0) refuse_fallback("a negative count");
    if (!checked_size::fits(checked_size::product(count, 4), in.remaining()))
        refuse_fallback("a count past the end of the file");
}

template <class T> Array<T> next_elements(IO::Reader& in, std::int64_t count) {
    require_elements(in, count);
    // An empty array consumes nothing more from the stream.
    if (count == 0) return Array<T>();
    Array<T> values(static_cast<int>(count));
    in.raw_read(values.data(), static_cast<int>(count * 4));
    return values;
}

template <class T> Array<T> next_counted(IO::Reader& in) {
    return next_elements<T>(in, next_int(in));
}

// The file gives rows before columns as inclusive 1-based bounds, while the rectangle wants
// 0-based x, y, width and height. Rows 1 to 3 and columns 1 to 5 become {0, 0, 5, 3}; rows 1 to 0
// make an empty matrix, and rows 1 to -1 are refused.
Float_Matrix next_projection(IO::Reader& in) {
    std::int32_t const first_row = next_int(in);
    std::int32_t const last_row = next_int(in);
    std::int32_t const first_column = next_int(in);
    std::int32_t const last_column = next_int(in);
    if (!bound_fits(first_row) || !bound_fits(last_row) || !bound_fits(first_column) ||
        !bound_fits(last_column))
        refuse_fallback("a projection bound out of range");
    int const rows = last_row - first_row + 1;
    int const columns = last_column - first_column + 1;
    if (rows < 0 || columns < 0) refuse_fallback("a negative projection size");
    // A product that overflows has no value and is turned into -1, which require_elements refuses
    // as a negative count. This must come before the matrix is allocated.
    require_elements(in, checked_size::product(rows, columns).value_or(-1));
    Float_Matrix m(Rect_Generic<int>{first_column - 1, first_row - 1, columns, rows});
    // Rows are packed in the file but go in one at a time, so the matrix may use a stride wider
    // than its columns.
    if (columns > 0)
        for (int y = m.y_start(); y <= m.y_end(); ++y)
            in.raw_read(m.row(y) + m.x_start(), columns * 4);
    return m;
}

// Stored 1-based; in memory 0-based (wrapping, so that no value overflows).
void make_zero_based(side_t& side) {
    // One loop serves both arrays, which needs gain_indices to be at least as long as
    // coefficient_indices; read_feature tests that before it calls here.
    for (int i = 0; i < side.coefficient_indices.size(); ++i) {
        // A stored 1 becomes 0 and a stored 0 becomes -1; the lowest int wraps round to
        // 2147483647.
        side.coefficient_indices[i] = std::int32_t(std::uint32_t(side.coefficient_indices[i]) - 1u);
        side.gain_indices[i] = std::int32_t(std::uint32_t(side.gain_indices[i]) - 1u);
    }
}

} // namespace

template <class T>
Array<T> Recognition_Model_Reader::read_array_view(Memory_Reader& in, unsigned char const* data_block) {
    // Count and offset are both taken before any test, so the cursor stands at the next reference
    // even when the array is empty and its offset goes unused.
    std::int32_t const count = table_int(in);
    std::int32_t const offset = table_int(in);
    if (count < 0) refuse_main("a negative count");
    unsigned char* const block = const_cast<unsigned char*>(data_block);
    if (count == 0) return Array<T>::view(reinterpret_cast<T*>(block), 0);
    if (offset < 0) refuse_main("a negative offset");
    // The array may end exactly at the end of the mapping. With 100 bytes in the block, 10 floats
    // at offset 60 need 40 of the 40 left and pass; at offset 61 they are refused.
    if (!checked_size::fits(checked_size::product(count, sizeof(T)), block_length(in, data_block) - offset))
        refuse_main("an array past the end of the file");
    return Array<T>::view(reinterpret_cast<T*>(block + offset), count);
}

// The template is defined in this source file, so other sources can link only to the element types
// instantiated here. A new element type needs its own line.
template Array<std::int32_t> Recognition_Model_Reader::read_array_view<std::int32_t>(Memory_Reader&,
                                                                                     unsigned char const*);
template Array<float> Recognition_Model_Reader::read_array_view<float>(Memory_Reader&, unsigned char const*);
template Array<node_t> Recognition_Model_Reader::read_array_view<node_t>(Memory_Reader&,
                                                                         unsigned char const*);

Float_Matrix Recognition_Model_Reader::read_matrix_view(Memory_Reader& in, unsigned char const* data_block) {
    std::int32_t const x_start = table_int(in);
    std::int32_t const y_start = table_int(in);
    std::int32_t const x_end = table_int(in);
    std::int32_t const y_end = table_int(in);
    std::int32_t const offset = table_int(in);
    if (!bound_fits(x_start) || !bound_fits(y_start) || !bound_fits(x_end) || !bound_fits(y_end))
        refuse_main("a matrix bound out of range");
    // The end bounds are inclusive: x_start 0 and x_end 4 give a width of 5.
    int const width = x_end - x_start + 1;
    int const height = y_end - y_start + 1;
    // -1 is the width of the library's empty matrix (0 to -2); a matrix with no rows or columns reads no
    // reals and its offset is not used.
    if (width < -1 || height < -1) refuse_main("a negative matrix size");
    unsigned char* const block = const_cast<unsigned char*>(data_block);
    Rect_Generic<int> const region{x_start, y_start, width, height};
    if (width <= 0 || height <= 0) return Float_Matrix::view(reinterpret_cast<float*>(block), width, region);
    if (offset < 0) refuse_main("a negative offset");
    if (!checked_size::fits(checked_size::product(width, height, 4), block_length(in, data_block) - offset))
        refuse_main("a matrix past the end of the file");
    // The stride passed is the width itself, because rows lie packed in the data block; put_matrix
    // writes them that way.
    return Float_Matrix::view(reinterpret_cast<float*>(block + offset), width, region);
}

Recognition_Stage_List Recognition_Model_Reader::mmap_read(char const* path) {
    Recognition_Stage_List stages;
    auto mapped = std::make_shared<Mapped_Memory_Reader>(std::string(path));
    // The views made below carry a bare pointer and no owner, so this member is what keeps their
    // memory mapped. Assigning it drops the hold on the previous mapping: stages from an earlier
    // call stay usable only while someone else keeps a copy of the old pointer.
    reader = mapped;
    Memory_Reader& in = *mapped;
    if (table_int(in) != full_model_magic) refuse_main("not a full model file");
    std::int32_t const data_offset = table_int(in);
    // The offset counts from the start of the file. One equal to the length is accepted and means
    // an empty data block.
    if (data_offset < 0 || data_offset > in.length()) refuse_main("the data offset lies past the end");
    unsigned char const* const block = in.data() + data_offset;
    std::int32_t const stage_count = table_int(in);
    // A stage takes at least the 4 bytes of its feature count, so this caps the allocation below
    // by the size of the file.
    if (stage_count < 0 || std::int64_t(stage_count) * 4 > in.remaining())
        refuse_main("a stage count that is negative or past the end of the table");
    stages = Recognition_Stage_List(stage_count);
    for (Recognition_Stage& stage : stages) {
        std::int32_t const feature_count = table_int(in);
        // With 1000 bytes left, 5 features (970 bytes) pass and 6 (1164 bytes) are refused before
        // memory is taken for them.
        if (feature_count < 0 || std::int64_t(feature_count) * full_model_feature_entry > in.remaining())
            refuse_main("a feature count that is negative or past the end of the table");
        stage = Recognition_Stage(feature_count);
        for (Recognition_Feature& feature : stage)
            read_main_feature(*this, in, block, feature);
    }
    return stages;
}

Recognition_Stage_List Recognition_Model_Reader::read(char const* path) {
    IO::File_Reader in(path);
    return read_stages(in);
}

Recognition_Stage_List Recognition_Model_Reader::read_stages(IO::Reader& in) {
    // Held in 64 bits so that last - first + 1 cannot overflow. Bounds 1 and 3 give three stages;
    // an empty or reversed range gives an empty list, not an error.
    std::int64_t const first = next_int(in);
    std::int64_t const last = next_int(in);
    std::int64_t const count = last - first + 1;
    if (count < 1) return Recognition_Stage_List();
    if (count * 4 > in.remaining()) VMK_RAISE_IN(ERR_READ_ERROR, "read_stages", "a stage count past the end");
    Recognition_Stage_List stages(static_cast<int>(count));
    for (Recognition_Stage& stage : stages)
        read_stage(in, stage);
    return stages;
}

void Recognition_Model_Reader::read_stage(IO::Reader& in, Recognition_Stage& stage) {
    std::int32_t const count = next_int(in);
    // A negative count is treated like zero here and leaves an empty stage, whereas mmap_read
    // refuses it.
    if (count < 1) {
        stage = Recognition_Stage();
        return;
    }
    if (std::int64_t(count) * min_fallback_feature_bytes > in.remaining())
        VMK_RAISE_IN(ERR_READ_ERROR, "read_stage", "a feature count past the end");
    stage = Recognition_Stage(count);
    for (Recognition_Feature& feature : stage) {
        // A slot in the stage is replaced only after read_feature has accepted the whole record.
        Recognition_Feature const read_one = read_feature(in);
        feature = read_one;
    }
}

void Recognition_Model_Reader::read_magnitude_block(IO::Reader& in, side_t& side) {
    side.magnitude_offsets = next_counted<float>(in);
    side.magnitude_scales = next_counted<float>(in);
    // One byte in this form, widened to the int that the full model's table stores in four.
    side.magnitude_aux = next<unsigned char>(in);
}

Recognition_Feature Recognition_Model_Reader::read_feature(IO::Reader& in) {
    Recognition_Feature f;
    side_t& s0 = f.sides[0];
    side_t& s1 = f.sides[1];
    next_int(in); // not used
    f.aux_a = next_int(in);
    f.aux_b = next_int(in);
    s0.coefficient_indices = next_counted<std::int32_t>(in);
    s0.gain_indices = next_counted<std::int32_t>(in);
    s1.coefficient_indices = next_counted<std::int32_t>(in);
    s1.gain_indices = next_counted<std::int32_t>(in);
    // Has to come before make_zero_based, which indexes both arrays by the length of the first.
    if (s0.gain_indices.size() < s0.coefficient_indices.size() ||
        s1.gain_indices.size() < s1.coefficient_indices.size())
        refuse_fallback("fewer gain indices than coefficient indices");
    make_zero_based(s0);
    make_zero_based(s1);
    s0.code_offset = next_int(in);
    s1.code_offset = next_int(in);
    f.normalized = next<unsigned char>(in) != 0;
    if (f.normalized) {
        for (side_t* side : {&s0, &s1}) {
            // One inclusive range sizes both means and scales. Bounds 1 and 0 give empty arrays,
            // and a lower last bound gives a negative count, which is refused. Without the flag
            // nothing is stored and the arrays stay empty.
            std::int64_t const first = next_int(in);
            std::int64_t const last = next_int(in);
            side->means = next_elements<float>(in, last - first + 1);
            side->scales = next_elements<float>(in, last - first + 1);
        }
    }
    f.projected = next<unsigned char>(in) != 0;
    if (f.projected) {
        s0.projection = next_projection(in);
        s1.projection = next_projection(in);
    }
    f.scale = next<float>(in);
    f.offset = next<float>(in);
    f.tree = read_tree(in);
    read_magnitude_block(in, s0);
    read_magnitude_block(in, s1);
    // The counts are grouped by kind, not by side, and come after the tree. The tree therefore
    // cannot be tested while it is read, and check_tree waits until all four are known.
    s0.num_ordering_codes = next_int(in);
    s1.num_ordering_codes = next_int(in);
    s0.num_magnitude_codes = next_int(in);
    s1.num_magnitude_codes = next_int(in);
    if (!codes_fit(s0) || !codes_fit(s1)) refuse_fallback("a code count outside 0 to 16");
    if (char const* problem = check_tree(f.tree.nodes, s0.num_ordering_codes, s0.num_magnitude_codes))
        refuse_fallback(problem);
    return f;
}

Integer_Tree_6 Recognition_Model_Reader::read_tree(IO::Reader& in) {
    Integer_Tree_6 tree;
    // read_tree_node fills a node that already exists, so the root is appended before the first
    // call.
    tree.build_list.append(node_t{});
    read_tree_node(tree.build_list, in, 0, 0);
    auto& buffer = *tree.build_list.buffer();
    // Gives up the spare capacity left from appending nodes one by one.
    if (buffer.capacity > buffer.count) buffer.reserve_exactly(buffer.count);
    tree.nodes = tree.build_list.to_array();
    return tree;
}

void Recognition_Model_Reader::read_tree_node(Array_List<node_t>& nodes, IO::Reader& in, int position,
                                              int depth) {
    // Tested before anything is read, so a hostile or damaged stream cannot drive the recursion
    // past max_tree_path calls.
    if (depth >= max_tree_path) VMK_RAISE_IN(ERR_READ_ERROR, "read_tree_node", "the node stream is too deep");
    unsigned char const type = next<unsigned char>(in) & 3;
    // The node is looked up by position at each use instead of through a kept reference, because
    // appending children can move the list's storage.
    nodes[position].type = type;
    int children = 0;
    switch (Integer_Tree_6::node_type_t(type)) {
    case Integer_Tree_6::LEAF:
        nodes[position].code = next<std::uint16_t>(in);
        return;
    case Integer_Tree_6::UNUSED:
        return;
    case Integer_Tree_6::BRANCH: {
        unsigned char const cnt = next<unsigned char>(in);
        next<unsigned char>(in); // not used
        std::uint16_t const code = next<std::uint16_t>(in);
        nodes[position].cnt = cnt;
        nodes[position].code = code;
        children = cnt;
        break;
    }
    case Integer_Tree_6::SPLIT: {
        next<unsigned char>(in); // not used
        unsigned char const threshold = next<unsigned char>(in);
        std::uint16_t const code = next<std::uint16_t>(in);
        // In a SPLIT, cnt holds the threshold and the number of children is fixed at two; in a
        // BRANCH it is the number of children.
        nodes[position].cnt = threshold;
        nodes[position].code = code;
        children = 2;
        break;
    }
    }
    int const first = nodes.count();
    // The limit is on the distance from a node to its first child, not on the tree's size: from
    // position 10, a first child at 65545 fits and one at 65546 is refused.
    if (first - position > 0xFFFF)
        VMK_RAISE_IN(ERR_READ_ERROR, "read_tree_node", "a child offset past 65535");
    nodes[position].ofst = static_cast<std::uint16_t>(first - position);
    // Siblings are appended together before a subtree is read, since one offset must reach them
    // all. A root BRANCH with three children puts them at 1 to 3 with ofst 1; if node 1 is a
    // SPLIT, its children land at 4 and 5 with ofst 3. The index bytes of a BRANCH likewise
    // precede the first subtree.
    for (int j = 0; j < children; ++j) {
        node_t child;
        if (type == Integer_Tree_6::BRANCH) child.index = next<unsigned char>(in);
        nodes.append(child);
    }
    for (int j = 0; j < children; ++j)
        read_tree_node(nodes, in, first + j, depth + 1);
}

namespace {

void put_int(IO::Writer& out, std::int32_t value) {
    out.raw_write(&value, 4);
}

// The offset is the data size before the elements are appended, so the reference must be written
// first. With 40 bytes already in data, three floats store count 3 and offset 40, and data grows
// to 52.
template <class T> void put_array(Memory_Writer& table, Memory_Writer& data, Array<T> const& a) {
    put_int(table, a.size());
    put_int(table, static_cast<std::int32_t>(data.size()));
    if (a.size() > 0) data.raw_write(a.data(), static_cast<int>(std::size_t(a.size()) * sizeof(T)));
}

void put_matrix(Memory_Writer& table, Memory_Writer& data, Float_Matrix const& m) {
    put_int(table, m.x_start());
    put_int(table, m.y_start());
    put_int(table, m.x_end());
    put_int(table, m.y_end());
    put_int(table, static_cast<std::int32_t>(data.size()));
    if (m.width() <= 0 || m.height() <= 0) return;
    unsigned char const* const origin = reinterpret_cast<unsigned char const*>(m.origin());
    // Going row by row leaves out any stride padding. The origin is the address of element (0, 0),
    // so x_start and y are added even for the first element.
    for (int y = m.y_start(); y <= m.y_end(); ++y)
        data.raw_write(origin + (std::ptrdiff_t(y) * m.stride() + m.x_start()) * 4, m.width() * 4);
}

// Must keep the field order and widths of read_main_side.
void put_side(Memory_Writer& table, Memory_Writer& data, side_t const& side) {
    put_int(table, side.code_offset);
    put_int(table, side.num_ordering_codes);
    put_int(table, side.num_magnitude_codes);
    put_array(table, data, side.means);
    put_array(table, data, side.scales);
    put_matrix(table, data, side.projection);
    put_array(table, data, side.coefficient_indices);
    put_array(table, data, side.gain_indices);
    put_array(table, data, side.magnitude_offsets);
    put_array(table, data, side.magnitude_scales);
    put_int(table, side.magnitude_aux);
}

} // namespace

// Table and data grow side by side in memory because the data offset in the header is known only
// once the table is complete.
void Recognition_Model_Reader::write_full_model(IO::Writer& out, Recognition_Stage_List const& stages) {
    Memory_Writer table(true);
    Memory_Writer data(true);
    put_int(table, stages.size());
    for (Recognition_Stage const& stage : stages) {
        put_int(table, stage.size());
        for (Recognition_Feature const& f : stage) {
            put_int(table, f.aux_a);
            put_int(table, f.aux_b);
            unsigned char const flags[2] = {static_cast<unsigned char>(f.normalized ? 1 : 0),
                                            static_cast<unsigned char>(f.projected ? 1 : 0)};
            table.raw_write(flags, 2);
            table.raw_write(&f.offset, 4);
            table.raw_write(&f.scale, 4);
            put_side(table, data, f.sides[0]);
            put_side(table, data, f.sides[1]);
            put_array(table, data, f.tree.nodes);
        }
    }
    put_int(out, full_model_magic);
    // The 8 bytes are the magic and this offset. One stage with one feature has a table of 4 + 4 +
    // 194 = 202 bytes, so its data starts at 210.
    put_int(out, static_cast<std::int32_t>(table.size() + 8));
    if (table.size() > 0) out.raw_write(table.buffer(), static_cast<int>(table.size()));
    if (data.size() > 0) out.raw_write(data.buffer(), static_cast<int>(data.size()));
}
