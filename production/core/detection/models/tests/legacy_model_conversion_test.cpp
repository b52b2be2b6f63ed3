// The older pair cut at every byte, and flatten, the library's writer of the current layout: the documented
// edge cases (a model without stages, an empty projection, features without weights) read back by the
// library's reader, and the refusals that leave the destination untouched. Byte-for-byte agreement with the
// model generator's files is checked by tools/detection_catalogue/tests/model_io_test.py.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/models/legacy_model_conversion.hpp"
#include "core/general/exception.hpp"

namespace {

using model_io::detection_feature_t;
using model_io::log_likelihood_table;

// Collects what flatten writes.
class capture : public IO::Writer {
  public:
    // Appends in call order, so an index into bytes is the offset in the written stream, and an
    // empty vector means that nothing was written.
    void raw_write(void const* buffer, int length) override {
        auto const* p = static_cast<unsigned char const*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
    }
    std::vector<unsigned char> bytes;
};

// Copies the bytes out because the offset need not be aligned for an int. The value is read in the
// machine's byte order, and the caller must make sure that four bytes exist from that offset.
std::int32_t word(std::vector<unsigned char> const& b, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Builds a table of a single cell for the codes lo to hi, both included. Each value is half its
// code, so a value read back identifies its code: code 3 gives 1.5.
log_likelihood_table one_cell(int lo, int hi) {
    log_likelihood_table t(Rect_Generic<int>{0, 0, 1, 1});
    t(0, 0) = Ranged_Array<float>(lo, hi);
    for (int q = lo; q <= hi; ++q)
        t(0, 0)[q] = float(q) * 0.5f;
    return t;
}

// Wraps the items as the only stage of a model, the nesting flatten takes. Callers have to name T,
// because it cannot be deduced from a braced list.
template <class T> Array<Array<T>> one_stage(std::vector<T> const& items) {
    Array<T> stage(int(items.size()));
    for (int i = 0; i < stage.size(); ++i)
        stage[i] = items[i];
    Array<Array<T>> out(1);
    out[0] = stage;
    return out;
}

// Writes bytes to a temporary file and reads them with the library's reader.
model_io::detection_model_data_t read_back(std::vector<unsigned char> const& bytes,
                                           boost::shared_ptr<Mapped_Memory_Reader>& handle) {
    // mkstemp replaces the six X characters in place, so afterwards pattern holds the real file
    // name used for reading and removal.
    std::string pattern = ::testing::TempDir() + "flatten_XXXXXX";
    int const fd = mkstemp(pattern.data());
    // The checks here are EXPECT because the ASSERT macros need a function that returns void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    model_io::detection_model_data_t out = read_detection_model(handle, pattern);
    // On POSIX systems removing the name leaves an existing mapping usable, so the caller can go
    // on using the result together with its handle.
    std::remove(pattern.c_str());
    return out;
}

TEST(Flatten, ModelWithoutStages) {
    capture out;
    flatten(out, Array<Array<detection_feature_t>>(), Array<Array<log_likelihood_table>>());
    // The output is three 4-byte words: the second equals the total size in bytes and the third is
    // the zero stage count.
    ASSERT_EQ(out.bytes.size(), 12u);
    EXPECT_EQ(word(out.bytes, 0), 7837621);
    EXPECT_EQ(word(out.bytes, 4), 12);
    EXPECT_EQ(word(out.bytes, 8), 0);
}

TEST(Flatten, TreeFeatureWithoutProjectionAndFeatureWithoutWeights) {
    detection_feature_t tree;
    tree.feature_id = 7;
    tree.quantizer_type = model_io::integer_tree_2_quantizer;
    tree.tree_nodes = Array<quantization::it2_node_t>(1);
    // The fifth member is the node's value, read back below as 3, a code inside the table's range
    // 1 to 3.
    tree.tree_nodes[0] = quantization::it2_node_t{0, 0, 0, 0, 3, 0, -1000000.0f};
    tree.tree_value_1 = -1;
    // Only the id and the type are set; weights, coefficients and projection keep their defaults,
    // which is the case under test.
    detection_feature_t bare;
    bare.feature_id = 8;
    bare.quantizer_type = model_io::projected_scalar_quantizer;
    capture out;
    flatten(out, one_stage<detection_feature_t>({tree, bare}),
            one_stage<log_likelihood_table>({one_cell(1, 3), one_cell(1, 3)}));

    // The tree feature's header: table (4 corners, value range, one cell offset), id, type, offsets,
    // coefficient, weights and coefficients references, 4 flag bytes, 2 tree values, then the projection.
    std::size_t const projection_at = 8 + 4 + 4 + 6 * 4 + 4 + 4 * 4 + 16 + 8 + 8 + 4 + 8;
    EXPECT_EQ(word(out.bytes, projection_at), 0);
    EXPECT_EQ(word(out.bytes, projection_at + 4), 0);
    // The empty projection is stored as corners 0, 0, -2, -2. With inclusive corners its width is
    // -2 - 0 + 1 = -1, the value checked after reading back.
    EXPECT_EQ(word(out.bytes, projection_at + 8), -2);
    EXPECT_EQ(word(out.bytes, projection_at + 12), -2);
    // Three floats for the codes 1 to 3 take 12 bytes.
    EXPECT_EQ(word(out.bytes, projection_at + 16), 12) << "the data length after the table's cell";

    // Declared before back, so the mapping is still held when back is destroyed.
    boost::shared_ptr<Mapped_Memory_Reader> handle;
    model_io::detection_model_data_t const back = read_back(out.bytes, handle);
    ASSERT_EQ(back.features.size(), 1);
    ASSERT_EQ(back.features[0].size(), 2);
    detection_feature_t const& t = back.features[0][0];
    EXPECT_EQ(t.feature_id, 7);
    EXPECT_EQ(t.projection.width(), -1);
    EXPECT_EQ(t.tree_nodes.size(), 1);
    EXPECT_EQ(t.tree_nodes[0].value, 3);
    EXPECT_EQ(t.tree_value_1, -1);
    EXPECT_EQ(back.features[0][1].weights.size(), 0);
    // Taken from the second feature's table, so it also shows that the offsets past the first
    // feature's data are right.
    EXPECT_EQ(back.log_likelihood_tables[0][1](0, 0)[3], 1.5f);
}

TEST(Flatten, RefusalsWriteNothing) {
    detection_feature_t scalar;
    scalar.quantizer_type = model_io::scalar_quantizer;
    scalar.coefficients = Array<model_io::wavelet_coefficient_t>(2);
    scalar.weights = Array<float>(2);
    // One threshold list for two coefficients.
    scalar.scalar_thresholds = Array<Array<float>>(1);
    detection_feature_t kind_2;
    kind_2.quantizer_type = 2;
    // Two cells in one row, with codes 1 to 3 and 1 to 4: each is valid alone, but they do not
    // share a value range.
    log_likelihood_table uneven(Rect_Generic<int>{0, 0, 2, 1});
    uneven(0, 0) = Ranged_Array<float>(1, 3);
    uneven(0, 1) = Ranged_Array<float>(1, 4);
    log_likelihood_table empty;

    struct refusal_case {
        Array<Array<detection_feature_t>> features;
        Array<Array<log_likelihood_table>> tables;
        int code;
        char const* function;
        char const* what;
    };
    // Written without complaint when paired with a good table, so the refusals that use it come
    // from the counts or the table.
    detection_feature_t plain;
    plain.quantizer_type = model_io::projected_scalar_quantizer;
    refusal_case const cases[] = {
        {one_stage<detection_feature_t>({plain}), Array<Array<log_likelihood_table>>(), ERR_FATAL, "flatten",
         "stage counts differ"},
        {one_stage<detection_feature_t>({plain, plain}), one_stage<log_likelihood_table>({one_cell(1, 2)}),
         ERR_FATAL, "flatten", "a stage's counts differ"},
        {one_stage<detection_feature_t>({plain}), one_stage<log_likelihood_table>({uneven}), ERR_FATAL,
         "data_write_llt", "cells with different value ranges"},
        {one_stage<detection_feature_t>({scalar}), one_stage<log_likelihood_table>({one_cell(1, 2)}),
         ERR_UNIMPLEMENTED, "flatten", "fewer threshold lists than coefficients"},
        {one_stage<detection_feature_t>({kind_2}), one_stage<log_likelihood_table>({one_cell(1, 2)}),
         ERR_UNIMPLEMENTED, "flatten", "quantizer type 2"},
        {one_stage<detection_feature_t>({plain}), one_stage<log_likelihood_table>({empty}), ERR_UNIMPLEMENTED,
         "flatten", "a table without cells"},
    };
    for (auto const& c : cases) {
        capture out;
        try {
            flatten(out, c.features, c.tables);
            ADD_FAILURE() << c.what << ": written";
        } catch (Exception const& e) {
            EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
            // The function named in the message shows which check refused: the uneven cells are
            // caught in data_write_llt, the other cases in flatten itself.
            EXPECT_NE(std::string(e.what()).find(std::string("in function ") + c.function + "()"),
                      std::string::npos)
                << c.what << ": " << e.what();
        }
        // Holds for the refusal raised in data_write_llt too, so the tables have to be checked
        // before the first byte goes to the writer.
        EXPECT_TRUE(out.bytes.empty()) << c.what;
    }
}

// Every cut of an older pair (one file cut, the other whole) fails with the readers' short-read error.
TEST(OlderPair, EveryCutFailsCleanly) {
    // This is a plain TEST without the skipping fixture, so the variable is checked here.
    char const* dir = std::getenv("FACEGEN_MODELS");
    if (!dir) GTEST_SKIP() << "FACEGEN_MODELS is not set";
    std::string const folder =
        std::string(dir) +
        "/legacy/detection/multi_pose_face_landmark_detectors.3/left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2/";
    // Stream buffer iterators take the bytes raw, without skipping whitespace. A file that cannot
    // be opened gives an empty vector.
    auto bytes_of = [](std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::vector<char> const features = bytes_of(folder + "features.bin");
    std::vector<char> const tables = bytes_of(folder + "log_likelihood.bin");
    // An empty or tiny file would let the cutting loop pass with little or nothing tried.
    ASSERT_GT(features.size(), 50u);
    ASSERT_GT(tables.size(), 50u);
    // The uncut pair has to load first; otherwise the failures below would prove nothing about the
    // cuts.
    EXPECT_EQ(read_legacy_model(folder + "features.bin", folder + "log_likelihood.bin").features.size(), 4);

    // The loop rewrites a file for each possible length, so the memory-backed folder is used where
    // it is writable.
    std::string const shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : ::testing::TempDir();
    std::string const cut_features = shm + "older_pair_cut_features_" + std::to_string(getpid());
    std::string const cut_tables = shm + "older_pair_cut_tables_" + std::to_string(getpid());
    // Truncation makes the file exactly n bytes long whatever it held before, and leaving the
    // lambda closes the stream before the reader opens the file.
    auto write = [](std::string const& path, std::vector<char> const& b, std::size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(b.data(), std::streamsize(n));
    };
    for (int which = 0; which < 2; ++which) {
        std::vector<char> const& cut = which == 0 ? features : tables;
        // Both files are restored for each pass. Without this the second pass would still have
        // features.bin one byte short, and every failure could come from that file.
        write(cut_features, features, features.size());
        write(cut_tables, tables, tables.size());
        // The lengths run from 0, an empty file, to one byte short of the whole; the full length
        // is left out because it loads.
        for (std::size_t n = 0; n < cut.size(); ++n) {
            write(which == 0 ? cut_features : cut_tables, cut, n);
            try {
                read_legacy_model(cut_features, cut_tables);
                ADD_FAILURE() << (which == 0 ? "features.bin" : "log_likelihood.bin") << " cut at " << n
                              << " was read";
            } catch (Exception const& e) {
                EXPECT_EQ(e.code(), ERR_READ_ERROR) << "cut at " << n << ": " << e.what();
            }
        }
    }
    std::remove(cut_features.c_str());
    std::remove(cut_tables.c_str());
}

} // namespace
