/*
 * Opens a model file as a memory mapping and builds the model on top of it. Scalars, ranges and
 * references are read from the header through one moving cursor in the reader, so the order of the
 * calls is the file layout. Arrays, the projection and the table cells become views into the data
 * section, after block has checked that a non-empty reference lies inside the file.
 * read_detection_model drives this, reading a table and then a feature for each entry of a stage.
 * The views point into the mapping, so the reader handed back to the caller has to outlive the
 * model.
 */
#include "core/detection/models/model_io.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "core/general/exception.hpp"
#include "core/general/io/checked_size.hpp"

namespace model_io {

namespace {

// Errors found in the helpers are raised under this one name; the field text tells them apart.
constexpr char const reader_function[] = "read_detection_model";
constexpr std::int64_t block_alignment = 4;

// Bytes a record needs at least in the header, so that a count can be checked before anything is
// allocated for it: every reference and count is 4 bytes or more.
constexpr std::int64_t least_record_bytes = 4;

// The offset reported is where the cursor stands now, which is past the field when its value has
// already been read.
[[noreturn]] void refuse(Mapped_Memory_Reader const& reader, std::string const& what) {
    std::string const detail = what + " (header offset " + std::to_string(reader.position()) + ")";
    VMK_RAISE_IN(ERR_IO_ERROR, reader_function, detail.c_str());
}

// Checks the length first so that a short header is reported with the field's name. The bytes are
// copied as they are, so T must have exactly the layout the file uses, also for a whole struct
// such as the coefficient.
template <class T> T read_value(Mapped_Memory_Reader& reader, char const* field) {
    T value;
    if (reader.remaining() < std::int64_t(sizeof value))
        refuse(reader, std::string("the header ends inside ") + field);
    reader.raw_read(&value, sizeof value);
    return value;
}

std::int32_t read_int(Mapped_Memory_Reader& reader, char const* field) {
    return read_value<std::int32_t>(reader, field);
}

// A count of records that follow in the header: negative gives 0, more than the rest of the header can
// hold is refused.
int read_count(Mapped_Memory_Reader& reader, char const* field) {
    std::int32_t const n = read_int(reader, field);
    if (n < 0) return 0;
    // A count of 100 needs at least 400 bytes left. This only bounds the allocation; the records'
    // own reads do the exact checks.
    if (std::int64_t(n) * least_record_bytes > reader.remaining())
        refuse(reader, std::string(field) + " " + std::to_string(n) + " is beyond what the file holds");
    return n;
}

// The address of count elements of element_size bytes at offset in the data section, after checking that
// they lie inside the file and start on a multiple of 4 bytes. Nothing is checked for an empty block.
unsigned char const* block(Mapped_Memory_Reader const& reader, unsigned char const* data, std::int64_t count,
                           std::int64_t element_size, std::int32_t offset, char const* field) {
    // The offset of an empty block is ignored, and the pointer returned for it must not be read
    // through.
    if (count <= 0) return data;
    // Offsets count from the data section, but the end and the alignment are judged from the start
    // of the file. With data_offset 100 and offset 20 the block starts at 120; in a file of 200
    // bytes 20 floats fit and 21 are refused. With data_offset 102 the start would be 122, which
    // is not a multiple of 4.
    std::int64_t const data_start = data - reader.data();
    std::int64_t const start = data_start + offset;
    // Holds nothing when the size passes 64 bits, which the test below refuses like a size that is
    // too large.
    std::optional<std::int64_t> const bytes = checked_size::product(count, element_size);
    if (offset < 0 || !checked_size::fits(bytes, std::int64_t(reader.length()) - start))
        refuse(reader, std::string(field) + ": " + std::to_string(count) + " elements at data offset " +
                           std::to_string(offset) + " reach past the end of the file");
    if (start % block_alignment != 0)
        refuse(reader, std::string(field) + " at data offset " + std::to_string(offset) +
                           " does not start on a multiple of 4 bytes");
    return data + offset;
}

template <class T>
Array<T> mapped_array(Mapped_Memory_Reader& reader, unsigned char const* data, char const* field) {
    // Both numbers are read before the count is tested, so an empty array moves the cursor by the
    // same 8 bytes as a full one.
    std::int32_t const count = read_int(reader, field);
    std::int32_t const offset = read_int(reader, field);
    if (count <= 0) return Array<T>();
    unsigned char const* p = block(reader, data, count, sizeof(T), offset, field);
    // The mapping is read-only; views are never written through.
    return Array<T>::view(reinterpret_cast<T*>(const_cast<unsigned char*>(p)), count);
}

// Inclusive corners, column before row. Sizes are computed in 64 bits because a range over all
// int32 values has 2^32 indices; 0 to 9 gives 10 and 0 to -1 gives 0.
struct range_2d {
    std::int32_t c0, r0, c1, r1;
    std::int64_t width() const { return checked_size::range_count(c0, c1); }
    std::int64_t height() const { return checked_size::range_count(r0, r1); }
    // Up to 2^64 for two ranges of 2^32 indices: nothing when it passes the signed 64-bit range.
    std::optional<std::int64_t> cells() const { return checked_size::product(width(), height()); }
    // Also true for the default empty form, whose sizes are -1, so is_default_empty has to be
    // asked first where that form is allowed.
    bool negative() const { return width() < 0 || height() < 0; }
    // The form in which an empty default matrix is written: columns and rows 0 .. -2.
    bool is_default_empty() const { return c0 == 0 && r0 == 0 && c1 == -2 && r1 == -2; }
};

range_2d read_range(Mapped_Memory_Reader& reader, char const* field) {
    range_2d r;
    r.c0 = read_int(reader, field);
    r.r0 = read_int(reader, field);
    r.c1 = read_int(reader, field);
    r.r1 = read_int(reader, field);
    return r;
}

void read_float_lists(Mapped_Memory_Reader& reader, unsigned char const* data, Array<Array<float>>& lists,
                      int count, char const* field) {
    // Allocates count arrays at once, so callers bound the count against the header beforehand.
    lists.resize(count);
    for (int i = 0; i < count; ++i)
        lists[i] = mapped_array<float>(reader, data, field);
}

// Fills `f`, a default descriptor, in place: a descriptor's default members each hold an allocation, so a
// descriptor made here and moved into the stage's array would cost a second set of them.
void read_feature(Mapped_Memory_Reader& reader, unsigned char const* data, detection_feature_t& f) {
    f.feature_id = read_int(reader, "feature_id");
    f.quantizer_type = read_int(reader, "quantizer_type");
    // Settled before anything else is read, since the type decides the layout of the rest. It also
    // means that the default branch of the second switch is reached only by
    // integer_tree_2_quantizer.
    switch (f.quantizer_type) {
    case scalar_quantizer:
    case projected_scalar_quantizer:
    case integer_tree_2_quantizer:
        break;
    default: {
        std::string const detail = "quantizer type " + std::to_string(f.quantizer_type);
        VMK_RAISE_IN(ERR_UNIMPLEMENTED, reader_function, detail.c_str());
    }
    }
    f.x_offset = read_int(reader, "x_offset");
    f.y_offset = read_int(reader, "y_offset");
    // This coefficient lies in the header itself, whereas the coefficients array below is a
    // reference into the data section.
    f.coefficient = read_value<wavelet_coefficient_t>(reader, "coefficient");
    f.weights = mapped_array<float>(reader, data, "weights");
    f.coefficients = mapped_array<wavelet_coefficient_t>(reader, data, "coefficients");
    switch (f.quantizer_type) {
    case scalar_quantizer:
        f.scalar_parameters = mapped_array<int>(reader, data, "scalar_parameters");
        // One reference per coefficient; the coefficient count was checked against the file's size only,
        // so check it against the header too.
        if (std::int64_t(f.coefficients.size()) * 8 > reader.remaining())
            refuse(reader, "the header ends inside the scalar threshold lists");
        // The file stores no number of lists for this type; it is the coefficient count. With 16
        // coefficients, 16 references of 8 bytes, 128 in all, must still be in the header.
        read_float_lists(reader, data, f.scalar_thresholds, f.coefficients.size(), "scalar_thresholds");
        break;
    case projected_scalar_quantizer: {
        f.projected_parameters = mapped_array<int>(reader, data, "projected_parameters");
        // Here the number of lists is stored, and it is independent of the coefficient count.
        // read_count turns a negative one into no lists.
        int const lists = read_count(reader, "projected threshold list count");
        read_float_lists(reader, data, f.projected_thresholds, lists, "projected_thresholds");
        int const projections = read_count(reader, "projection count");
        read_float_lists(reader, data, f.projections, projections, "projections");
        break;
    }
    default:
        f.normalize = read_value<std::uint8_t>(reader, "normalize");
        f.project = read_value<std::uint8_t>(reader, "project");
        f.tree_flag_1 = read_value<std::uint8_t>(reader, "tree_flag_1");
        // Unlike in the older layout, tree_flag_2 and tree_value_2 are stored and taken as read,
        // not derived from the other fields.
        f.tree_flag_2 = read_value<std::uint8_t>(reader, "tree_flag_2");
        f.tree_value_1 = read_int(reader, "tree_value_1");
        f.tree_value_2 = read_int(reader, "tree_value_2");
        f.projection = read_mapped_float_matrix(reader, data);
        f.means = mapped_array<float>(reader, data, "means");
        f.scales = mapped_array<float>(reader, data, "scales");
        f.tree_nodes = mapped_array<quantization::it2_node_t>(reader, data, "tree_nodes");
        break;
    }
}

} // namespace

// The template body is visible only in this source file, so other files can link only against the
// element types instantiated below. A new element type needs its own line there.
template <class T> Array<T> read_mapped_array(Mapped_Memory_Reader& reader, unsigned char const* data) {
    return mapped_array<T>(reader, data, "array reference");
}

template Array<float> read_mapped_array<float>(Mapped_Memory_Reader&, unsigned char const*);
template Array<int> read_mapped_array<int>(Mapped_Memory_Reader&, unsigned char const*);
template Array<wavelet_coefficient_t> read_mapped_array<wavelet_coefficient_t>(Mapped_Memory_Reader&,
                                                                               unsigned char const*);
template Array<quantization::it2_node_t> read_mapped_array<quantization::it2_node_t>(Mapped_Memory_Reader&,
                                                                                     unsigned char const*);

// Takes 20 header bytes, four corners and an offset, before any early return, so the cursor ends
// in the same place for empty and filled matrices.
Float_Matrix read_mapped_float_matrix(Mapped_Memory_Reader& reader, unsigned char const* data) {
    range_2d const r = read_range(reader, "projection");
    std::int32_t const offset = read_int(reader, "projection");
    // Must come before the negative test, which would refuse the 0 .. -2 form.
    if (r.is_default_empty()) return Float_Matrix();
    if (r.negative()) refuse(reader, "projection range with a last index below its first minus one");
    if (!checked_size::fits(r.cells(), std::numeric_limits<int>::max()))
        refuse(reader, "projection of more than 2^31 - 1 elements");
    std::int64_t const cells = *r.cells();
    // Returning here also keeps a huge width paired with zero rows away from the int conversions
    // below. With at least one cell and no more than 2^31 - 1 of them, both sizes fit an int.
    if (cells == 0) return Float_Matrix();
    unsigned char const* p = block(reader, data, cells, sizeof(float), offset, "projection");
    // The width is passed as the row step too, because the rows lie in the block without gaps.
    return Float_Matrix(Matrix<float>::view(reinterpret_cast<float*>(const_cast<unsigned char*>(p)),
                                            int(r.width()),
                                            Rect_Generic<int>{r.c0, r.r0, int(r.width()), int(r.height())}));
}

log_likelihood_table read_log_likelihood_table(Mapped_Memory_Reader& reader, unsigned char const* data) {
    range_2d const r = read_range(reader, "log-likelihood table");
    std::int32_t const lo = read_int(reader, "log-likelihood table");
    std::int32_t const hi = read_int(reader, "log-likelihood table");
    // Widened to 64 bits so that subtracting 1 from the lowest int32 does not overflow. A range of
    // 0 to -1 is accepted as cells without values; 0 to -2 is refused.
    if (r.negative() || std::int64_t(hi) < std::int64_t(lo) - 1)
        refuse(reader, "log-likelihood table range with a last index below its first minus one");
    // One cell offset of 4 bytes per cell follows in the header.
    if (!checked_size::fits(checked_size::product(r.width(), r.height(), 4), reader.remaining()))
        refuse(reader, "log-likelihood table of " + std::to_string(r.width()) + " x " +
                           std::to_string(r.height()) + " cells is beyond what the file holds");
    // The check above needed the cell count times 4 to fit, so the count itself exists here. A 10
    // x 10 table had to leave 400 bytes for its offsets.
    std::int64_t const cells = *r.cells();
    std::int64_t const values = checked_size::range_count(lo, hi);
    if (cells == 0) return log_likelihood_table();
    log_likelihood_table table(Rect_Generic<int>{r.c0, r.r0, int(r.width()), int(r.height())});
    // Rows outer and columns inner is the order of the offsets in the header; swapping the loops
    // would give cells each other's values.
    for (int row = r.r0; row <= r.r1; ++row)
        for (int column = r.c0; column <= r.c1; ++column) {
            std::int32_t const offset = read_int(reader, "table cell");
            unsigned char const* p = block(reader, data, values, sizeof(float), offset, "table cell");
            // The cells share the range lo to hi and differ only in their address. When the range
            // is empty, block returns the start of the data section and the view has no elements.
            table(row, column) =
                Ranged_Array<float>::view(reinterpret_cast<float*>(const_cast<unsigned char*>(p)), lo, hi);
        }
    return table;
}

} // namespace model_io

