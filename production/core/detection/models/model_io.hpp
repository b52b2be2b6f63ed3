#pragma once

// Reading "full_model.bin", the single-file layout of a detection model:
//   int32 magic 7837621, int32 data_offset, then the header section (int32 stage count, per stage an int32
//   feature count and the feature records) and the data section at data_offset, which holds the element
//   data of every array, matrix and table cell that the header refers to by offsets counted from its start.
// Little-endian, no padding.
//
// The result views the mapped file: arrays, matrices and table cells own no storage and point into the
// mapping, which the caller keeps alive through the reader handle for as long as anything built from the
// result is used.
//
// Model files can be replaced by a user, and the detection search reads what this reader returns without
// a check. So every read stays inside the file and every view inside the data section: a header that ends
// early, a data_offset outside [8, file size], a block that reaches past the file or does not start on a
// multiple of 4 bytes from the start of the mapping, a count beyond what the rest of the header can hold,
// a table or matrix range whose last index is below its first minus one (the empty default matrix,
// columns and rows 0 .. -2, excepted) or whose cell count passes 32 bits (sizes are formed with checked
// 64-bit products, so none wraps past a bound) all fail with ERR_IO_ERROR from
// "read_detection_model", the detail naming the field and its header offset. A negative count gives an
// empty array.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "core/general/io/memory_io.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"
#include "core/types/ranged_array.hpp"

namespace model_io {

// One wavelet coefficient a feature samples; 16 bytes, stored exactly as in memory.
struct wavelet_coefficient_t {
    std::int16_t level;     // 1 or 2
    std::int16_t level_pad; // carried, never read by detection
    std::int32_t band;      // 0 hh, 1 hl, 2 lh, 3 ll
    std::int32_t x;         // relative to the feature's window position, on the band's grid
    std::int32_t y;
};
static_assert(sizeof(wavelet_coefficient_t) == 16);

} // namespace model_io

namespace quantization {

// One node of an integer tree; 12 bytes, stored exactly as in memory.
struct it2_node_t {
    std::uint8_t code;
    std::uint8_t type;
    std::uint8_t rank;
    std::uint8_t child_count;
    std::uint16_t value; // index into the feature's table cell
    std::uint16_t child_offset;
    float threshold;
};
static_assert(sizeof(it2_node_t) == 12);

// Node types of the integer tree.
enum node_type : std::uint8_t {
    leaf_node = 0,
    code_node = 1,      // moves to the child whose code equals the rank code at rank
    threshold_node = 2, // moves to the second child when threshold <= the magnitude at rank
};

} // namespace quantization

namespace model_io {

// Quantizer type codes.
enum quantizer_kind {
    scalar_quantizer = 0,
    projected_scalar_quantizer = 1,
    integer_tree_2_quantizer = 6,
};

inline constexpr std::int32_t detection_model_magic = 7837621;

// One feature as a model file stores it. Only the group of the feature's own quantizer type is filled;
// the two other groups keep their defaults. The arrays start empty and without storage, since a model
// holds thousands of descriptors and most arrays belong to one quantizer type only.
struct detection_feature_t {
    std::int32_t feature_id = 0;
    std::int32_t quantizer_type = 0;
    std::int32_t x_offset = 0;
    std::int32_t y_offset = 0;
    wavelet_coefficient_t coefficient{};
    Array<float> weights{0, nullptr, nullptr};
    Array<wavelet_coefficient_t> coefficients{0, nullptr, nullptr};
    // type 0
    Array<Array<float>> scalar_thresholds{0, nullptr, nullptr}; // one list per coefficient
    Array<int> scalar_parameters{0, nullptr, nullptr};
    // type 1
    Array<Array<float>> projected_thresholds{0, nullptr, nullptr}; // one per projection, then the residual's
    Array<Array<float>> projections{0, nullptr, nullptr};          // one factor per coefficient
    Array<int> projected_parameters{0, nullptr, nullptr};
    // type 6
    Array<quantization::it2_node_t> tree_nodes{0, nullptr, nullptr};
    std::uint8_t normalize = 0;
    Array<float> means{0, nullptr, nullptr};
    Array<float> scales{0, nullptr, nullptr};
    std::uint8_t project = 0;
    Float_Matrix projection;
    std::uint8_t tree_flag_1 = 0;
    std::uint8_t tree_flag_2 = 0;
    std::int32_t tree_value_1 = 0;
    std::int32_t tree_value_2 = 0;
};

// A log-likelihood table: one cell per (column, row), each the log-likelihoods of the quantized values
// of one value range.
using log_likelihood_table = Matrix<Ranged_Array<float>>;

struct detection_model_data_t {
    Array<Array<detection_feature_t>> features;               // per stage, in file order
    Array<Array<log_likelihood_table>> log_likelihood_tables; // parallel to features
};

// The three reference forms, read at the reader's position; data is the start of the data section in the
// reader's mapping. Each checks its block as described above.
template <class T> Array<T> read_mapped_array(Mapped_Memory_Reader& reader, unsigned char const* data);
Float_Matrix read_mapped_float_matrix(Mapped_Memory_Reader& reader, unsigned char const* data);
log_likelihood_table read_log_likelihood_table(Mapped_Memory_Reader& reader, unsigned char const* data);

} // namespace model_io

// Maps filename and reads it. reader receives the mapping's handle before the first word is read, so it
// holds the mapping after a successful return and after any failure that came after the mapping was made.
// A file that cannot be opened fails with ERR_FILE_NOT_FOUND, one that cannot be mapped with ERR_IO_ERROR
// (both from "Mapped_Memory_Reader"); a wrong magic or a bound above with ERR_IO_ERROR and a quantizer type
// other than 0, 1 and 6 with ERR_UNIMPLEMENTED, both from "read_detection_model".
model_io::detection_model_data_t read_detection_model(boost::shared_ptr<Mapped_Memory_Reader>& reader,
                                                      std::string const& filename);
