#pragma once

// Readers of the older two-file layout of a detection model:
//   features.bin        int32 stage count, per stage an int32 feature count and the feature records
//   log_likelihood.bin  int32 stage count, per stage an int32 table count and the tables (corners y, x, q
//                       low then high, then the values for y, x, q ascending)
// Little-endian, no padding, no magic. The readers only decode; nothing is kept between calls and every
// file is closed on every exit.
//
// The files can be replaced by a user, so their numbers are checked before anything is sized from them:
// a negative count (stage, feature, list, coefficient, M, H, W) or a range whose last index is below its
// first minus one fails with ERR_READ_ERROR naming the field; a count larger than the bytes left in the
// file can hold (a projection's rows and its columns each counted at one float at least, so that an empty
// width does not let any number of rows through) fails as a short read ("error reading from file"), and so
// does a size whose product passes the 64-bit range; a tree whose child distance does not fit
// 16 bits, or that nests deeper than max_tree_depth, fails with ERR_READ_ERROR. The tree is read without
// recursion.

#include <cstdint>
#include <string>

#include "core/detection/models/model_io.hpp"
#include "core/general/io/io.hpp"
#include "core/types/array.hpp"
#include "core/types/array_list.hpp"
#include "core/types/matrix.hpp"

namespace legacy_model_io {

inline constexpr int max_tree_depth = 4096;
// What a node that is not a threshold node holds as its threshold.
inline constexpr float no_threshold = -1000000.0f;

// One boosted feature as features.bin stores it. The extra_ fields are read and not carried further.
struct ada_detection_feature_t {
    std::int32_t feature_id = 0;
    std::int32_t extra_value = 0;
    Array<int> extra_list_a;
    Array<int> extra_list_b;
    std::int32_t quantizer_type = 0;
    std::int32_t extra_pair[2] = {0, 0}; // the value read second first
    model_io::wavelet_coefficient_t coefficient{};
    std::int32_t x_offset = 0;
    std::int32_t y_offset = 0;
    Array<bool> extra_flags;
    Array<float> weights;
    Array<model_io::wavelet_coefficient_t> coefficients;
    Array<Array<float>> scalar_thresholds;
    Array<int> scalar_parameters;
    Array<Array<float>> projected_thresholds;
    Array<Array<float>> projections;
    Array<int> projected_parameters;
    Array<quantization::it2_node_t> tree_nodes;
    std::uint8_t normalize = 0;
    Array<float> means;
    Array<float> scales;
    std::uint8_t project = 0;
    Float_Matrix projection;
    std::uint8_t tree_flag_1 = 0;
    std::uint8_t tree_flag_2 = 0;
    std::int32_t tree_value_1 = 0;
    std::int32_t tree_value_2 = 0;
};

// The parameter block of each quantizer type, with only that type's fields filled.
using quantizer_parameters = ada_detection_feature_t;

Array<Array<ada_detection_feature_t>> read_features_file(std::string const& path);
ada_detection_feature_t read_next_feature(IO::Reader& reader);
// Level and level_pad from the low bytes of their int32 forms; band = 3 - orientation (an orientation
// above 3 fails with ERR_UNIMPLEMENTED in "read_wavelet_coef").
model_io::wavelet_coefficient_t read_wavelet_coef(IO::Reader& reader);
quantizer_parameters read_scalar_quantizer_parameters(IO::Reader& reader);
quantizer_parameters read_projected_scalar_quantizer_parameters(IO::Reader& reader);
quantizer_parameters read_integer_tree_2_quantizer_parameters(IO::Reader& reader);
// Reads the node at index (already in the list) and its whole subtree, children of a node appended
// together when the node is read. A node with leaf byte 0 and a kind byte other than 0 or 1 fails with
// ERR_UNIMPLEMENTED in "read_it2_node".
void read_it2_node(Array_List<quantization::it2_node_t>& nodes, IO::Reader& reader, int index);
Array<Array<model_io::log_likelihood_table>> read_log_likelihood_file(std::string const& path);

} // namespace legacy_model_io