// The reader is an output: whatever it held is replaced, and it must be kept as long as the
// returned model is used.
model_io::detection_model_data_t read_detection_model(boost::shared_ptr<Mapped_Memory_Reader>& reader,
                                                      std::string const& filename) {
    using namespace model_io;
    detection_model_data_t result;

    // Assigned before the first check, so after a failure the caller's pointer refers to the new
    // mapping, not the earlier one. Views into an earlier mapping become invalid if this was its
    // last owner.
    reader = boost::shared_ptr<Mapped_Memory_Reader>(new Mapped_Memory_Reader(filename));
    Mapped_Memory_Reader& r = *reader;
    if (read_int(r, "magic") != detection_model_magic) refuse(r, "wrong magic");
    std::int32_t const data_offset = read_int(r, "data_offset");
    // Counted from the start of the file; 8 is the size of the two integers just read. An offset
    // equal to the file's size is accepted and leaves an empty data section.
    if (data_offset < 8 || data_offset > r.length())
        refuse(r, "data_offset " + std::to_string(data_offset) + " lies outside 8 .. the file's size");
    unsigned char const* data = r.data() + data_offset;

    int const stages = read_count(r, "stage count");
    result.features.resize(stages);
    result.log_likelihood_tables.resize(stages);
    for (int s = 0; s < stages; ++s) {
        // One count serves both arrays, which keeps tables[j] and features[j] paired and the two
        // results equal in shape.
        int const n = read_count(r, "feature count");
        Array<detection_feature_t> features(n);
        Array<log_likelihood_table> tables(n);
        for (int j = 0; j < n; ++j) {
            // Each table stands directly before its feature in the header, so these two calls
            // cannot be swapped or split into separate loops.
            tables[j] = read_log_likelihood_table(r, data);
            read_feature(r, data, features[j]);
        }
        result.features[s] = features;
        result.log_likelihood_tables[s] = tables;
    }
    return result;
}
