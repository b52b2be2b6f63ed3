#pragma once

// The learned part of a recognition model, its stages of features, and the two files that hold it:
//
//   full_model.bin             magic 8377166, data offset, a table of counts, scalars and references, then
//                              a data block; mmap_read maps the file and every array, matrix and tree of
//                              the result is a view into the mapping
//   feature_log_likelihood.bin the older sequential form: 1-based indices, scale before offset, trees as
//                              pre-order node streams; read copies everything
//
// Both are little-endian with no padding or alignment, so views may start at any byte: read their
// elements with load (below), which copies the bytes out, never through a typed pointer.
//
// Model files are outside input. mmap_read tests every count, offset and matrix bound against the mapping
// before it makes a view, and read tests every count against the bytes left before it allocates; both
// test each tree once (check_tree) against its feature's code counts, which lie in 0 to 16. A file that
// fails raises ERR_IO_ERROR in "mmap_read" (so the model falls back to the older file) or ERR_READ_ERROR
// (the older file), and nothing is returned.

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/general/io/io.hpp"
#include "core/general/io/memory_io.hpp"
#include "core/recognition/models/integer_tree_6.hpp"
#include "core/types/array.hpp"
#include "core/types/matrix.hpp"

struct Recognition_Feature {
    // The extraction recipe for one of the model's two compared faces.
    struct side_t {
        Array<std::int32_t> coefficient_indices; // per product, 0-based into the stage's coefficients
        Array<std::int32_t> gain_indices;        // per product, 0-based into the gain list
        std::int32_t code_offset = 0;            // added to the second template's symbols before a walk
        Array<float> means;                      // per product, when normalized
        Array<float> scales;                     // per product, when normalized
        Float_Matrix projection;                 // rows: output components; columns: products
        Array<float> magnitude_offsets;
        Array<float> magnitude_scales;
        std::int32_t magnitude_aux = 0;
        std::int32_t num_ordering_codes = 0;  // symbols this feature adds to a template's stage precode
        std::int32_t num_magnitude_codes = 0; // magnitudes it adds
    };

    std::int32_t aux_a = 0; // carried unchanged
    std::int32_t aux_b = 0; // carried unchanged
    bool normalized = false;
    bool projected = false;
    float offset = 0.0f;
    float scale = 0.0f; // score = float(leaf code) x scale + offset
    Integer_Tree_6 tree;
    side_t sides[2]; // the comparison takes its code counts and code_offset from side 0
};

using Recognition_Stage = Array<Recognition_Feature>;
using Recognition_Stage_List = Array<Recognition_Stage>;

// Element i of an array that may be a view at any alignment.
template <class T> T load(Array<T> const& array, int i) {
    T value;
    std::memcpy(&value, reinterpret_cast<unsigned char const*>(array.data()) + std::size_t(i) * sizeof(T),
                sizeof(T));
    return value;
}

// Element (y, x) of a matrix that may be a view at any alignment.
inline float load(Float_Matrix const& matrix, int y, int x) {
    float value;
    std::ptrdiff_t const at = std::ptrdiff_t(y) * matrix.stride() + x;
    std::memcpy(&value, reinterpret_cast<unsigned char const*>(matrix.origin()) + at * 4, 4);
    return value;
}

class Recognition_Model_Reader {
  public:
    Recognition_Model_Reader() = default;
    virtual ~Recognition_Model_Reader();

    // The stages of a full_model.bin. The file stays mapped under reader, which replaces the reader held
    // before as soon as the file is open: after a refused file, its mapping is held until the next
    // mmap_read or the reader's end. Opening and mapping fail as Mapped_Memory_Reader does
    // (ERR_FILE_NOT_FOUND, ERR_IO_ERROR); a wrong magic or anything out of bounds raises ERR_IO_ERROR.
    Recognition_Stage_List mmap_read(char const* path);

    // The stages of a feature_log_likelihood.bin, read through an IO::File_Reader; reader is untouched.
    Recognition_Stage_List read(char const* path);
    Recognition_Stage_List read_stages(IO::Reader& in);
    void read_stage(IO::Reader& in, Recognition_Stage& stage);
    Recognition_Feature read_feature(IO::Reader& in);
    // magnitude_offsets, magnitude_scales and magnitude_aux of one side.
    void read_magnitude_block(IO::Reader& in, Recognition_Feature::side_t& side);
    Integer_Tree_6 read_tree(IO::Reader& in);
    // Reads the node at position and its subtrees, depth levels below the root; streams deeper than
    // max_tree_path levels are refused.
    void read_tree_node(Array_List<Integer_Tree_6::node_t>& nodes, IO::Reader& in, int position, int depth);

    // Views of a reference in the table of the file mapped under reader, whose data block starts at
    // data_block: for an array, count and offset; for a matrix, x_start, y_start, x_end, y_end (inclusive)
    // and offset.
    template <class T> Array<T> read_array_view(Memory_Reader& in, unsigned char const* data_block);
    Float_Matrix read_matrix_view(Memory_Reader& in, unsigned char const* data_block);

    // The stages in the full_model.bin form, data offset 8 plus the table's length.
    static void write_full_model(IO::Writer& out, Recognition_Stage_List const& stages);

    // The mapped file of the last mmap_read; null before.
    std::shared_ptr<IO::Reader> reader;
};

// The magic number of full_model.bin (bytes 4E D3 7F 00).
inline constexpr std::int32_t full_model_magic = 8377166;
// Bytes of one feature entry and of one side entry in the table of full_model.bin.
inline constexpr int full_model_feature_entry = 194;
inline constexpr int full_model_side_entry = 84;
// The most symbols of each kind one feature reads from one template: the comparison's pair buffers hold
// 32 bytes.
inline constexpr int max_feature_codes = 16;
